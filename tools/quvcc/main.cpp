// SPDX-License-Identifier: Apache-2.0
// quvcc: builds CUDA sources written for a GPU compiler against quvcuda's host backend.
//
//   quvcc --translate in.cu -o out.cpp [-I.. -D.. -U.. -isystem.. -include.. -std=..] [--depfile f]
//   quvcc [options] files... [-o out]      translate each .cu, compile, link (-c: objects only)
//
// See usage() for the options and what becomes of the GPU compilers' own.
#include "quvcc_config.hpp"
#include "translate.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// --help prints this text as it stands, and nothing ties it to parse_command_line, so an option
// added or dropped there has to be changed here by hand.
const char* const usage_text = R"(usage: quvcc [options] <files...> [-o <output>]
       quvcc --translate <file.cu> -o <file.cpp> [parse options] [--depfile <file>]

Builds CUDA C++ sources for the CPU with quvcuda's host backend: each .cu file is parsed
by clang and rewritten into C++: kernel launches `k<<<grid, block[, shmem[, stream]]>>>(args)`,
`extern __shared__ T name[]`, static `__shared__` variables (made fresh in every block),
`#pragma unroll` and each kernel's `__launch_bounds__` and static shared bytes (nothing else
in the file changes); the result is compiled by the host C++ compiler with the quvcuda
headers, the flags the library's users need (-ffp-contract=off, OpenMP) and linked with the
library. Launches run on the CPU when they are made, or, on streams other than 0 in the
deferred stream mode, at the synchronisation that orders them.

Files: .cu (CUDA, translated), .cpp .cc .cxx .C .c++ (C++, compiled as they are), anything
else (objects, archives, shared libraries) is given to the linker. `-x cu` makes the files
after it CUDA, `-x c++` C++, `-x none` goes back to the file name.

Steps:
  -c, -dc, --device-c       compile to objects only (one per source, <name>.o, or -o <file>)
  -o <file>                 the program, the object (with -c) or the C++ file (--translate)
  --translate               write the translated C++ file only
  --depfile <file>          with --translate: a make-style list of the files the parse read
  -E                        preprocess the translated file to standard output or -o
  -v, --verbose             print each command; --dryrun prints them without running
  --keep                    keep the translated files (printed with -v)
  -h, --help; --version

Given to the parse and to the host compiler:
  -I<dir> -isystem <dir> -iquote <dir> -D<name>[=<value>] -U<name> -include <file> -std=<std>
Given to the host compiler:
  -O<n> -g -w -W<...> -f<...> -m<...> -pthread -MD -MMD -MP -MF <f> -MT <t> -MQ <t> -fPIC
  -Xcompiler <a,b,..>, --compiler-options <a,b,..>, -Xcompiler=<a,b,..>: each item as is
  -ccbin <compiler>, --compiler-bindir <compiler>: the host compiler (else $CXX, else the one
  the library was built with)
Given to the linker:
  -L<dir> -l<lib> -Wl,<...> -shared -static -rdynamic
  -Xlinker <a,b,..>, --linker-options <a,b,..>: as -Wl,<a,b,..>
Accepted and ignored (they describe device code, of which there is none):
  -arch <a> / -arch=<a> / --gpu-architecture <a>, -code <c>, -gencode <g> / --generate-code <g>,
  -rdc=<bool> / --relocatable-device-code=<bool>, -dlink, --use_fast_math / -use_fast_math
  (host arithmetic keeps -ffp-contract=off), -G, -lineinfo, --expt-relaxed-constexpr,
  --expt-extended-lambda / --extended-lambda, -Xptxas <a>, -Xnvlink <a>, -Xfatbin <a>,
  -maxrregcount <n>, --default-stream <s>, -cudart <k> / --cudart=<k>, -t <n> / --threads <n>,
  -restrict, -Werror=cross-execution-space-call, and the libraries -lcudart -lcudart_static
  -lcuda -lcudadevrt (the host runtime is in quvcuda).
)";

// The directories are in search order. An empty library means "not found yet", which library_paths
// uses to choose between the installed and the build tree.
struct paths {
    std::vector<std::string> include_dirs;
    std::string library;
};

