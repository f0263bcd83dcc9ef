// SPDX-License-Identifier: Apache-2.0
// The translation: clang parses the file as CUDA (host side only, against the host backend's
// headers, with a prelude that gives clang's CUDA mode what it needs); the translator walks
// the AST for kernel launches and `extern __shared__` arrays and edits exactly their bytes.
// Every other byte of the file is kept, and no edit changes the number of lines, so the
// `#line 1` at the top keeps every later line where it was.
#include "translate.hpp"

#include <clang-c/Index.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace quvcc {
namespace {

// The parse sees the library's host runtime with the CUDA qualifiers as clang's own
// attributes, and the launch configuration function that clang's CUDA mode looks up to
// type-check `<<<...>>>` (under one of two names, as the toolkit version it assumes says).
constexpr const char* prelude_name = "/quvcc-prelude/quvcc_prelude.hpp";
constexpr const char* prelude_text = R"(#pragma once
#define __global__ __attribute__((global))
#define __device__ __attribute__((device))
#define __host__ __attribute__((host))
#define __shared__ __attribute__((shared))
#define __constant__ __attribute__((constant))
#define __managed__ __attribute__((managed))
#define __launch_bounds__(...) __attribute__((launch_bounds(__VA_ARGS__)))
#define __align__(n) __attribute__((aligned(n)))
#include <quvcuda/host/chevron.hpp>
extern "C" int cudaConfigureCall(dim3 grid, dim3 block, std::size_t shmem = 0, cudaStream_t stream = 0);
extern "C" unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, std::size_t shmem = 0, cudaStream_t stream = 0);
)";

// What the translated file starts with: the runtime and the launch form, and the toolkit's
// global min and max, which nvcc declares in every .cu file it compiles (it includes
// cuda_runtime.h first), before the user's first line.
constexpr const char* output_head =
    "#include <quvcuda/host/chevron.hpp>\n#include <quvcuda/host/global_minmax.hpp>\n";

std::string take(CXString s) {
    std::string out = clang_getCString(s) ? clang_getCString(s) : "";
    clang_disposeString(s);
    return out;
}

struct edit {
    unsigned offset;  // in the input file
    unsigned length;  // bytes replaced
    std::string text;
    bool operator<(const edit& o) const { return offset != o.offset ? offset < o.offset : length < o.length; }
    bool operator==(const edit& o) const { return offset == o.offset && length == o.length && text == o.text; }
};

std::vector<CXCursor> children(CXCursor c) {
    std::vector<CXCursor> out;
    clang_visitChildren(
        c,
        [](CXCursor child, CXCursor, CXClientData d) {
            static_cast<std::vector<CXCursor>*>(d)->push_back(child);
            return CXChildVisit_Continue;
        },
        &out);
    return out;
}

struct walker {
    CXTranslationUnit tu;
    CXFile main_file;
    std::string input;   // the file's name as given
    std::string source;  // its bytes
    std::vector<edit> edits;
    std::ostringstream errors;
    bool failed = false;

    // Where a location is spelled: the main file and an offset in it, or false. A token that
    // comes from a macro argument is spelled where the argument is written; one from a macro's
    // body is reported at the macro's use.
    bool spelled_in_main(CXSourceLocation loc, unsigned* offset) const {
        CXFile file = nullptr;
        unsigned line = 0, column = 0;
        clang_getSpellingLocation(loc, &file, &line, &column, offset);
        return file != nullptr && clang_File_isEqual(file, main_file) && *offset <= source.size();
    }
    std::string where(CXSourceLocation loc) const {
        CXFile file = nullptr;
        unsigned line = 0;
        clang_getExpansionLocation(loc, &file, &line, nullptr, nullptr);
        return (file ? take(clang_getFileName(file)) : input) + ":" + std::to_string(line);
    }
    void fail(CXSourceLocation loc, const std::string& what) {
        errors << where(loc) << ": error: " << what << "\n";
        failed = true;
    }
    bool in_main_file(CXSourceLocation loc) const {
        CXFile file = nullptr;
        clang_getExpansionLocation(loc, &file, nullptr, nullptr, nullptr);
        return file != nullptr && clang_File_isEqual(file, main_file);
    }
    bool in_prelude(CXSourceLocation loc) const {
        CXFile file = nullptr;
        clang_getExpansionLocation(loc, &file, nullptr, nullptr, nullptr);
        return file != nullptr && take(clang_getFileName(file)) == prelude_name;
    }
    bool text_at(unsigned offset, const char* what) const {
        return source.compare(offset, std::strlen(what), what) == 0;
    }
    // The source text of a cursor, when all of it is spelled in the main file.
    bool text_of(CXCursor c, std::string* out, unsigned* begin_out = nullptr) const {
        CXSourceRange r = clang_getCursorExtent(c);
        unsigned b = 0, e = 0;
        if (!spelled_in_main(clang_getRangeStart(r), &b) || !spelled_in_main(clang_getRangeEnd(r), &e) || e < b)
            return false;
        *out = source.substr(b, e - b);
        if (begin_out) *begin_out = b;
        return true;
    }

