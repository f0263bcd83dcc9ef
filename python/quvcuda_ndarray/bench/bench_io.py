#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""quvcuda_ndarray's load and save against numpy's own file I/O on the same file.

The file is RECORDS square float32 records (by default two of 5000 x 5000, 200 MB, the
library self-test's file). Three pairs, each ours against what a numpy user would write
by hand for this format:

  load        qn.load(path)                 np.fromfile per record (header, then elements)
  load mmap   qn.load(path, mmap=True)      np.memmap per record
  save        qn.save(path, arrays)         header ints then arr.tofile(f), per record

Times: ROUNDS rounds, the variants interleaved within each round, the median per variant.
Memory: each variant once more in a fresh interpreter of its own: the peak of the memory
numpy and Python allocate during the call (tracemalloc), and the growth of the process's
peak resident size over its size before the call (VmHWM and VmRSS of
/proc/self/status); both as a multiple of the
file's size. The file is in the page cache for every variant (it was just written or read).

  python3 python/quvcuda_ndarray/bench/bench_io.py [--side 5000] [--records 2] [--rounds 7]
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np

try:
    import quvcuda_ndarray as qn
except ImportError:  # run from a checkout without installing the package
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    import quvcuda_ndarray as qn


def np_load(path):
    out = []
    with open(path, "rb") as f:
        while True:
            head = np.fromfile(f, "<i4", 1)
            if head.size == 0:
                return out
            extents = np.fromfile(f, "<i4", int(head[0]))
            count = int(np.prod(extents))
            out.append(np.fromfile(f, "<f4", count).reshape(extents))


def np_memmap(path):
    out, offset, size = [], 0, os.path.getsize(path)
    with open(path, "rb") as f:
        while offset < size:
            f.seek(offset)
            ndim = int(np.fromfile(f, "<i4", 1)[0])
            extents = tuple(int(e) for e in np.fromfile(f, "<i4", ndim))
            offset += 4 + 4 * ndim
            out.append(np.memmap(path, "<f4", "r", offset=offset, shape=extents))
            offset += 4 * int(np.prod(extents))
    return out


def np_save(path, arrays):
    with open(path, "wb") as f:
        for a in arrays:
            np.array([a.ndim, *a.shape], "<i4").tofile(f)
            a.tofile(f)


VARIANTS = {
    "load": (lambda src, dst, arrays: qn.load(src), lambda src, dst, arrays: np_load(src)),
    "load mmap": (lambda src, dst, arrays: qn.load(src, mmap=True), lambda src, dst, arrays: np_memmap(src)),
    "save": (lambda src, dst, arrays: qn.save(dst, arrays), lambda src, dst, arrays: np_save(dst, arrays)),
}


def status(field):
    """A size from /proc/self/status in bytes: VmRSS (resident now) or VmHWM (its peak,
    which, unlike getrusage's ru_maxrss, does not count the parent this process was forked
    from)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(pair, which, src, dst):
    """One variant in this fresh interpreter: prints its memory figures as JSON."""
    fn = VARIANTS[pair][which]
    arrays = np_load(src) if pair == "save" else None
    before = status("VmRSS")
    tracemalloc.start()
    result = fn(src, dst, arrays)
    traced = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    peak = status("VmHWM")
    del result
    print(json.dumps({"traced": traced, "rss": max(0, peak - before)}))


def memory(pair, which, src, dst):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", pair, str(which), src, dst],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--side", type=int, default=5000, help="each record is side x side float32")
    ap.add_argument("--records", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", default=None, help="folder for the files (default: a temporary one)")
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        pair, which, src, dst = args.child
        child(pair, int(which), src, dst)
        return 0

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        src, dst = os.path.join(tmp, "in.bin"), os.path.join(tmp, "out.bin")
        rng = np.random.default_rng(1)
        arrays = [rng.random((args.side, args.side), np.float32) for _ in range(args.records)]
        np_save(src, arrays)
        size = os.path.getsize(src)

        # Every pair computes the same thing.
        for got, want in [(qn.load(src), np_load(src)), (qn.load(src, mmap=True), np_memmap(src))]:
            assert all(np.array_equal(g, w) and g.shape == w.shape for g, w in zip(got, want))
        qn.save(dst, arrays)
        ours = open(dst, "rb").read()
        np_save(dst, arrays)
        assert ours == open(dst, "rb").read(), "save and the numpy loop wrote different bytes"
        del ours

        times = {(pair, which): [] for pair in VARIANTS for which in (0, 1)}
        for r in range(args.rounds):
            for pair, fns in VARIANTS.items():
                order = (0, 1) if r % 2 == 0 else (1, 0)
                for which in order:
                    t0 = time.perf_counter()
                    result = fns[which](src, dst, arrays)
                    times[pair, which].append(time.perf_counter() - t0)
                    del result
        del arrays
        mem = {key: memory(key[0], key[1], src, dst) for key in times}

    print(f"{platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}, numpy {np.__version__}, "
          f"quvcuda_ndarray {getattr(qn, '__version__', '(no version)')}")
    print(f"file: {args.records} records of {args.side} x {args.side} float32, {size / 1e6:.1f} MB; "
          f"{args.rounds} interleaved rounds, medians; memory as a multiple of the file's size")
    print(f"{'':10} {'ours ms':>9} {'numpy ms':>9} {'ratio':>6}   {'traced':>13} {'peak RSS':>13}")
    for pair in VARIANTS:
        ours, theirs = (statistics.median(times[pair, w]) * 1e3 for w in (0, 1))
        mo, mn = mem[pair, 0], mem[pair, 1]
        print(f"{pair:10} {ours:9.1f} {theirs:9.1f} {ours / theirs:6.2f}   "
              f"{mo['traced'] / size:5.2f} / {mn['traced'] / size:5.2f} {mo['rss'] / size:5.2f} / {mn['rss'] / size:5.2f}")
    print("(memory columns: ours / numpy)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
