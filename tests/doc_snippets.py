#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Extracts the C++ blocks of Markdown files into sources that the build compiles.

Blocks and their info strings:
  ```cpp                    a whole translation unit, compiled as it is
  ```cpp file=<path>        a copy of a file of the repository: it must equal that file,
                            but for the file's first line when it is its SPDX licence line
                            (which the build compiles in its own target)
  ```cpp fragment           statements: compiled in a function body after
                            #include <quvcuda/quvcuda.hpp> and using namespace quvcuda;
                            a line at the left margin that starts a declaration
                            (#include, using, namespace, template, struct, __global__,
                            __device__, __constant__) stays at file scope, with what follows
                            it up to a `}` or `};` at the left margin when it does not end in `;`
Other languages are skipped.

usage: doc_snippets.py <repository root> <output folder> <markdown files...>
Writes <output folder>/<file>_<line>.cu for each compiled block and prints their paths
(one a line); exits 1 naming the block when a file copy differs from its file.
"""
import os
import re
import sys

FILE_SCOPE = re.compile(r"^(#include|using |namespace |template|struct |__global__|__device__|__constant__)")


def blocks(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\S*)\s*(.*)$", lines[i])
        if m and m.group(1):
            start = i + 1
            j = start
            while j < len(lines) and lines[j] != "```":
                j += 1
            yield start, m.group(1), m.group(2).strip(), lines[start:j]
            i = j + 1
        else:
            i += 1


def fragment(body, first, rel):
    """The fragment's lines (body, the first at line `first` of `rel`) as a translation unit,
    with #line directives that keep the compiler's messages at the document's lines."""
    top, inner, k = [], [], 0
    while k < len(body):
        line = body[k]
        if FILE_SCOPE.match(line):
            top.append((k, line))
            if not line.rstrip().endswith(";") and not line.startswith("#"):
                k += 1
                while k < len(body):
                    top.append((k, body[k]))
                    if body[k].rstrip() in ("}", "};"):
                        break
                    k += 1
        else:
            inner.append((k, "    " + line if line else line))
        k += 1

    def placed(numbered):
        out, last = [], None
        for k, line in numbered:
            if last is None or k != last + 1:
                out.append(f'#line {first + k + 1} "{rel}"')
            out.append(line)
            last = k
        return out

    out = ["#include <quvcuda/quvcuda.hpp>", "using namespace quvcuda;"] + placed(top)
    return out + ["[[maybe_unused]] static void snippet() {"] + placed(inner) + ["}"]


def main():
    root, outdir, docs = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(outdir, exist_ok=True)
    status = 0
    for doc in docs:
        rel = os.path.relpath(doc, root)
        for line, lang, info, body in blocks(doc):
            if lang != "cpp":
                continue
            where = f"{rel}:{line}"
            if info.startswith("file="):
                with open(os.path.join(root, info[5:]), encoding="utf-8") as f:
                    lines = f.read().rstrip("\n").split("\n")
                # The file's licence line is not shown in the documents.
                if lines and lines[0].startswith("// SPDX-License-Identifier:"):
                    lines = lines[1:]
                if lines != body:
                    print(f"{where}: the block differs from {info[5:]}", file=sys.stderr)
                    status = 1
                continue
            if info == "fragment":
                text = fragment(body, line, rel)
            elif info == "":
                text = body
            else:
                print(f"{where}: unknown info string 'cpp {info}'", file=sys.stderr)
                status = 1
                continue
            name = re.sub(r"[^A-Za-z0-9]", "_", rel) + f"_{line}.cu"
            if info == "":
                text = [f'#line {line + 1} "{rel}"'] + text
            dest = os.path.join(outdir, name)
            content = "\n".join(text) + "\n"
            if not os.path.exists(dest) or open(dest, encoding="utf-8").read() != content:
                with open(dest, "w", encoding="utf-8") as f:
                    f.write(content)
            print(dest)
    return status


if __name__ == "__main__":
    sys.exit(main())