// Follows symbolic links and accepts any kind of file. Every failure of stat, a denied directory
// included, counts as absent.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The result is never empty, so it can be given to -iquote as it is: "a.cu" gives ".", "/a.cu"
// gives "/" and "src/a.cu" gives "src".
std::string dirname_of(const std::string& p) {
    const std::size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string basename_of(const std::string& p) {
    const std::size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Only the last extension goes: "src/a.b.cu" gives "a.b". A name whose only dot comes first, such
// as ".cu", is kept whole, so that it does not become empty.
std::string stem_of(const std::string& p) {
    std::string b = basename_of(p);
    const std::size_t dot = b.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

// The dot is part of the result, and only the last path component is searched, so "v1.2/tool" has
// no extension. Unlike stem_of, a leading dot counts here: ".cu" gives ".cu".
std::string extension_of(const std::string& p) {
    std::string b = basename_of(p);
    const std::size_t dot = b.find_last_of('.');
    return dot == std::string::npos ? std::string() : b.substr(dot);
}

// The library next to an installed quvcc (<prefix>/<bindir>/quvcc), else the build tree it
// was built in.
paths library_paths() {
    paths p;
    char self[PATH_MAX];
    // readlink does not end its result with a null byte; the size less one leaves room for the one
    // added below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string prefix = dirname_of(self);
        // Climbs one directory for each component of the configured bindir. With "bin" and
        // /opt/q/bin/quvcc, prefix starts as /opt/q/bin and ends as /opt/q; a bindir of two
        // components climbs twice.
        for (std::string bindir = QUVCC_INSTALL_BINDIR; !bindir.empty();) {
            const std::size_t slash = bindir.find_last_of('/');
            bindir = slash == std::string::npos ? std::string() : bindir.substr(0, slash);
            prefix = dirname_of(prefix);
        }
        const std::string inc = prefix + "/" QUVCC_INSTALL_INCLUDEDIR;
        const std::string lib = prefix + "/" QUVCC_INSTALL_LIBDIR "/" QUVCC_LIBRARY_NAME;
        // Both the headers and the library must be there; a prefix with only one of them is passed
        // over, so the two are never mixed with those of the build tree.
        if (exists(inc + "/quvcuda/config.hpp") && exists(lib)) {
            p.include_dirs = {inc};
            p.library = lib;
        }
    }
    // Reached as well when /proc/self/exe could not be read, since the library is then still
    // empty.
    if (p.library.empty()) {
        p.include_dirs = QUVCC_BUILD_INCLUDE_DIRS;
        p.library = QUVCC_BUILD_LIBRARY;
    }
    // The host backend's headers named as the toolkit names them (<cuda_runtime.h> ...).
    std::vector<std::string> toolkit;
    // Collected in a list of their own because growing include_dirs inside this loop would
    // invalidate its iterators. Appending them afterwards also keeps the library's own directories
    // first in the search.
    for (const std::string& d : p.include_dirs)
        if (exists(d + "/quvcuda/host/cuda")) toolkit.push_back(d + "/quvcuda/host/cuda");
    p.include_dirs.insert(p.include_dirs.end(), toolkit.begin(), toolkit.end());
    return p;
}

// Empty pieces are dropped, so "a,,b," gives "a" and "b", and an empty string gives an empty list.
// The separator cannot be escaped.
std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : s) {
        if (ch == by) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// For printed commands only: run() hands its arguments to execvp without a shell. Inside single
// quotes just the quote itself is special, so it closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'. An empty argument becomes '' so that it stays visible.
std::string quoted(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\n'\"\\$`*?;&|<>()[]{}") == std::string::npos) return a;
    std::string out = "'";
    for (char ch : a) {
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    return out + "'";
}

// The flag lists are split by the steps that receive them, and each keeps the order of the command
// line, because later compiler flags can override earlier ones.
struct options {
    enum class lang { cuda, cxx, other };
    struct input {
        std::string path;
        // Settled while parsing, since -x affects only the files that come after it.
        lang kind;
    };
    std::vector<input> inputs;
    std::string output;
    bool compile_only = false, translate_only = false, preprocess = false;
    bool verbose = false, dryrun = false, keep = false;
    std::string depfile;
    std::vector<std::string> parse_flags;    // to the parse and the compiler
    std::vector<std::string> compile_flags;  // to the compiler
    std::vector<std::string> link_flags;     // to the linker
    std::vector<std::string> host_flags;     // -Xcompiler: compiler and linker
    // The command as separate words, the program first and then its leading arguments. Empty
    // leaves the choice to main: $CXX, then the configured compiler.
    std::vector<std::string> compiler;       // -ccbin
    // -MD / -MMD: the dependency file names the .cu file, not its translation.
    bool make_deps = false;
    // The value of -MF; when empty, main derives a name from the object. It is separate from
    // depfile, which only --translate uses.
    std::string dep_file;
};

[[noreturn]] void die(const std::string& message) {
    std::cerr << "quvcc: " << message << "\n";
    std::exit(1);
}

// The comparison is case-sensitive: ".C" is C++, while ".c" falls to other and so goes to the
// linker's inputs.
options::lang lang_of(const std::string& path) {
    const std::string ext = extension_of(path);
    if (ext == ".cu") return options::lang::cuda;
    if (ext == ".cpp" || ext == ".cc" || ext == ".cxx" || ext == ".C" || ext == ".c++" || ext == ".cp") return options::lang::cxx;
    return options::lang::other;
}

bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The order of the tests matters. The ignored options are matched first, or -lcudart would reach
// the general -l branch and -Werror=cross-execution-space-call the general -W branch. Exact
// spellings such as -I likewise come before the prefix tests that would also match them.
options parse_command_line(int argc, char** argv) {
    options o;
    std::vector<std::string> a(argv + 1, argv + argc);
    int forced = -1;  // -x: -1 none, else a lang
    // Takes the next argument and advances the caller's index past it, so the main loop does not
    // read it again. The argument is taken even when it starts with a dash.
    auto value = [&](std::size_t& i, const std::string& flag) -> std::string {
        if (i + 1 >= a.size()) die(flag + " needs a value");
        return a[++i];
    };
    // A flag given either as `-Xvalue`/`-X=value` or as `-X value`.
    auto joined_or_next = [&](std::size_t& i, const std::string& flag) -> std::string {
        // "-Xcompiler=-g" and "-Xcompiler-g" both give "-g", as one '=' after the flag is skipped;
        // the bare flag takes the next argument.
        const std::string& s = a[i];
        if (s.size() > flag.size()) return s.substr(flag.size() + (s[flag.size()] == '=' ? 1 : 0));
        return value(i, flag);
    };
    static const char* const ignored_with_value[] = {
        "-arch", "--gpu-architecture", "-code", "--gpu-code", "-gencode", "--generate-code", "-Xptxas",
        "--ptxas-options", "-Xnvlink", "--nvlink-options", "-Xfatbin", "--fatbin-options", "-maxrregcount",
        "--maxrregcount", "--default-stream", "-default-stream", "-cudart", "--cudart", "-t", "--threads"};
    static const char* const ignored[] = {"--use_fast_math", "-use_fast_math", "-G", "--device-debug", "-lineinfo",
                                          "--generate-line-info", "--expt-relaxed-constexpr", "-expt-relaxed-constexpr",
                                          "--expt-extended-lambda", "-expt-extended-lambda", "--extended-lambda",
                                          "-extended-lambda", "-dlink", "--device-link", "-restrict", "--restrict",
                                          "-Werror=cross-execution-space-call", "-lcudart", "-lcudart_static", "-lcuda",
                                          "-lcudadevrt"};
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string& s = a[i];
        if (s.empty()) continue;  // what a build system's empty list item leaves
        bool done = false;
        for (const char* f : ignored)
            if (s == f) done = true;
        if (starts(s, "-rdc") || starts(s, "--relocatable-device-code")) done = true;
        for (const char* f : ignored_with_value) {
            const std::string flag = f;
            if (s == flag) {
                // Called only to step over the value, which would otherwise be read as an input
                // file, and to stop if it is missing.
                value(i, flag);
                done = true;
            } else if (starts(s, (flag + "=").c_str())) {
                done = true;
            }
        }
        if (done) continue;
        if (s == "-h" || s == "--help") {
            std::cout << usage_text;
            std::exit(0);
        } else if (s == "--version") {
            std::cout << "quvcc " QUVCC_VERSION " (quvcuda host backend)\n";
            std::exit(0);
        } else if (s == "--translate") {
            o.translate_only = true;
        } else if (s == "--depfile") {
            o.depfile = value(i, s);
        } else if (s == "-c" || s == "-dc" || s == "--device-c" || s == "--compile") {
            o.compile_only = true;
        } else if (s == "-E" || s == "--preprocess") {
            o.preprocess = true;
        } else if (s == "-o" || s == "--output-file") {
            o.output = value(i, s);
        } else if (s == "-v" || s == "--verbose") {
            o.verbose = true;
        } else if (s == "--dryrun" || s == "-dryrun") {
            // Implies verbose, because run() prints a command only when verbose is set and a dry
            // run has nothing else to show.
            o.dryrun = o.verbose = true;
        } else if (s == "--keep" || s == "-keep") {
            o.keep = true;
        } else if (s == "-x" || s == "--x") {
            const std::string l = value(i, s);
            if (l == "cu" || l == "cuda")
                forced = static_cast<int>(options::lang::cuda);
            else if (l == "c++" || l == "cpp")
                forced = static_cast<int>(options::lang::cxx);
            else if (l == "none")
                forced = -1;
            else
                die("unknown language -x " + l + " (cu, c++ or none)");
        } else if (s == "-ccbin" || s == "--compiler-bindir") {
            o.compiler = split(value(i, s), ' ');
        } else if (starts(s, "-Xcompiler") || starts(s, "--compiler-options")) {
            const std::string v = joined_or_next(i, starts(s, "-Xcompiler") ? "-Xcompiler" : "--compiler-options");
            // Each item becomes an argument of its own: "-g,-Wall" adds -g and -Wall.
            for (const std::string& f : split(v, ',')) o.host_flags.push_back(f);
        } else if (starts(s, "-Xlinker") || starts(s, "--linker-options")) {
            // The commas stay here, since the compiler driver splits -Wl itself: "-Xlinker
            // -rpath,/x" becomes "-Wl,-rpath,/x".
            o.link_flags.push_back("-Wl," + joined_or_next(i, starts(s, "-Xlinker") ? "-Xlinker" : "--linker-options"));
        } else if (s == "-I" || s == "-D" || s == "-U") {
            // Joined into one item, so "-I inc" is stored as "-Iinc". The options in the next
            // branch keep flag and value as two adjacent items.
            o.parse_flags.push_back(s + value(i, s));
        } else if (s == "-isystem" || s == "-iquote" || s == "-include") {
            o.parse_flags.push_back(s);
            o.parse_flags.push_back(value(i, s));
        } else if (starts(s, "-I") || starts(s, "-D") || starts(s, "-U") || starts(s, "-std=") ||
                   starts(s, "-isystem") || starts(s, "-iquote")) {
            o.parse_flags.push_back(s);
        } else if (starts(s, "--std=")) {
            // Drops one dash, because main and translate() look for "-std=" to decide whether to
            // add their default standard.
            o.parse_flags.push_back(s.substr(1));
        } else if (s == "-MD" || s == "-MMD") {
            o.make_deps = true;
            o.compile_flags.push_back(s);
        } else if (s == "-MF") {
            // Held back from compile_flags: main adds its own -MF to each compile, with this name
            // or a derived one.
            o.dep_file = value(i, s);
        } else if (s == "-MT" || s == "-MQ") {
            o.compile_flags.push_back(s);
            o.compile_flags.push_back(value(i, s));
        } else if (s == "-MP" || starts(s, "-O") || s == "-g" || starts(s, "-g") || s == "-w" || starts(s, "-f") ||
                   starts(s, "-m") || s == "-pthread" || (starts(s, "-W") && !starts(s, "-Wl,"))) {
            o.compile_flags.push_back(s);
            // These affect the link as well as the compile: sanitizers, OpenMP and threads bring
            // in runtime libraries, and -m options can select the target.
            if (s == "-pthread" || starts(s, "-fsanitize") || starts(s, "-fopenmp") || s == "-fPIC" || starts(s, "-m"))
                o.link_flags.push_back(s);
        } else if (starts(s, "-L") || starts(s, "-l") || starts(s, "-Wl,") || s == "-shared" || s == "-static" ||
                   s == "-rdynamic" || s == "-pie" || s == "-no-pie") {
            // A separated "-L dir" is joined into "-Ldir". A bare -L or -l at the very end is
            // passed on for the compiler driver to deal with.
            if ((s == "-L" || s == "-l") && i + 1 < a.size())
                o.link_flags.push_back(s + a[++i]);
            else
                o.link_flags.push_back(s);
        } else if (!s.empty() && s[0] == '-') {
            die("unknown option " + s + " (quvcc --help lists the options it takes)");
        } else {
            // In "a.cu -x c++ b.cu", a.cu is classed by its name and b.cu as C++. A forced
            // language also applies to names that would otherwise go to the linker.
            o.inputs.push_back({s, forced < 0 ? lang_of(s) : static_cast<options::lang>(forced)});
        }
    }
    return o;
}

// Returns the child's exit status, or 128 plus the signal number when a signal ended it, so signal
// 9 gives 137. A dry run reports 0, which lets the caller go on and print the remaining commands.
int run(const options& o, const std::vector<std::string>& cmd) {
    if (o.verbose) {
        std::string line;
        for (const std::string& a : cmd) line += (line.empty() ? "" : " ") + quoted(a);
        std::cerr << "#$ " << line << "\n";
    }
    if (o.dryrun) return 0;
    std::vector<char*> argv;
    // The pointers refer to the strings in cmd, which outlives the call. The cast is there because
    // execvp takes pointers to non-const characters.
    for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Text still buffered here would otherwise appear after what the child writes to the same
    // output.
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid < 0) die(std::string("cannot start ") + cmd[0] + ": " + std::strerror(errno));
    if (pid == 0) {
        ::execvp(argv[0], argv.data());
        // Only a failed execvp gets here. The child then leaves with _exit, which skips the exit
        // handlers and stream buffers it copied from the parent; 127 is the shell's status for a
        // command that could not be found.
        std::fprintf(stderr, "quvcc: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait without the child having ended, so EINTR only means waiting
    // again.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) die("waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Replaces an existing file. The flush comes before the result is read, so that an error in
// writing buffered data, such as a full disk, is reported too; a failed open also gives false.
bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

std::string make_escaped(const std::string& path) {
    std::string out;
    for (char ch : path) {
        if (ch == ' ' || ch == '#') out += '\\';
        if (ch == '$') out += '$';
        out += ch;
    }
    return out;
}

// Messages are printed whatever the outcome, but the output is written only after a successful
// translation, and the dependency file only after the output. Returns 0 or 1, which --translate
// uses as the exit status.
int translate_one(const std::string& input, const std::string& output, const std::vector<std::string>& parse_args,
                  const std::string& depfile) {
    quvcc::translation t = quvcc::translate(input, parse_args);
    std::cerr << t.messages;
    if (!t.ok) return 1;
    if (!write_file(output, t.text)) {
        std::cerr << "quvcc: cannot write " << output << "\n";
        return 1;
    }
    if (!depfile.empty()) {
        // The rule's target is the generated file and the input its first prerequisite. The
        // parser's list of files can name the input again, which the comparison below leaves out.
        std::string deps = make_escaped(output) + ": " + make_escaped(input);
        for (const std::string& f : t.included)
            if (f != input) deps += " \\\n  " + make_escaped(f);
        if (!write_file(depfile, deps + "\n")) {
            std::cerr << "quvcc: cannot write " << depfile << "\n";
            return 1;
        }
    }
    return 0;
}

// Replaces every occurrence of `from` in the file with `to`.
void replace_in_file(const std::string& path, const std::string& from, const std::string& to) {
    // A file that cannot be opened is skipped without an error.
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // Moving on by the length of the new text keeps the search out of what was just inserted, so
    // `to` may contain `from`. `from` must not be empty: it would match at every position and the
    // loop would not end.
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    write_file(path, s);
}

}  // namespace

// Either translates one file and returns, or takes the inputs in order, translating and compiling
// each, and then links once unless -c or -E was given. The first step that fails ends the run with
// status 1.
int main(int argc, char** argv) {
    options o = parse_command_line(argc, argv);
    const paths lib = library_paths();
    std::vector<std::string> parse_args;
    // The library's directories go before the user's -I options, so its headers are found first.
    // The compile command below uses the same order, so the parse and the compiler resolve
    // includes alike.
    for (const std::string& d : lib.include_dirs) parse_args.push_back("-I" + d);
    parse_args.insert(parse_args.end(), o.parse_flags.begin(), o.parse_flags.end());

    if (o.translate_only) {
        if (o.inputs.size() != 1 || o.output.empty()) die("--translate takes one input file and -o <output>");
        const std::string& in = o.inputs[0].path;
        std::vector<std::string> args = parse_args;
        // Put at the front so that quoted includes look beside the source before any -iquote
        // directory of the user's.
        args.insert(args.begin(), {"-iquote", dirname_of(in)});
        return translate_one(in, o.output, args, o.depfile);
    }
    if (o.inputs.empty()) die("no input files (quvcc --help lists the options)");

    std::vector<std::string> cxx = o.compiler;
    if (cxx.empty()) {
        const char* env = std::getenv("CXX");
        // An empty CXX counts as unset. The value is split at spaces, so "ccache g++" gives a
        // program and its first argument.
        cxx = split(env && *env ? env : QUVCC_CXX, ' ');
    }
    const std::vector<std::string> base_flags = QUVCC_COMPILE_FLAGS;
    const std::vector<std::string> base_link = QUVCC_LINK_FLAGS;
    // translate() makes the same test on the same flags and has the same default of C++17, so both
    // readings of a file use one language standard. A change to the default has to be made in both
    // places.
    bool have_std = false;
    for (const std::string& f : o.parse_flags)
        if (starts(f, "-std=")) have_std = true;

    std::string tmpdir;
    // Creates the directory on first use, so a run that needs no intermediate file leaves none. A
    // dry run creates it too, because the printed commands contain its name.
    auto temp_dir = [&]() -> const std::string& {
        if (tmpdir.empty()) {
            const char* t = std::getenv("TMPDIR");
            std::string pattern = std::string(t && *t ? t : "/tmp") + "/quvcc-XXXXXX";
            // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of
            // the pattern.
            std::vector<char> buf(pattern.begin(), pattern.end());
            buf.push_back('\0');
            if (!::mkdtemp(buf.data())) die("cannot make a temporary directory: " + std::string(std::strerror(errno)));
            tmpdir = buf.data();
        }
        return tmpdir;
    };
    std::vector<std::string> temps;
    auto cleanup = [&]() {
        // With --keep nothing is removed; without a temporary directory there is nothing to
        // remove.
        if (o.keep || tmpdir.empty()) return;
        // Files are listed before the step that writes them, so a partial file from a failed step
        // goes too, and a name that was never written is harmless. They go before the directory,
        // as rmdir removes only an empty one.
        for (const std::string& f : temps) std::remove(f.c_str());
        ::rmdir(tmpdir.c_str());
    };

    // Objects and libraries are not counted, as they produce no output of their own for -o to
    // name.
    std::size_t sources = 0;
    for (const auto& in : o.inputs)
        if (in.kind != options::lang::other) ++sources;
    if ((o.compile_only || o.preprocess) && !o.output.empty() && sources > 1)
        die("-o with -c or -E takes one source file");

    std::vector<std::string> objects;
    // Shared by the generated sources and the objects, so equal stems do not collide: when linking
    // a/x.cu and b/x.cu the names are 0-x.cpp, 1-x.o, 2-x.cpp and 3-x.o.
    int counter = 0;
    for (const auto& in : o.inputs) {
        if (in.kind == options::lang::other) {
            if (o.compile_only || o.preprocess) die(in.path + ": not a source file");
            // Kept in its place among the compiled objects, because the order of archives on the
            // link line can decide which symbols are resolved.
            objects.push_back(in.path);
            continue;
        }
        std::string source = in.path;
        if (in.kind == options::lang::cuda) {
            source = temp_dir() + "/" + std::to_string(counter++) + "-" + stem_of(in.path) + ".cpp";
            temps.push_back(source);
            std::vector<std::string> args = parse_args;
            args.insert(args.begin(), {"-iquote", dirname_of(in.path)});
            if (o.verbose) std::cerr << "#$ quvcc --translate " << quoted(in.path) << " -o " << quoted(source) << "\n";
            if (!o.dryrun && translate_one(in.path, source, args, "") != 0) {
                cleanup();
                return 1;
            }
        }
        // Stays empty for -E without -o; no -o is then passed, and the compiler writes to standard
        // output.
        std::string object;
        if (o.preprocess)
            object = o.output;
        else if (o.compile_only)
            object = o.output.empty() ? stem_of(in.path) + ".o" : o.output;
        else {
            object = temp_dir() + "/" + std::to_string(counter++) + "-" + stem_of(in.path) + ".o";
            temps.push_back(object);
        }
        std::vector<std::string> cmd = cxx;
        if (!have_std) cmd.push_back("-std=c++17");
        cmd.insert(cmd.end(), base_flags.begin(), base_flags.end());
        // The generated file lies in the temporary directory, so without this the quoted includes
        // of the .cu file would not be found beside it.
        cmd.insert(cmd.end(), {"-iquote", dirname_of(in.path)});
        for (const std::string& d : lib.include_dirs) cmd.push_back("-I" + d);
        cmd.insert(cmd.end(), o.parse_flags.begin(), o.parse_flags.end());
        // The user's flags follow the library's own, so where the compiler lets the last one win,
        // the user's does. The -Xcompiler items come last of all.
        cmd.insert(cmd.end(), o.compile_flags.begin(), o.compile_flags.end());
        cmd.insert(cmd.end(), o.host_flags.begin(), o.host_flags.end());
        std::string dep_file;
        if (o.make_deps && !o.preprocess) {
            // Replaces the object's extension: out/a.o gives out/a.d, and an object without an
            // extension just gains ".d".
            dep_file = !o.dep_file.empty() ? o.dep_file : object.substr(0, object.size() - extension_of(object).size()) + ".d";
            cmd.insert(cmd.end(), {"-MF", dep_file});
            bool target_named = false;
            for (const std::string& f : o.compile_flags)
                if (f == "-MT" || f == "-MQ") target_named = true;
            // Names the object as the rule's target unless the user chose one with -MT or -MQ.
            if (!target_named) cmd.insert(cmd.end(), {"-MT", object});
        }
        // The explicit language makes the compiler accept any file name, which -x on quvcc's
        // command line allows. It has to come before the source, since it applies to the files
        // after it.
        cmd.insert(cmd.end(), {"-x", "c++", source, o.preprocess ? "-E" : "-c"});
        if (!object.empty()) cmd.insert(cmd.end(), {"-o", object});
        if (run(o, cmd) != 0) {
            cleanup();
            return 1;
        }
        // The compiler saw the generated file, which is normally deleted afterwards. Naming the
        // .cu file instead lets make rebuild when the user edits it.
        if (!dep_file.empty() && source != in.path && !o.dryrun) replace_in_file(dep_file, source, in.path);
        objects.push_back(object);
    }

    int rc = 0;
    if (!o.compile_only && !o.preprocess) {
        std::vector<std::string> cmd = cxx;
        cmd.insert(cmd.end(), objects.begin(), objects.end());
        cmd.insert(cmd.end(), {"-o", o.output.empty() ? "a.out" : o.output});
        // The library follows the objects that use it, because a linker reading from left to right
        // takes from an archive only what is already needed. The user's link flags come last.
        cmd.push_back(lib.library);
        cmd.insert(cmd.end(), base_link.begin(), base_link.end());
        cmd.insert(cmd.end(), o.host_flags.begin(), o.host_flags.end());
        cmd.insert(cmd.end(), o.link_flags.begin(), o.link_flags.end());
        // Any failure of the link, a signal included, becomes exit status 1.
        rc = run(o, cmd) != 0 ? 1 : 0;
    }
    if (o.verbose && o.keep && !tmpdir.empty()) std::cerr << "quvcc: kept " << tmpdir << "\n";
    cleanup();
    return rc;
}
