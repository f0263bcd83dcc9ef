// SPDX-License-Identifier: Apache-2.0
// Host runtime, the lines that name a fault: what a kernel is called (from the symbol table
// of the program or library that holds it), what memory an address is, and the line of a
// device thread that faulted.
#include "internal.hpp"

#include <quvcuda/host/device.hpp>
#include <quvcuda/host/launch.hpp>
#include <quvcuda/messages.hpp>

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quvcuda::host::internal {

namespace {

// Addresses below this are a null pointer plus an offset (Linux maps nothing there).
constexpr std::uintptr_t near_null_bytes = 65536;

// A bounded line built without allocating (the fault line is built in a signal handler).
struct line_buf {
    char text[1024];
    std::size_t n = 0;
    line_buf& operator<<(const char* s) {
        while (s != nullptr && *s != '\0' && n + 1 < sizeof text) text[n++] = *s++;
        text[n] = '\0';
        return *this;
    }
    line_buf& dec(unsigned long long v) {
        char d[24];
        int k = 0;
        do {
            d[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (k > 0 && n + 1 < sizeof text) text[n++] = d[--k];
        text[n] = '\0';
        return *this;
    }
    line_buf& hex(std::uintptr_t v) {
        char d[24];
        int k = 0;
        do {
            d[k++] = "0123456789abcdef"[v % 16];
            v /= 16;
        } while (v != 0);
        *this << "0x";
        while (k > 0 && n + 1 < sizeof text) text[n++] = d[--k];
        text[n] = '\0';
        return *this;
    }
    line_buf& coords(uint3 i) {
        *this << "(";
        dec(i.x) << ",";
        dec(i.y) << ",";
        dec(i.z) << ")";
        return *this;
    }
};

// The loaded object (program or shared library) whose segments hold an address.
struct object_hit {
    std::uintptr_t addr;
    bool found = false;
    bool writable = false;
    std::uintptr_t base = 0;
    char path[512] = {};
};

int find_object(dl_phdr_info* info, std::size_t, void* data) {
    object_hit& h = *static_cast<object_hit*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (h.addr < lo || h.addr - lo >= ph.p_memsz) continue;
        h.found = true;
        h.writable = (ph.p_flags & PF_W) != 0;
        h.base = info->dlpi_addr;
        const char* name =
            info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
        std::strncpy(h.path, name, sizeof h.path - 1);
        return 1;
    }
    return 0;
}

// The name of the function symbol that holds `off` (an address less the object's base) in
// the ELF file at `path`: its full symbol table, else its dynamic one. Copied (mangled) to
// out; false when the file has no such symbol. Allocates nothing.
bool function_symbol(const char* path, std::uintptr_t off, char* out, std::size_t cap) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr))))
        map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return false;
    const std::size_t len = static_cast<std::size_t>(st.st_size);
    const auto* bytes = static_cast<const unsigned char*>(map);
    const auto* eh = static_cast<const ElfW(Ehdr)*>(map);
    bool found = false;
    const bool elf = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_shentsize == sizeof(ElfW(Shdr)) &&
                     eh->e_shoff < len && eh->e_shnum <= (len - eh->e_shoff) / sizeof(ElfW(Shdr));
    if (elf) {
        const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(bytes + eh->e_shoff);
        for (unsigned want : {unsigned(SHT_SYMTAB), unsigned(SHT_DYNSYM)}) {
            for (unsigned s = 0; s < eh->e_shnum && !found; ++s) {
                if (sh[s].sh_type != want || sh[s].sh_link >= eh->e_shnum) continue;
                const ElfW(Shdr)& strs = sh[sh[s].sh_link];
                if (sh[s].sh_offset > len || sh[s].sh_size > len - sh[s].sh_offset || strs.sh_offset > len ||
                    strs.sh_size > len - strs.sh_offset)
                    continue;
                const auto* syms = reinterpret_cast<const ElfW(Sym)*>(bytes + sh[s].sh_offset);
                const std::size_t nsyms = sh[s].sh_size / sizeof(ElfW(Sym));
                for (std::size_t k = 0; k < nsyms; ++k) {
                    const ElfW(Sym)& y = syms[k];
                    if (ELF64_ST_TYPE(y.st_info) != STT_FUNC || y.st_shndx == SHN_UNDEF) continue;
                    if (!(off == y.st_value || (off > y.st_value && off - y.st_value < y.st_size))) continue;
                    if (y.st_name >= strs.sh_size) continue;
                    const char* name = reinterpret_cast<const char*>(bytes + strs.sh_offset + y.st_name);
                    std::size_t i = 0;
                    while (i + 1 < cap && y.st_name + i < strs.sh_size && name[i] != '\0') {
                        out[i] = name[i];
                        ++i;
                    }
                    out[i] = '\0';
                    found = i > 0;
                    break;
                }
            }
            if (found) break;
        }
    }
    munmap(map, len);
    return found;
}

