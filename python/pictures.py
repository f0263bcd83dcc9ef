#!/usr/bin/env python3
"""Pictures of quvcuda's random numbers and hashes, from the library itself.

Runs tools/quvcu_pictures (a C++ program built with the library), which fills device
buffers with dbuff_rand_dpr32 / dbuff_rand_dpr32n / dbuff_rand_dpr64, draws consecutive
values of each generator and evaluates fhash3d_su on a grid, and writes them as one array
file; reads that file with quvcuda_ndarray and draws into OUT:

  random_histograms.png       fills against the exact densities, chi-square in the titles
  random_autocorrelation.png  autocorrelation of consecutive values, lags 1 .. 32
  hash_image.png              fhash3d_su(x, y, 0) on the integer grid, and its histogram

With --check it exits 1 when a fill's chi-square figure lies beyond its bound (a
goodness-of-fit p-value below 1e-6) or an autocorrelation beyond 6 / sqrt(M), M the number of
values before the sequence repeats (at most N), so a broken generator fails. The hash's
chi-square is drawn but not checked.

  python3 python/pictures.py --tool build/host/tools/quvcu_pictures --out docs --check
"""

import argparse
import math
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

try:
    import quvcuda_ndarray as qn
except ImportError:  # run from a checkout without installing the package
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "quvcuda_ndarray" / "src"))
    import quvcuda_ndarray as qn

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

P_MIN = 1e-6
LAGS = 32


def chi2_upper_p(x, dof):
    """P(chi2 >= x) for dof degrees of freedom (Wilson-Hilferty: 3 digits or so, ample)."""
    z = ((x / dof) ** (1 / 3) - (1 - 2 / (9 * dof))) / math.sqrt(2 / (9 * dof))
    return 0.5 * math.erfc(z / math.sqrt(2))


def chi2(observed, expected):
    return float(np.sum((observed - expected) ** 2 / expected)), len(observed) - 1


def uniform_fit(u, bins=100):
    observed, _ = np.histogram(u, bins=bins, range=(0.0, 1.0))
    return chi2(observed, np.full(bins, len(u) / bins))


def normal_fit(g, bins=80, lim=4.0):
    edges = np.concatenate(([-np.inf], np.linspace(-lim, lim, bins + 1), [np.inf]))
    observed, _ = np.histogram(g, bins=edges)
    cdf = np.array([0.5 * math.erfc(-e / math.sqrt(2)) for e in edges])
    return chi2(observed, len(g) * np.diff(cdf))


def autocorrelation(x, lags=LAGS):
    x = np.asarray(x, np.float64) - np.mean(x)
    den = float(np.dot(x, x))
    return np.array([float(np.dot(x[:-h], x[h:])) / den for h in range(1, lags + 1)])