    void visit(CXCursor c) {
        const CXCursorKind kind = clang_getCursorKind(c);
        if (kind == CXCursor_CallExpr) {
            std::vector<CXCursor> kids = children(c);
            if (kids.size() >= 2 && is_launch_configuration(kids[1])) launch(c, kids);
        } else if (kind == CXCursor_VarDecl) {
            dynamic_shared(c);
            static_shared(c);
        } else if (kind == CXCursor_FunctionDecl) {
            register_kernel(c);
        } else if (kind == CXCursor_FunctionTemplate) {
            register_kernel_template(c);
        }
    }

    static bool has_attr(CXCursor c, CXCursorKind attr) {
        for (CXCursor k : children(c))
            if (clang_getCursorKind(k) == attr) return true;
        return false;
    }

    // The bytes of the static `__shared__` variables of a function's body and of the
    // functions it calls that the file defines, each function counted once (as a GPU
    // compiler lays out a kernel's shared memory). Types whose size clang cannot tell (those
    // of a template) count nothing.
    struct shared_sum {
        std::set<std::string> seen;
        long long bytes = 0;
        void function(CXCursor fn) {
            const std::string usr = take(clang_getCursorUSR(fn));
            if (!usr.empty() && !seen.insert(usr).second) return;
            clang_visitChildren(
                fn,
                [](CXCursor c, CXCursor, CXClientData d) {
                    auto* self = static_cast<shared_sum*>(d);
                    const CXCursorKind kind = clang_getCursorKind(c);
                    if (kind == CXCursor_VarDecl && clang_Cursor_getStorageClass(c) != CX_SC_Extern &&
                        has_attr(c, CXCursor_CUDASharedAttr)) {
                        const long long size = clang_Type_getSizeOf(clang_getCursorType(c));
                        if (size > 0) self->bytes += size;
                    } else if (kind == CXCursor_CallExpr) {
                        CXCursor def = clang_getCursorDefinition(clang_getCursorReferenced(c));
                        const CXCursorKind dk = clang_getCursorKind(def);
                        if (!clang_Cursor_isNull(def) && (dk == CXCursor_FunctionDecl || dk == CXCursor_CXXMethod))
                            self->function(def);
                    }
                    return CXChildVisit_Recurse;
                },
                this);
        }
    };

    // The text between the parentheses of `__launch_bounds__(...)` written in [from, to) of
    // the file, on one line; empty when there is none.
    std::string bounds_text(unsigned from, unsigned to) const {
        std::string bounds;
        const std::size_t lb = source.find("__launch_bounds__", from);
        if (lb != std::string::npos && lb < to) {
            std::size_t open = source.find_first_not_of(" \t\r\n", lb + std::strlen("__launch_bounds__"));
            if (open != std::string::npos && source[open] == '(') {
                int depth = 0;
                std::size_t close = open;
                for (; close < to; ++close) {
                    if (source[close] == '(') ++depth;
                    if (source[close] == ')' && --depth == 0) break;
                }
                if (close < to) bounds = source.substr(open + 1, close - open - 1);
            }
        }
        std::replace(bounds.begin(), bounds.end(), '\n', ' ');
        std::replace(bounds.begin(), bounds.end(), '\r', ' ');
        return bounds;
    }

