#!/usr/bin/env python3
"""Writes include/quvcuda/detail/mat4_avx2_asm.hpp: the AVX2 forms of the 4x4 inverse as inline
asm statements, for code built without AVX2.

Code built without AVX2 cannot inline a function compiled for AVX2, so without this its
inverse() calls such a function, and the result comes back through memory. The statements
here are g++'s own code for the lane forms of mat4_impl.hpp, as the function chosen at run
time has them (the same instructions, so the same bits), turned into inline asm that takes
the matrix in xmm registers and leaves the inverse in xmm registers, one per 16 bytes. The
caller loads the first from wherever the matrix is (or keeps a matrix it has just computed
in registers) and stores the second where it wants the result. On the way:

  - each 16-byte load of the matrix becomes a copy from its input register (none where the
    input is already in the register the load wrote), and each copy of a register's low
    half into both halves (float) an insertion of it into the high half;
  - the stores of the result become extractions into the output registers, and a swap of
    halves just before a store (the float form's last) is folded into them.

The spills and the determinant's terms go to a scratch array of the caller, the constants
to arrays of the header. Run it after changing those forms (or the compiler); the test
mat4_asm_generated runs it with --check, which compares instead of writing.

usage: gen_mat4_asm.py [--check] [--cxx g++] [--config-dir BUILD/include] [--out FILE]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, 'include', 'quvcuda', 'detail', 'mat4_avx2_asm.hpp')
FLAGS = ['-std=c++17', '-O3', '-DNDEBUG', '-ffp-contract=off', '-fno-asynchronous-unwind-tables',
         '-fno-stack-protector', '-fcf-protection=none', '-DQUVCU_MAT4_GENERATING_ASM=1']
# The function chosen at run time, for each precision, with C linkage: the wide form
# compiled for AVX2 in a file built for the baseline instruction set.
SOURCE = '''#include <quvcuda/%(header)s>
extern "C" __attribute__((target("avx2"))) void quvcu_gen(const %(R)s* a, %(R)s* out) {
    quvcuda::detail::minverse4_wide(a, out, quvcuda::detail::det4_terms_in_order());
}'''
HEADERS = {'float': 'cuvect4f.hpp', 'double': 'cuvect4.hpp'}


class Fail(Exception):
    pass


def compile_form(cxx, config_dir, source):
    with tempfile.TemporaryDirectory() as tmp:
        src, asm = os.path.join(tmp, 'form.cpp'), os.path.join(tmp, 'form.s')
        with open(src, 'w') as f:
            f.write(source)
        cmd = [cxx] + FLAGS + ['-I', os.path.join(ROOT, 'include'), '-I', config_dir, '-S', src, '-o', asm]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise Fail('compiling the form failed:\n' + r.stderr)
        with open(asm) as f:
            return f.read().split('\n')


def constant_pool(lines):
    """Every .LCn as bytes: its .long / .quad data, and .set aliases (with an offset)."""
    pool, cur = {}, None
    for line in lines:
        m = re.match(r'^(\.LC\d+):', line)
        if m:
            cur = m.group(1)
            pool[cur] = b''
            continue
        m = re.match(r'^\s+\.(long|quad)\s+(-?\d+)\s*$', line)
        if m and cur:
            n = 4 if m.group(1) == 'long' else 8
            pool[cur] += (int(m.group(2)) & ((1 << (8 * n)) - 1)).to_bytes(n, 'little')
            continue
        if cur and not re.match(r'^\s+\.(p2)?align', line):
            cur = None
    for line in lines:
        m = re.match(r'^\s+\.set\s+(\.LC\d+),\s*(\.LC\d+)(?:\+(\d+))?\s*$', line)
        if m:
            pool[m.group(1)] = pool[m.group(2)][int(m.group(3) or 0):]
        elif re.match(r'^\s+\.set\s', line):
            raise Fail('unknown alias: ' + line)
    return pool


def function_body(lines):
    start = next((k for k, line in enumerate(lines) if line.startswith('quvcu_gen:')), None)
    if start is None:
        raise Fail('no function in the compiler output')
    body = []
    for line in lines[start + 1:]:
        if line.startswith('\t.size') or line.startswith('.LFE'):
            break
        s = line.split('#')[0].strip()
        if not s or s.startswith('.cfi') or s.startswith('.p2align') or s.startswith('.LFB'):
            continue
        if s.startswith('.') and not re.match(r'^\.L\d+:$', s):
            raise Fail('unexpected directive: ' + s)
        body.append(re.sub(r'\s+', ' ', s))
    return body


def reg_num(name):
    return int(re.match(r'[xy]mm(\d+)$', name).group(1))


def uses(s, k):
    return re.search(r'%%[xy]mm%d\b' % k, s) is not None


def lane_copies(body):
    """vperm2f128 $0, %ymmK, %ymmK, %ymmK (the low half of K in both halves) as the insertion
    vinsertf128 $1, %xmmK, %ymmK, %ymmK: the same result, from the register the input is in."""
    return [re.sub(r'^vperm2f128 \$0, %ymm(\d+), %ymm\1, %ymm\1$', r'vinsertf128 $1, %xmm\1, %ymm\1, %ymm\1', s)
            for s in body]


def dest(s):
    """The register an instruction writes (AT&T: its last operand), or None."""
    m = re.match(r'^v\w+ .*%([xy]mm\d+)$', s)
    return reg_num(m.group(1)) if m and not s.startswith(('vcomis', 'vucomis')) else None


def register_inputs(body, nin, outs):
    """The matrix from registers instead of memory: input k (16 bytes, storage positions from
    16 k on) in register inputs[k]. Each load of 16 bytes becomes a copy from that register
    (none where the load wrote that register). The registers are the
    loads' own where each part is loaded once into a register of its own, otherwise the
    result's; either way none may be written before the last load's place."""
    loads = []
    for i, s in enumerate(body):
        m = re.match(r'^vmovup[sd] (\d*)\(%rdi\), %xmm(\d+)$', s)
        if m:
            loads.append((i, int(m.group(1) or 0) // 16, int(m.group(2))))
        elif '(%rdi)' in s:
            raise Fail('a load the register inputs cannot replace: ' + s)
    parts = [k for _, k, _ in loads]
    if sorted(set(parts)) != list(range(nin)):
        raise Fail('the form does not load each part of the matrix')
    candidates = []
    if len(parts) == nin and len({r for _, _, r in loads}) == nin:
        candidates.append({k: r for _, k, r in loads})
    candidates.append({k: outs[k] for k in range(nin)})

    def keeps(regs):
        # Input k stays in regs[k] up to its last read: nothing before that writes the
        # register, except a load of that same input into it (which keeps the low half).
        own = {i for i, k, r in loads if regs[k] == r}
        for reg in set(regs.values()):
            last = max(i for i, k, _ in loads if regs[k] == reg)
            if any(dest(body[i]) == reg and i not in own for i in range(last)):
                return False
        return True
    regs = next((c for c in candidates if keeps(c)), None)
    if regs is None:
        raise Fail('no registers for the inputs')
    out = list(body)
    for i, k, r in loads:
        out[i] = None if regs[k] == r else 'vmovaps %%xmm%d, %%xmm%d' % (regs[k], r)
    return [x for x in out if x is not None], [regs[k] for k in range(nin)]


def result_registers(body, nout):
    """The registers the result leaves in (one per 16 bytes, in storage order): the highest
    ones that no store of the result reads from."""
    sources = {int(m.group(1)) for s in body for m in [re.match(r'^vmovup[sd] %ymm(\d+), \d*\(%rdx\)$', s)] if m}
    outs = [k for k in range(15, -1, -1) if k not in sources][:nout][::-1]
    if len(outs) < nout:
        raise Fail('no registers left for the result')
    return outs


def translate(body, outs):
    """The body as inline asm lines, the constants it reads and the scratch size."""
    sub = sum(int(m.group(1)) for s in body for m in [re.match(r'^subq \$(\d+), %rsp$', s)] if m)
    offs = [int(m.group(1) or 0) - sub for s in body for m in re.finditer(r'(-?\d+)?\(%rsp\)', s)]
    lo = (min(offs) // 32) * 32 if offs else 0
    size = (max(offs) + 32 - lo) if offs else 32
    consts, lines, swapped = [], [], set()
    prologue = re.compile(r'^(pushq %rbp|movq %rsp, %rbp|andq \$-32, %rsp|subq \$\d+, %rsp|movq %rsi, %rdx|leave|vzeroupper|endbr64)$')
    for s in body:
        if prologue.match(s):
            continue
        if s == 'ret':
            lines.append('jmp .Lqv_end%=')
            continue
        if re.match(r'^\.L\d+:$', s) or s.startswith('j'):
            swapped = set()  # a new path
        m = re.match(r'^vperm2f128 \$1, %ymm(\d+), %ymm\1, %ymm\1$', s)
        if m:
            swapped.add(int(m.group(1)))
            continue
        m = re.match(r'^vmovup[sd] %ymm(\d+), (\d*)\(%rdx\)$', s)
        if m:
            k, col = int(m.group(1)), int(m.group(2) or 0) // 16
            lo_half, hi_half = (outs[col + 1], outs[col]) if k in swapped else (outs[col], outs[col + 1])
            lines.append('vmovaps %%xmm%d, %%xmm%d' % (k, lo_half))
            lines.append('vextractf128 $1, %%ymm%d, %%xmm%d' % (k, hi_half))
            continue
        if swapped and any(uses(s, k) for k in swapped):
            raise Fail('a swapped register is used before its store: ' + s)
        if re.search(r'%(rsi|rdx|rbp)\b', s):
            raise Fail('unexpected use of an argument or frame register: ' + s)

        def const(m):
            consts.append(m.group(1))
            return '%%[k%s]' % m.group(1)[3:]
        s = re.sub(r'(\.LC\d+)\(%rip\)', const, s)
        s = re.sub(r'(-?\d+)?\(%rsp\)', lambda m: '%d(%%[s])' % (int(m.group(1) or 0) - sub - lo), s)
        s = re.sub(r'\.L(\d+)\b', r'.Lqv\1_%=', s)
        gprs = set(re.findall(r'%(r[a-z0-9]+|e[a-z]{2})\b', s)) - {'rax'}
        if gprs:
            raise Fail('unexpected register: ' + s)
        lines.append(s)
    lines.append('.Lqv_end%=:')
    lines.append('vzeroupper')
    # The result's moves end each path that has them, and none reads a register that an
    # earlier one of its path has written.
    written = None
    for s in lines:
        m = re.match(r'^(?:vmovaps %xmm(\d+)|vextractf128 \$1, %ymm(\d+)), %xmm(\d+)$', s)
        if m and int(m.group(3)) in outs:
            written = written or set()
            if int(m.group(1) or m.group(2)) in written:
                raise Fail('a result register is overwritten before it is read: ' + s)
            written.add(int(m.group(3)))
        elif re.match(r'^(\.Lqv\w+%=:|jmp \.Lqv)', s):
            written = None
        elif written is not None and s != 'vzeroupper':
            raise Fail('work after the result\'s moves: ' + s)
    uses_rax = any('%rax' in s for s in lines)
    return lines, sorted(set(consts), key=lambda c: int(c[3:])), size, uses_rax


def emit(R, lines, pool, consts, size, outs, ins, uses_rax):
    per = 4 if R == 'float' else 2  # elements per 16 bytes
    tag = 'f' if R == 'float' else 'd'
    text = []
    text.append('struct mat4_asm_%s {' % tag)
    for c in consts:
        data = pool[c][:32]
        data += b'\0' * (-len(data) % 4)
        words = ', '.join('0x%08xu' % int.from_bytes(data[i:i + 4], 'little') for i in range(0, len(data), 4))
        text.append('    alignas(32) static constexpr unsigned k%s[%d] = {%s};' % (c[3:], len(data) // 4, words))
    text.append('};')
    text.append('// The inverse of the 16 %ss at a: r[k] gets storage positions %d k to %d k + %d. The matrix' % (R, per, per, per - 1))
    text.append('// goes in by registers, so that one just computed (a product, say) needs no trip through')
    text.append('// memory, and the result comes out the same way.')
    text.append('QUVCU_MAT4_ASM_INLINE void minverse4_avx2_asm(const %s* a, mat4_asm_half<%s>* r) {' % (R, R))
    text.append('    typedef mat4_asm_half<%s> h;' % R)
    regs = sorted(set(outs) | set(ins))
    name = {k: 'x%d' % k for k in regs}
    # A register variable holds its register only at the asm statement: the inputs are read
    # into plain values first and the outputs copied out right after, so that no code that
    # may use the registers (a call the compiler or a sanitizer makes, say) comes between.
    for n in range(len(ins)):
        text.append('    const h in%d = mat4_asm_load<h>(a + %d);' % (n, per * n))
    text.append('    h %s;' % ', '.join('out%d' % n for n in range(len(outs))))
    text.append('    alignas(32) unsigned char s[%d];  // spills and the determinant\'s terms' % size)
    text.append('    {')
    for k in regs:
        init = (' = in%d' % ins.index(k)) if k in ins else ''
        text.append('        register h %s __asm__("xmm%d")%s;' % (name[k], k, init))
    text.append('        __asm__(')
    for s in lines:
        text.append('            "%s\\n\\t"' % re.sub(r'%(?![\[=])', '%%', s))
    ops_out = ['"%sx"(%s)' % ('+' if k in ins else '=', name[k]) for k in regs]
    text.append('            : %s, "=m"(s)' % ', '.join(ops_out))
    ops = ['[s] "r"(s)'] + ['[k%s] "m"(mat4_asm_%s::k%s)' % (c[3:], tag, c[3:]) for c in consts]
    text.append('            : %s' % ', '.join(ops))
    clobbers = (['"rax"'] if uses_rax else []) + ['"cc"'] + ['"xmm%d"' % k for k in range(16) if k not in regs]
    text.append('            : %s);' % ', '.join(clobbers))
    for n, k in enumerate(outs):
        text.append('        out%d = %s;' % (n, name[k]))
    text.append('    }')
    for n in range(len(outs)):
        text.append('    r[%d] = out%d;' % (n, n))
    text.append('}')
    return '\n'.join(text)


def compiler_id(cxx):
    """('g++', version) or ('clang++', version): the compiler's own macros, not its path."""
    r = subprocess.run([cxx, '-x', 'c++', '-E', '-dM', os.devnull], capture_output=True, text=True)
    macros = dict(m.groups() for m in re.finditer(r'^#define (\w+) (.*)$', r.stdout, re.M))
    if '__clang__' in macros:
        return 'clang++', '%s.%s.%s' % (macros['__clang_major__'], macros['__clang_minor__'], macros['__clang_patchlevel__'])
    if '__GNUC__' in macros:
        return 'g++', '%s.%s.%s' % (macros['__GNUC__'], macros['__GNUC_MINOR__'], macros['__GNUC_PATCHLEVEL__'])
    raise Fail('%s is neither g++ nor clang++' % cxx)