def period(x, probe=64):
    """The smallest lag after which x repeats itself (len(x) if it does not)."""
    head = x[:probe]
    for lag in np.flatnonzero(x[1:] == x[0]) + 1:
        if lag + probe <= len(x) and np.array_equal(x[lag : lag + probe], head):
            if np.array_equal(x[lag:], x[: len(x) - lag]):
                return int(lag)
    return len(x)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="the quvcu_pictures program")
    ap.add_argument("--out", default="docs", help="folder for the PNG files")
    ap.add_argument("-n", type=int, default=1000000, help="values per sample")
    ap.add_argument("--grid", type=int, default=512, help="side of the hash's grid of integer points")
    ap.add_argument("--check", action="store_true", help="exit 1 when a figure lies beyond its bound")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "samples.bin")
        subprocess.run([args.tool, path, str(args.n), str(args.grid)], check=True)
        records = qn.load(path)
    if len(records) != 7:
        sys.exit(f"expected 7 records from {args.tool}, got {len(records)}")
    fill32, fill32n, fill64, seq32, seq32n, seq64, lattice = records
    n = len(fill32)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    failures = []

    def judge(name, stat, dof, gate=True):
        p = chi2_upper_p(stat, dof)
        print(f"{name}: chi-square {stat:.1f} with {dof} degrees of freedom, p = {p:.3g}"
              + ("" if gate else " (shown, not checked)"))
        if gate and p < P_MIN:
            failures.append(f"{name}: chi-square {stat:.1f} (p = {p:.2g} < {P_MIN:g})")
        return p

    # Histograms against the exact densities.
    fig, axes = plt.subplots(1, 2, figsize=(10, 3.8))
    stat, dof = uniform_fit(fill32)
    p = judge("dbuff_rand_dpr32", stat, dof)
    ax = axes[0]
    ax.hist(fill32, bins=100, range=(0, 1), density=True, color="#4c72b0", alpha=0.8, label="dbuff_rand_dpr32")
    ax.plot([0, 1], [1, 1], color="k", lw=1.5, label="uniform density")
    ax.set_ylim(0, 1.25)
    ax.set_title(f"uniform fill, N = {n:,}\n$\\chi^2$ = {stat:.1f} ({dof} dof, p = {p:.2f})", fontsize=10)
    ax.legend(loc="lower center", fontsize=8)
    stat, dof = normal_fit(fill32n)
    p = judge("dbuff_rand_dpr32n", stat, dof)
    ax = axes[1]
    xs = np.linspace(-4.5, 4.5, 400)
    ax.hist(fill32n, bins=90, range=(-4.5, 4.5), density=True, color="#55a868", alpha=0.8, label="dbuff_rand_dpr32n")
    ax.plot(xs, np.exp(-xs**2 / 2) / math.sqrt(2 * math.pi), color="k", lw=1.5, label="standard normal density")
    ax.set_title(f"normal fill, N = {n:,}\n$\\chi^2$ = {stat:.1f} ({dof} dof, p = {p:.2f})", fontsize=10)
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "random_histograms.png", dpi=90)
    plt.close(fig)

    # Autocorrelation of consecutive values: of one generator's chain, and of neighbouring
    # elements of a filled buffer (neighbours come from different device threads).
    panels = [
        ("consecutive values of one seed's chain", [
            ("dpr32_randf", seq32), ("dpr32_randnf", seq32n), ("dpr64_randf", seq64)]),
        ("neighbouring elements of a filled buffer", [
            ("dbuff_rand_dpr32", fill32), ("dbuff_rand_dpr32n", fill32n), ("dbuff_rand_dpr64", fill64)]),
    ]
    band = 1.96 / math.sqrt(n)
    lags = np.arange(1, LAGS + 1)
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), sharey=True)
    top = 4 * band
    for ax, (title, series) in zip(axes, panels):
        for name, x in series:
            r = autocorrelation(x)
            m = period(x)
            bound = 6 / math.sqrt(m)
            worst = int(np.argmax(np.abs(r)))
            label = name if m == len(x) else f"{name} (repeats after {m:,})"
            print(f"{name}, {title}: lag 1 {r[0]:+.2e}, largest |r| {abs(r[worst]):.2e} at lag {worst + 1}"
                  + ("" if m == len(x) else f"; the sequence repeats after {m} values"))
            if abs(r[worst]) > bound:
                failures.append(f"{name}: autocorrelation {r[worst]:+.3g} at lag {worst + 1} (bound {bound:.3g})")
            ax.plot(lags, r, "o-", ms=3, lw=0.8, label=label)
            top = max(top, 1.15 * float(np.abs(r).max()))
        ax.axhspan(-band, band, color="0.88", label=f"95% band, {n:,} independent values")
        ax.axhline(0, color="k", lw=0.6)
        ax.set_xlabel("lag")
        ax.set_title(title, fontsize=10)
        ax.legend(fontsize=7, loc="lower left")
    axes[0].set_ylabel("autocorrelation")
    axes[0].set_ylim(-top * 1.6, top)
    fig.suptitle(f"Autocorrelation, N = {n:,} values each", fontsize=11)
    fig.tight_layout()
    fig.savefig(out / "random_autocorrelation.png", dpi=90)
    plt.close(fig)

    # The hash on the integer grid (a corner of it drawn), and the histogram of all its values.
    side = lattice.shape[0]
    corner = min(side, 128)
    fig, axes = plt.subplots(1, 2, figsize=(9.5, 4.0), gridspec_kw={"width_ratios": [1, 1.25]})
    im = axes[0].imshow(lattice[:corner, :corner], cmap="gray", interpolation="nearest", vmin=0, vmax=1)
    axes[0].set_xlabel("x")
    axes[0].set_ylabel("y")
    axes[0].set_title(f"fhash3d_su(x, y, 0), integers 0 .. {corner - 1}", fontsize=10)
    fig.colorbar(im, ax=axes[0], fraction=0.046)
    values = lattice.reshape(-1)
    stat, dof = uniform_fit(values, bins=50)
    # Not a check: the hash is a fixed formula, and on integer points its values are visibly
    # not uniform; the picture shows how far.
    p = judge("fhash3d_su", stat, dof, gate=False)
    axes[1].hist(values, bins=50, range=(0, 1), density=True, color="0.5", label=f"{values.size:,} grid points")
    axes[1].plot([0, 1], [1, 1], color="k", lw=1.5, label="uniform density")
    axes[1].set_ylim(0, 1.3)
    axes[1].legend(loc="lower center", fontsize=8)
    axes[1].set_title(f"its values on {side} x {side} integer points\n$\\chi^2$ = {stat:.1f} ({dof} dof, p = {p:.2f})",
                      fontsize=10)
    fig.tight_layout()
    fig.savefig(out / "hash_image.png", dpi=80)
    plt.close(fig)
    print(f"pictures written to {out}/")

    if args.check and failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