    // A kernel template with `__launch_bounds__(...)`, defined in the file: right after the
    // `{` of its body, on the same line, a use of kernel_registration for the specialization
    // running, whose bound is then a constant expression of the template's parameters (see
    // quvcuda::host::kernel_registration).
    void register_kernel_template(CXCursor tmpl) {
        if (!clang_isCursorDefinition(tmpl) || !has_attr(tmpl, CXCursor_CUDAGlobalAttr)) return;
        if (!in_main_file(clang_getCursorLocation(tmpl))) return;
        CXCursor body = clang_getNullCursor();
        std::string args;
        bool nameable = true;
        for (CXCursor k : children(tmpl)) {
            const CXCursorKind kk = clang_getCursorKind(k);
            if (kk == CXCursor_CompoundStmt) body = k;
            if (kk != CXCursor_TemplateTypeParameter && kk != CXCursor_NonTypeTemplateParameter &&
                kk != CXCursor_TemplateTemplateParameter)
                continue;
            const std::string name = take(clang_getCursorSpelling(k));
            std::string text;
            if (name.empty() || !text_of(k, &text)) nameable = false;
            args += (args.empty() ? "" : ", ") + name + (text.find("...") != std::string::npos ? "..." : "");
        }
        unsigned b = 0, body_at = 0;
        if (!nameable || clang_Cursor_isNull(body) || !spelled_in_main(clang_getRangeStart(clang_getCursorExtent(tmpl)), &b) ||
            !spelled_in_main(clang_getRangeStart(clang_getCursorExtent(body)), &body_at) || body_at < b ||
            source[body_at] != '{')
            return;
        const std::string bounds = bounds_text(b, body_at);
        if (bounds.empty()) return;
        const std::string name = take(clang_getCursorSpelling(tmpl));
        const std::string of = "::quvcuda::host::launch_bounds_of(" + bounds + ")";
        edits.push_back({body_at + 1, 0,
                         " (void)::quvcuda::host::kernel_registration<&" + name + "<" + args + ">, " + of +
                             ".max_threads, " + of + ".min_blocks>::done;"});
    }

    // A kernel defined in the file, not a template: right after its closing brace, on the
    // same line, a variable at namespace scope whose initialization tells the runtime what a
    // GPU compiler would know of it (see quvcuda::host::register_kernel): the arguments of
    // `__launch_bounds__(...)` as the definition writes them, its static __shared__ bytes,
    // its names (for the register budgets of the environment).
    unsigned kernels = 0;
    void register_kernel(CXCursor fn) {
        if (!clang_isCursorDefinition(fn) || !has_attr(fn, CXCursor_CUDAGlobalAttr)) return;
        if (!clang_Cursor_isNull(clang_getSpecializedCursorTemplate(fn))) return;
        const CXSourceLocation at = clang_getCursorLocation(fn);
        if (!in_main_file(at)) return;
        // At namespace scope (through `extern "C"`, which libclang may show as an unexposed
        // declaration), and not an out-of-line definition (`void ns::k() {...}`), where the
        // kernel's unqualified name would not be found.
        CXCursor scope = clang_getCursorLexicalParent(fn);
        while (clang_getCursorKind(scope) == CXCursor_LinkageSpec || clang_getCursorKind(scope) == CXCursor_UnexposedDecl)
            scope = clang_getCursorLexicalParent(scope);
        CXCursor semantic = clang_getCursorSemanticParent(fn);
        while (clang_getCursorKind(semantic) == CXCursor_LinkageSpec ||
               clang_getCursorKind(semantic) == CXCursor_UnexposedDecl)
            semantic = clang_getCursorSemanticParent(semantic);
        const CXCursorKind sk = clang_getCursorKind(scope);
        if (!(sk == CXCursor_TranslationUnit || sk == CXCursor_Namespace) || !clang_equalCursors(semantic, scope))
            return;
        CXCursor body = clang_getNullCursor();
        for (CXCursor k : children(fn))
            if (clang_getCursorKind(k) == CXCursor_CompoundStmt) body = k;
        CXSourceRange r = clang_getCursorExtent(fn);
        unsigned b = 0, e = 0, body_at = 0;
        if (clang_Cursor_isNull(body) || !spelled_in_main(clang_getRangeStart(r), &b) ||
            !spelled_in_main(clang_getRangeEnd(r), &e) || e == 0 || source[e - 1] != '}' ||
            !spelled_in_main(clang_getRangeStart(clang_getCursorExtent(body)), &body_at) || body_at < b)
            return;  // written by a macro: left as it is

        const std::string bounds = bounds_text(b, body_at);

        shared_sum sum;
        sum.function(fn);
        const std::string name = take(clang_getCursorSpelling(fn));
        if (sum.bytes > 48 * 1024) {
            fail(at, "kernel `" + name + "` declares " + std::to_string(sum.bytes) +
                         " bytes of static __shared__ memory, more than the 49152 a kernel may have");
            return;
        }
        CXType type = clang_getCursorType(fn);
        if (type.kind != CXType_FunctionProto) return;
        std::string pointer = "void (*)(";
        for (int i = 0, n = clang_getNumArgTypes(type); i < n; ++i)
            pointer += (i ? ", " : "") + take(clang_getTypeSpelling(clang_getArgType(type, i)));
        pointer += ")";
        if (pointer.find("(anonymous") != std::string::npos || pointer.find("(unnamed") != std::string::npos ||
            pointer.find("(lambda") != std::string::npos)
            return;
        // clang's CUDA mode names the host side of a kernel `__device_stub__<name>`; the GPU
        // compiler's name (the one ptxas reports) is the kernel's own.
        std::string mangled = take(clang_Cursor_getMangling(fn));
        const std::string stub = "__device_stub__";
        if (std::size_t p = mangled.find(stub); p != std::string::npos) {
            std::size_t d = p;
            while (d > 0 && mangled[d - 1] >= '0' && mangled[d - 1] <= '9') --d;
            if (d < p) {
                const int length = std::stoi(mangled.substr(d, p - d)) - static_cast<int>(stub.size());
                mangled = mangled.substr(0, d) + std::to_string(length) + mangled.substr(p + stub.size());
            } else {
                mangled.erase(p, stub.size());  // extern "C": the plain name
            }
        }
        unsigned line = 0;
        clang_getSpellingLocation(at, nullptr, &line, nullptr, nullptr);
        edits.push_back({e, 0,
                         " [[maybe_unused]] static const int quvcc_kernel_" + std::to_string(line) + "_" +
                             std::to_string(kernels++) +
                             " = ::quvcuda::host::register_kernel(reinterpret_cast<const void*>(static_cast<" + pointer +
                             ">(&" + name + ")), \"" + mangled + "\", \"" + name +
                             "\", ::quvcuda::host::launch_bounds_of(" + bounds + "), " + std::to_string(sum.bytes) +
                             ");"});
    }