// The kernel's name into `line`: demangled when the demangler can (it allocates: in the
// signal handler, which ends the process, that is a best effort), else as the symbol table
// spells it, else "the kernel at 0x...".
void put_kernel_name(line_buf& line, const void* kernel) {
    char mangled[512];
    object_hit h;
    h.addr = reinterpret_cast<std::uintptr_t>(kernel);
    if (kernel != nullptr && dl_iterate_phdr(find_object, &h) != 0 && h.found &&
        function_symbol(h.path, h.addr - h.base, mangled, sizeof mangled)) {
        int status = 0;
        char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        line << (status == 0 && plain != nullptr ? plain : mangled);
        std::free(plain);
        return;
    }
    if (kernel == nullptr) {
        line << "a kernel";
        return;
    }
    line << "the kernel at ";
    line.hex(h.addr);
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// What lies at a device address, for the two lines below: true when p is in a block the
// runtime holds or held.
bool put_device_owner(line_buf& line, const void* p, bool in_signal_handler) {
    std::uintptr_t base = 0;
    std::size_t size = 0;
    int device = 0;
    switch (device_address_owner(p, in_signal_handler, &base, &size, &device)) {
        case address_owner::freed_block: line << "inside a freed device block of "; break;
        case address_owner::past_block: line << "past the end of the device block of "; break;
        case address_owner::live_block: line << "inside the live device block of "; break;
        default: return false;
    }
    line.dec(size) << " bytes at ";
    line.hex(base) << " (device ";
    line.dec(static_cast<unsigned long long>(device)) << ")";
    return true;
}

}  // namespace

// Looking a name up reads the object's symbol table: each kernel's is looked up once (a test
// may refuse many launches of one kernel).
std::string kernel_name(const void* kernel) {
    static std::mutex mu;
    static auto* names = new std::unordered_map<const void*, std::string>;  // never destroyed
    {
        std::lock_guard<std::mutex> lock(mu);
        if (auto it = names->find(kernel); it != names->end()) return it->second;
    }
    line_buf line;
    put_kernel_name(line, kernel);
    std::lock_guard<std::mutex> lock(mu);
    return names->emplace(kernel, line.text).first->second;
}

std::string describe_argument_address(const void* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    if (a < near_null_bytes) return "a near-null address";
    line_buf line;
    if (put_device_owner(line, p, false)) return line.text;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* lo = nullptr;
        std::size_t size = 0;
        const bool got = pthread_attr_getstack(&attr, &lo, &size) == 0;
        pthread_attr_destroy(&attr);
        if (got && a >= reinterpret_cast<std::uintptr_t>(lo) && a - reinterpret_cast<std::uintptr_t>(lo) < size)
            return "on the launching thread's stack";
    }
    object_hit h;
    h.addr = a;
    if (dl_iterate_phdr(find_object, &h) != 0 && h.found) {
        std::string name = base_name(h.path);
        if (std::strcmp(h.path, "/proc/self/exe") == 0) {
            char exe[512];
            const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
            if (n > 0) {
                exe[n] = '\0';
                name = base_name(exe);
            }
        }
        return h.writable ? "in the host static storage of " + name + " (a global or static variable)"
                          : "in the read-only host data of " + name + " (a literal, a constant or code)";
    }
    // The process's mappings tell the heap from other memory.
    std::ifstream maps("/proc/self/maps");
    std::string row;
    while (std::getline(maps, row)) {
        unsigned long long lo = 0, hi = 0;
        int used = 0;
        if (std::sscanf(row.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &lo, &hi, &used) < 2 || a < lo || a >= hi)
            continue;
        std::string name =
            used > 0 && static_cast<std::size_t>(used) <= row.size() ? row.substr(static_cast<std::size_t>(used)) : "";
        if (name == "[heap]") return "in the host heap";
        if (name.rfind("[stack", 0) == 0) return "on a host thread's stack";
        if (name.empty())
            return "in anonymous host memory (the heap of a malloc arena or a large block, another thread's stack, a "
                   "mapping)";
        return "in host memory mapped from " + name;
    }
    return "in no memory of the process";
}