def generate(cxx, config_dir):
    name, version = compiler_id(cxx)
    if name != 'g++':
        raise Fail('the forms are taken from g++ output, not %s' % name)
    parts = []
    for R in ('float', 'double'):
        lines = compile_form(cxx, config_dir, SOURCE % {'header': HEADERS[R], 'R': R})
        pool = constant_pool(lines)
        body = function_body(lines)
        body = lane_copies(body)
        outs = result_registers(body, 4 if R == 'float' else 8)
        body, ins = register_inputs(body, 4 if R == 'float' else 8, outs)
        lines, consts, size, uses_rax = translate(body, outs)
        parts.append(emit(R, lines, pool, consts, size, outs, ins, uses_rax))
    return HEADER % {'cxx': name, 'version': version} + '\n\n'.join(parts) + FOOTER


HEADER = '''// Generated by tools/gen_mat4_asm.py from the lane forms of mat4_impl.hpp, as compiled by
// %(cxx)s %(version)s: do not edit. The AVX2 forms of the 4x4 inverse as inline asm, which code
// built without AVX2 runs in place of a call on processors with AVX2 (mat4_impl.hpp chooses
// at run time), so that no call stands between consecutive inverses and neither the matrix
// nor its inverse has to pass through memory on the way. The same instructions as those
// forms, so the same bits. Included by mat4_impl.hpp inside namespace quvcuda::detail.
#define QUVCU_MAT4_ASM_INLINE __attribute__((always_inline)) inline
template <class R>
struct mat4_asm_half_of {
    typedef R type __attribute__((vector_size(16)));
};
template <class R>
using mat4_asm_half = typename mat4_asm_half_of<R>::type;
template <class H, class R>
QUVCU_MAT4_ASM_INLINE H mat4_asm_load(const R* p) {
    H x;
    __builtin_memcpy(&x, p, sizeof x);
    return x;
}

'''
FOOTER = '''

#undef QUVCU_MAT4_ASM_INLINE
'''


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--check', action='store_true', help='compare with the header instead of writing it')
    ap.add_argument('--cxx', default='g++')
    ap.add_argument('--config-dir', default=os.path.join(ROOT, 'build', 'host', 'include'),
                    help='the include directory of a host build (for quvcuda/config.hpp)')
    ap.add_argument('--out', default=OUT)
    args = ap.parse_args()
    if args.check:
        # Another compiler (or version) may schedule the forms differently: the header is
        # checked against the one it names.
        with open(args.out) as f:
            m = re.search(r'^// (\S+) (\S+): do not edit', f.read(), re.M)
        try:
            this = compiler_id(args.cxx)
        except Fail as e:
            print('gen_mat4_asm: ' + str(e), file=sys.stderr)
            return 1
        if not m or this != m.groups():
            print('gen_mat4_asm: skipped: the header comes from %s, this compiler is %s %s' %
                  (' '.join(m.groups()) if m else 'an unknown compiler', *this))
            return 77
    try:
        text = generate(args.cxx, args.config_dir)
    except Fail as e:
        print('gen_mat4_asm: ' + str(e), file=sys.stderr)
        return 1
    if args.check:
        with open(args.out) as f:
            old = f.read()
        if old != text:
            print('gen_mat4_asm: %s is not what the lane forms compile to; run tools/gen_mat4_asm.py' % args.out)
            return 1
        print('gen_mat4_asm: %s is current' % args.out)
        return 0
    with open(args.out, 'w') as f:
        f.write(text)
    print('gen_mat4_asm: wrote %s' % args.out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