    static bool is_launch_configuration(CXCursor c) {
        if (clang_getCursorKind(c) != CXCursor_CallExpr) return false;
        const std::string name = take(clang_getCursorSpelling(c));
        return name == "cudaConfigureCall" || name == "__cudaPushCallConfiguration";
    }

    // `callee<<<config>>>(args)` becomes `::quvcuda::host::chevron_launch(callee, config)(args)`:
    // three edits (the name of the launch form before the callee, the `<<<` and the `>>>`), so
    // that the callee, the configuration and the arguments keep their bytes, comments and
    // line breaks. The `>>>` is the configuration's end as the parser saw it, not a token
    // found in the text, where `>>>` also closes nested template argument lists.
    void launch(CXCursor call, const std::vector<CXCursor>& kids) {
        const CXSourceLocation at = clang_getCursorLocation(call);
        if (!in_main_file(at)) {
            fail(at, "kernel launch in an included file: quvcc rewrites only the .cu file it translates; launch the "
                     "kernel from a .cu file");
            return;
        }
        CXSourceRange callee_range = clang_getCursorExtent(kids[0]);
        CXSourceRange config_range = clang_getCursorExtent(kids[1]);
        unsigned callee = 0, open = 0, close = 0;
        if (!spelled_in_main(clang_getRangeStart(callee_range), &callee) ||
            !spelled_in_main(clang_getRangeStart(config_range), &open) ||
            !spelled_in_main(clang_getRangeEnd(config_range), &close) || close < 3 || !text_at(open, "<<<") ||
            !text_at(close - 3, ">>>") || !(callee < open && open + 3 <= close - 3)) {
            fail(at, "kernel launch inside a macro expansion: quvcc can rewrite `<<<...>>>` only where it is written in the file; launch the "
                         "kernel outside the macro, or pass the whole launch to it as an argument");
            return;
        }
        const std::string kernel_cast = callee_cast(kids);
        if (failed) return;
        edits.push_back({callee, 0, "::quvcuda::host::chevron_launch(" + kernel_cast});
        edits.push_back({open, 3, kernel_cast.empty() ? ", " : "), "});
        edits.push_back({close - 3, 3, ")"});
    }