void report_grid_fault(const void* addr) {
    const void* kernel = nullptr;
    if (!running_grid(&kernel)) return;
    const auto a = reinterpret_cast<std::uintptr_t>(addr);
    line_buf line;
    line << "quvcuda host runtime: device thread ";
    line.coords(threadIdx) << " of block ";
    line.coords(blockIdx) << " of ";
    put_kernel_name(line, kernel);
    line << " faulted (SIGSEGV) at address ";
    line.hex(a);
    if (a == 0) {
        line << ", a null pointer";
    } else if (a < near_null_bytes) {
        line << ", near null (a member or element of a null pointer)";
    } else {
        line_buf owner;
        if (put_device_owner(owner, addr, true)) line << ", " << owner.text;
    }
    quvcuda::message(quvcuda::message_kind::fault, line.text);
}

void report_refused_launch(const launch_config& c, cudaError_t e, std::size_t shared_limit) {
    line_buf line;
    line << "quvcuda host runtime: launch of " << kernel_name(c.kernel).c_str() << " refused (" << cudaGetErrorName(e)
         << "): ";
    const char* axis[3] = {"x", "y", "z"};
    auto triple = [&](const long long* v) {
        line << "(";
        for (int d = 0; d < 3; ++d) {
            if (v[d] < 0) line << "-";
            line.dec(static_cast<unsigned long long>(v[d] < 0 ? -v[d] : v[d])) << (d < 2 ? "," : ")");
        }
    };
    // The first limit the configuration passes: the grid's dimensions, a block dimension
    // below 1, the threads per block (which a block of more than 1024 along x passes first),
    // then the block's dimensions.
    const struct {
        const char* what;
        const long long* v;
        const int* max;
    } dims[2] = {{"grid", c.grid, max_grid_dim}, {"block", c.block, max_block_dim}};
    auto dimension = [&](const auto& dim, int d) {
        line << dim.what << " dimension " << axis[d] << " of ";
        triple(dim.v);
        if (dim.v[d] < 1) {
            line << " is below 1";
        } else {
            line << " is ";
            line.dec(static_cast<unsigned long long>(dim.v[d])) << " > ";
            line.dec(static_cast<unsigned long long>(dim.max[d])) << ", the most a " << dim.what << " may have";
        }
        quvcuda::message(quvcuda::message_kind::launch, line.text);
    };
    for (int d = 0; d < 3; ++d)
        if (c.grid[d] < 1 || c.grid[d] > max_grid_dim[d]) return dimension(dims[0], d);
    for (int d = 0; d < 3; ++d)
        if (c.block[d] < 1) return dimension(dims[1], d);
    bool big = false;  // the product would not fit: more than 1024 in any case
    for (int d = 0; d < 3; ++d) big = big || c.block[d] > (1LL << 20);
    const long long threads = big ? 0 : c.block[0] * c.block[1] * c.block[2];
    if (big || threads > max_threads_per_block) {
        if (big) line << "more than ";
        else line.dec(static_cast<unsigned long long>(threads)) << " ";
        line << "threads per block ";
        triple(c.block);
        line << " > ";
        line.dec(max_threads_per_block) << ", the most a block may have";
        quvcuda::message(quvcuda::message_kind::launch, line.text);
        return;
    }
    for (int d = 0; d < 3; ++d)
        if (c.block[d] > max_block_dim[d]) return dimension(dims[1], d);
    line.dec(c.shared_bytes) << " bytes of dynamic shared memory > ";
    line.dec(shared_limit) << ", the kernel's limit (cudaFuncAttributeMaxDynamicSharedMemorySize)";
    quvcuda::message(quvcuda::message_kind::launch, line.text);
}

}  // namespace quvcuda::host::internal