    // A kernel template whose arguments the launch deduces from the call has no address of
    // its own until it is named with them: the callee is then cast to the pointer type of
    // the specialization the call resolved to, or, inside a template where it is not yet
    // resolved, to the pointer type that takes the decayed types of the call's arguments.
    // Empty when the callee needs no cast; else the cast's opening, closed before the `<<<`.
    std::string callee_cast(const std::vector<CXCursor>& kids) {
        CXCursor ref = kids[0];
        while (clang_getCursorKind(ref) == CXCursor_UnexposedExpr || clang_getCursorKind(ref) == CXCursor_ParenExpr) {
            std::vector<CXCursor> inner = children(ref);
            if (inner.size() != 1) break;
            ref = inner[0];
        }
        if (clang_getCursorKind(ref) != CXCursor_DeclRefExpr) return {};
        std::string text;
        if (!text_of(ref, &text)) return {};
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.pop_back();
        if (!text.empty() && text.back() == '>') return {};  // template arguments given

        CXCursor decl = clang_getCursorReferenced(ref);
        if (!clang_Cursor_isNull(decl) && clang_getCursorKind(decl) == CXCursor_FunctionDecl) {
            if (clang_Cursor_isNull(clang_getSpecializedCursorTemplate(decl))) return {};
            CXType fn = clang_getCursorType(ref);
            if (fn.kind != CXType_FunctionProto) return {};
            std::string type = "void (*)(";
            for (int i = 0, n = clang_getNumArgTypes(fn); i < n; ++i)
                type += (i ? ", " : "") + take(clang_getTypeSpelling(clang_getArgType(fn, i)));
            type += ")";
            // Types clang can only describe (unnamed and local classes) stay uncast.
            if (type.find("(anonymous") != std::string::npos || type.find("(unnamed") != std::string::npos ||
                type.find("(lambda") != std::string::npos)
                return {};
            return "static_cast<" + type + ">(";
        }

        // Unresolved inside a template: every candidate a template means deduction.
        std::vector<CXCursor> inner = children(ref);
        if (inner.empty() || clang_getCursorKind(inner[0]) != CXCursor_OverloadedDeclRef) return {};
        const unsigned n = clang_getNumOverloadedDecls(inner[0]);
        if (n == 0) return {};
        for (unsigned i = 0; i < n; ++i)
            if (clang_getCursorKind(clang_getOverloadedDecl(inner[0], i)) != CXCursor_FunctionTemplate) return {};
        std::string type = "void (*)(";
        for (std::size_t i = 2; i < kids.size(); ++i) {
            std::string arg;
            if (!text_of(kids[i], &arg)) {
                fail(clang_getCursorLocation(kids[i]), "cannot read this kernel argument, which the launch needs "
                                                       "to deduce the kernel's template arguments; name them: k<T>");
                return {};
            }
            type += (i > 2 ? ", " : "") + std::string("::std::decay_t<decltype(") + arg + ")>";
        }
        type += ")";
        return "static_cast<" + type + ">(";
    }

    // `extern __shared__ T name[]`: the block's dynamic shared memory.
    void dynamic_shared(CXCursor var) {
        if (clang_Cursor_getStorageClass(var) != CX_SC_Extern) return;
        bool shared = false;
        for (CXCursor k : children(var))
            if (clang_getCursorKind(k) == CXCursor_CUDASharedAttr) shared = true;
        if (!shared) return;
        const CXSourceLocation at = clang_getCursorLocation(var);
        if (in_prelude(at)) return;
        if (!in_main_file(at)) {
            fail(at, "`extern __shared__` in an included file: quvcc rewrites only the .cu file it translates");
            return;
        }
        CXType type = clang_getCursorType(var);
        if (type.kind != CXType_IncompleteArray) {
            fail(at, "`extern __shared__` declares dynamic shared memory as an array of unknown size: T name[]");
            return;
        }
        CXSourceRange r = clang_getCursorExtent(var);
        unsigned b = 0, e = 0;
        if (!spelled_in_main(clang_getRangeStart(r), &b) || !spelled_in_main(clang_getRangeEnd(r), &e) || e <= b ||
            !text_at(b, "extern") || source[e - 1] != ']') {
            fail(at, "`extern __shared__` inside a macro expansion: quvcc rewrites declarations only where they are written in the file");
            return;
        }
        const std::string element = take(clang_getTypeSpelling(clang_getArrayElementType(type)));
        const std::string name = take(clang_getCursorSpelling(var));
        const CXCursorKind scope = clang_getCursorKind(clang_getCursorLexicalParent(var));
        std::string text;
        if (scope == CXCursor_TranslationUnit || scope == CXCursor_Namespace || scope == CXCursor_LinkageSpec)
            text = "[[maybe_unused]] static constexpr ::quvcuda::host::dynamic_shared_array<" + element + "> " + name +
                   "{}";
        else
            text = element + "* const " + name + " = ::quvcuda::host::dynamic_shared<" + element + ">()";
        text.append(static_cast<std::size_t>(std::count(source.begin() + b, source.begin() + e, '\n')), '\n');
        edits.push_back({b, e - b, text});
    }

    // `#pragma unroll [count]`, which the host compiler does not know (-Wunknown-pragmas, in
    // -Wall), becomes `#pragma GCC unroll N`, which g++ and clang take: N is the count (an
    // integer, or a name the file #defines as one; at most 65534, the most g++ takes), and
    // 64 for a bare `#pragma unroll`. A GPU compiler unrolls such a loop fully when its trip
    // count is a constant and not at all otherwise; g++ unrolls by the factor whatever the
    // trip count, so a factor of thousands would multiply the code of every loop with a
    // count known at run time (and a bound of 65534 stalls g++ for minutes): 64 unrolls the
    // usual tile loops fully and keeps the others small. A count the translator cannot read
    // as an integer (a template parameter, an expression) leaves the loop to the compiler:
    // the pragma becomes an empty line. Either way the pragma is a hint, and the loop's
    // meaning stays.
    void unroll_pragmas() {
        CXSourceRange all = clang_getRange(clang_getLocationForOffset(tu, main_file, 0),
                                           clang_getLocationForOffset(tu, main_file, static_cast<unsigned>(source.size())));
        CXToken* tokens = nullptr;
        unsigned n = 0;
        clang_tokenize(tu, all, &tokens, &n);
        struct tok {
            std::string text;
            unsigned offset, line;
        };
        std::vector<tok> t;
        t.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            unsigned line = 0, offset = 0;
            clang_getSpellingLocation(clang_getTokenLocation(tu, tokens[i]), nullptr, &line, nullptr, &offset);
            t.push_back({take(clang_getTokenSpelling(tu, tokens[i])), offset, line});
        }
        clang_disposeTokens(tu, tokens, n);
        auto integer = [](const std::string& text, long* value) {
            if (text.empty() || text[0] < '0' || text[0] > '9') return false;
            char* end = nullptr;
            *value = std::strtol(text.c_str(), &end, 0);
            while (*end == 'u' || *end == 'U' || *end == 'l' || *end == 'L') ++end;
            return *end == '\0';
        };
        auto line_start = [&](unsigned offset) {
            unsigned b = offset;
            while (b > 0 && (source[b - 1] == ' ' || source[b - 1] == '\t')) --b;
            return b == 0 || source[b - 1] == '\n';
        };
        std::map<std::string, long> defines;  // `#define NAME <integer>` seen so far
        for (std::size_t i = 0; i + 2 < t.size(); ++i) {
            if (t[i].text != "#" || !line_start(t[i].offset) || t[i + 1].line != t[i].line || t[i + 2].line != t[i].line)
                continue;
            std::size_t end = i + 1;
            while (end < t.size() && t[end].line == t[i].line) ++end;
            if (t[i + 1].text == "define") {
                long v = 0;
                if (end == i + 4 && integer(t[i + 3].text, &v)) defines[t[i + 2].text] = v;
                else defines.erase(t[i + 2].text);
                continue;
            }
            if (t[i + 1].text != "pragma" || t[i + 2].text != "unroll") continue;
            std::vector<std::string> count;
            for (std::size_t k = i + 3; k < end; ++k) count.push_back(t[k].text);
            if (count.size() == 3 && count[0] == "(" && count[2] == ")") count = {count[1]};
            long v = 64;
            bool known = count.empty();
            if (count.size() == 1) {
                known = integer(count[0], &v);
                if (!known) {
                    auto it = defines.find(count[0]);
                    if (it != defines.end()) {
                        v = it->second;
                        known = true;
                    }
                }
            }
            if (v < 0) known = false;
            if (v > 65534) v = 65534;
            std::size_t stop = source.find('\n', t[i].offset);
            if (stop == std::string::npos) stop = source.size();
            if (stop > 0 && source[stop - 1] == '\r') --stop;
            if (source[stop - 1] == '\\') continue;  // continued on the next line: left as it is
            edits.push_back({t[i].offset, static_cast<unsigned>(stop - t[i].offset),
                             known ? "#pragma GCC unroll " + std::to_string(v) : std::string()});
            i = end - 1;
        }
    }

    // `__shared__ T name = ...`, `name{...}` or `name(...)`: a GPU compiler refuses the
    // initializer (a block's shared memory starts undefined, and no constructor runs for
    // it); on the host backend it would run once per worker. True when refused. Only what is
    // written in the file is read: a declaration from a macro is left to the compiler.
    bool shared_initializer(CXCursor var) {
        const CXSourceLocation at = clang_getCursorLocation(var);
        unsigned n = 0, e = 0;
        if (!spelled_in_main(at, &n) || !spelled_in_main(clang_getRangeEnd(clang_getCursorExtent(var)), &e)) return false;
        std::size_t i = n + take(clang_getCursorSpelling(var)).size();
        if (e <= i || e > source.size()) return false;
        for (;;) {  // past the array bounds `[...]`
            while (i < e && std::isspace(static_cast<unsigned char>(source[i]))) ++i;
            if (i >= e || source[i] != '[') break;
            int depth = 0;
            for (; i < e; ++i) {
                if (source[i] == '[') ++depth;
                if (source[i] == ']' && --depth == 0) break;
            }
            ++i;
        }
        if (i >= e || (source[i] != '=' && source[i] != '{' && source[i] != '(')) return false;
        fail(at, "`__shared__` variable `" + take(clang_getCursorSpelling(var)) +
                     "` has an initializer: shared memory starts undefined in every block and takes none; "
                     "assign it in the kernel and __syncthreads()");
        return true;
    }

    // `__shared__ T name...;` in a function: a per-worker static on the host backend, which
    // the statement added after the declaration (on its line) makes fresh once per block,
    // as a GPU leaves a block's shared memory undefined (all-ones bytes in strict memory
    // mode, undefined under the initialisation check). Declarations that are not written
    // out in the file (in a macro) are left as they are.
    void static_shared(CXCursor var) {
        if (clang_Cursor_getStorageClass(var) == CX_SC_Extern) return;
        bool shared = false;
        for (CXCursor k : children(var))
            if (clang_getCursorKind(k) == CXCursor_CUDASharedAttr) shared = true;
        if (!shared) return;
        if (shared_initializer(var)) return;
        const CXCursorKind scope = clang_getCursorKind(clang_getCursorLexicalParent(var));
        if (scope != CXCursor_FunctionDecl && scope != CXCursor_FunctionTemplate) return;
        const CXSourceLocation at = clang_getCursorLocation(var);
        if (!in_main_file(at)) return;
        unsigned b = 0, e = 0;
        CXSourceRange r = clang_getCursorExtent(var);
        if (!spelled_in_main(clang_getRangeStart(r), &b) || !spelled_in_main(clang_getRangeEnd(r), &e) || e <= b) return;
        // The end of the declaration statement: the `;` after the last declarator.
        unsigned end = e;
        int depth = 0;
        while (end < source.size() && !(depth == 0 && source[end] == ';')) {
            const char ch = source[end];
            if (ch == '(' || ch == '[' || ch == '{') ++depth;
            if (ch == ')' || ch == ']' || ch == '}') --depth;
            if (depth < 0 || ch == '\n' || ch == '#') return;
            ++end;
        }
        if (end >= source.size()) return;
        const std::string name = take(clang_getCursorSpelling(var));
        edits.push_back({end + 1, 0,
                         " { static thread_local unsigned long long quvcu_fresh_seen_ = 0; "
                         "::quvcuda::host::fresh_shared_at_block_start(&" + name + ", sizeof(" + name +
                             "), &quvcu_fresh_seen_); }"});
    }
};

// An error of clang's CUDA mode that a device function cannot call a host function, here
// an overload of one (the host runtime's atomics, the library's operators, the C++ library's
// math). On the host backend every function is a host function and device code calls them
// all; the host compiler checks these calls again. Kernel launches are host code, where
// such an error cannot hide one.
bool wrong_side_overload(CXDiagnostic d) {
    CXDiagnosticSet notes = clang_getChildDiagnostics(d);
    for (unsigned i = 0, n = clang_getNumDiagnosticsInSet(notes); i < n; ++i) {
        const std::string note = take(clang_getDiagnosticSpelling(clang_getDiagnosticInSet(notes, i)));
        if (note.find("call to __host__ function from __global__ function") != std::string::npos ||
            note.find("call to __host__ function from __device__ function") != std::string::npos)
            return true;
    }
    return false;
}

// Whether an error lies inside a function that is device code only (__global__, or
// __device__ without __host__). clang's CUDA mode resolves calls there differently from the
// host compiler (it prefers the C++ library's constexpr maths overloads, implicitly
// __host__ __device__, to the C library's host functions, so `sqrt(double)` in a kernel is
// ambiguous to it); on the host backend device code is host code, and the host compiler
// checks every such call again. Launches and `extern __shared__` arrays are not affected:
// a launch is host code, and a declaration's error is not a call's.
struct where {
    CXFile file = nullptr;
    unsigned offset = 0;
};
where expanded(CXSourceLocation loc) {
    where w;
    clang_getExpansionLocation(loc, &w.file, nullptr, nullptr, &w.offset);
    return w;
}
bool contains(CXSourceRange r, const where& at) {
    const where b = expanded(clang_getRangeStart(r)), e = expanded(clang_getRangeEnd(r));
    return b.file != nullptr && at.file != nullptr && clang_File_isEqual(b.file, at.file) &&
           clang_File_isEqual(e.file, at.file) && b.offset <= at.offset && at.offset <= e.offset;
}
bool device_only(CXCursor fn) {
    bool device = false, host = false;
    for (CXCursor a : children(fn)) {
        const CXCursorKind k = clang_getCursorKind(a);
        device = device || k == CXCursor_CUDAGlobalAttr || k == CXCursor_CUDADeviceAttr;
        host = host || k == CXCursor_CUDAHostAttr;
    }
    return device && !host;
}
bool in_device_code(CXTranslationUnit tu, CXDiagnostic d) {
    const where at = expanded(clang_getDiagnosticLocation(d));
    CXCursor c = clang_getTranslationUnitCursor(tu);
    for (;;) {  // down through the declarations whose extent holds the error
        bool deeper = false;
        for (CXCursor child : children(c)) {
            if (!contains(clang_getCursorExtent(child), at)) continue;
            switch (clang_getCursorKind(child)) {
                case CXCursor_FunctionDecl:
                case CXCursor_CXXMethod:
                case CXCursor_FunctionTemplate:
                case CXCursor_Constructor:
                case CXCursor_Destructor:
                case CXCursor_ConversionFunction: return device_only(child);
                default: break;
            }
            c = child;
            deeper = true;
            break;
        }
        if (!deeper) return false;
    }
}

std::string line_directive(unsigned line, const std::string& file) {
    std::string quoted;
    for (char ch : file) {
        if (ch == '\\' || ch == '"') quoted += '\\';
        quoted += ch;
    }
    return "#line " + std::to_string(line) + " \"" + quoted + "\"\n";
}

}  // namespace

translation translate(const std::string& input, const std::vector<std::string>& parse_args) {
    translation out;
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        out.messages = input + ": error: cannot read the file\n";
        return out;
    }
    walker w;
    w.input = input;
    w.source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    std::vector<std::string> args = {"-x", "cuda", "--cuda-host-only", "-nocudainc", "-nocudalib",
                                     "-Wno-unknown-cuda-version", "-w", "-ferror-limit=0", "-Xclang",
                                     "-fcuda-allow-variadic-functions"};
    bool have_std = false;
    for (const std::string& a : parse_args)
        if (a.rfind("-std=", 0) == 0) have_std = true;
    if (!have_std) args.push_back("-std=c++17");
    args.push_back("-include");
    args.push_back(prelude_name);
    args.insert(args.end(), parse_args.begin(), parse_args.end());
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());

    CXUnsavedFile prelude{prelude_name, prelude_text, static_cast<unsigned long>(std::strlen(prelude_text))};
    std::unique_ptr<void, void (*)(CXIndex)> index(clang_createIndex(0, 0), clang_disposeIndex);
    CXTranslationUnit tu = nullptr;
    const CXErrorCode rc = clang_parseTranslationUnit2(index.get(), input.c_str(), argv.data(), static_cast<int>(argv.size()),
                                                       &prelude, 1, CXTranslationUnit_None, &tu);
    if (rc != CXError_Success || tu == nullptr) {
        out.messages = input + ": error: clang could not parse the file (libclang error " + std::to_string(rc) + ")\n";
        return out;
    }
    std::unique_ptr<CXTranslationUnitImpl, void (*)(CXTranslationUnit)> tu_owner(tu, clang_disposeTranslationUnit);

    bool parse_failed = false;
    for (unsigned i = 0, n = clang_getNumDiagnostics(tu); i < n; ++i) {
        CXDiagnostic d = clang_getDiagnostic(tu, i);
        if (clang_getDiagnosticSeverity(d) >= CXDiagnostic_Error && !wrong_side_overload(d) && !in_device_code(tu, d)) {
            out.messages += take(clang_formatDiagnostic(d, clang_defaultDiagnosticDisplayOptions())) + "\n";
            parse_failed = true;
        }
        clang_disposeDiagnostic(d);
    }
    if (parse_failed) return out;

    w.tu = tu;
    w.main_file = clang_getFile(tu, input.c_str());
    clang_visitChildren(
        clang_getTranslationUnitCursor(tu),
        [](CXCursor c, CXCursor, CXClientData d) {
            static_cast<walker*>(d)->visit(c);
            return CXChildVisit_Recurse;
        },
        &w);
    if (w.failed) {
        out.messages = w.errors.str();
        return out;
    }
    w.unroll_pragmas();

    // A launch in a macro argument the macro uses twice is found twice, with the same edits.
    std::sort(w.edits.begin(), w.edits.end());
    w.edits.erase(std::unique(w.edits.begin(), w.edits.end()), w.edits.end());
    std::string text = output_head + line_directive(1, input);
    unsigned at = 0;
    for (const edit& e : w.edits) {
        if (e.offset < at) {
            out.messages = input + ": error: overlapping rewrites at byte " + std::to_string(e.offset) + "\n";
            return out;
        }
        text.append(w.source, at, e.offset - at);
        text += e.text;
        at = e.offset + e.length;
    }
    text.append(w.source, at, std::string::npos);

    clang_getInclusions(
        tu,
        [](CXFile file, CXSourceLocation*, unsigned, CXClientData d) {
            std::string name = take(clang_getFileName(file));
            if (name != prelude_name) static_cast<std::vector<std::string>*>(d)->push_back(name);
        },
        &out.included);
    out.text = std::move(text);
    out.ok = true;
    return out;
}

}  // namespace quvcc
