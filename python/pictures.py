#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Pictures of quvcuda's random numbers and hashes, from the library itself.

Runs tools/quvcu_pictures (a C++ program built with the library), which fills device
buffers with dbuff_rand_dpr32 / dbuff_rand_dpr32n / dbuff_rand_dpr64, draws consecutive
values of each generator and evaluates fhash3d_su on a grid, and writes them as one array
file; reads that file with quvcuda_ndarray and draws into OUT (150 dpi):

  random_histograms.png       the uniform fill's histogram and each bin's relative deviation
                              from its expected count, against the band chance leaves; the
                              normal fill against the exact density, linear and on a log
                              scale for the tails; chi-square figures in the titles
  random_autocorrelation.png  autocorrelation of consecutive values, lags 1 .. 32
  hash_image.png              fhash3d_su(x, y, 0) on the integer grid, and its histogram

With --check it exits 1 when a fill's chi-square figure lies beyond its bound (a
goodness-of-fit p-value below 1e-6) or an autocorrelation beyond 6 / sqrt(M), M the number of
values before the sequence repeats (at most N), so a broken generator fails. The hash's
chi-square is drawn but not checked. p-values come from the logarithm of the chi-square
survival function (scipy's where it is installed and finite, else a series or continued
fraction evaluated here), so a p-value too small for a double is shown as "p < 1e-300", not 0.

Needs numpy and matplotlib (pip install "./python/quvcuda_ndarray[pictures]"):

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
DPI = 150
LAGS = 32


def chi2_log_sf(x, dof):
    """log P(chi2 >= x) for dof degrees of freedom: the log of the regularized upper
    incomplete gamma function Q(dof / 2, x / 2), finite however small Q is. scipy's logsf
    when scipy is installed and gives a finite figure (it gives -inf when Q underflows,
    for the hash's 4,650 on 49 degrees of freedom say); else a series or continued fraction
    evaluated here, within 1e-12 of scipy's where scipy's is finite."""
    try:
        from scipy.stats import chi2 as scipy_chi2
    except ImportError:
        scipy_chi2 = None
    if scipy_chi2 is not None:
        log_p = float(scipy_chi2.logsf(x, dof))
        if math.isfinite(log_p):
            return log_p
    a, y = dof / 2.0, x / 2.0
    if y <= 0:
        return 0.0
    log_front = -y + a * math.log(y) - math.lgamma(a)
    if y < a + 1:  # the lower function P by its series; Q = 1 - P is not small here
        term = total = 1.0 / a
        k = a
        while abs(term) > abs(total) * 1e-17:
            k += 1
            term *= y / k
            total += term
        return math.log1p(-math.exp(log_front + math.log(total)))
    # Q by its continued fraction (modified Lentz).
    tiny = 1e-300
    b = y + 1 - a
    c, d = 1 / tiny, 1 / b
    h = d
    for i in range(1, 10000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        h *= d * c
        if abs(d * c - 1) < 1e-16:
            break
    return log_front + math.log(h)


def p_text(log_p):
    """A p-value for a title: two digits, and "p < 1e-300" when a double cannot hold it."""
    if log_p < math.log(1e-300):
        return "p < 1e-300"
    p = math.exp(log_p)
    return f"p = {p:.2f}" if p >= 0.01 else f"p = {p:.2g}"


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
    # Products summed by numpy's pairwise sum rather than np.dot: a threaded BLAS dot spins
    # its threads for each of these short calls, seconds in all on a busy machine.
    x = np.asarray(x, np.float64) - np.mean(x)
    den = float(np.sum(x * x))
    return np.array([float(np.sum(x[:-h] * x[h:])) / den for h in range(1, lags + 1)])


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
        log_p = chi2_log_sf(stat, dof)
        print(f"{name}: chi-square {stat:.1f} with {dof} degrees of freedom, {p_text(log_p)}"
              f" (log10 p = {log_p / math.log(10):.4g})" + ("" if gate else " (shown, not checked)"))
        if gate and log_p < math.log(P_MIN):
            failures.append(f"{name}: chi-square {stat:.1f} ({p_text(log_p)} < {P_MIN:g})")
        return p_text(log_p)

    # The fills against their exact densities: the uniform one as a histogram and as each
    # bin's relative deviation from its expected count (a few percent cannot be seen on a
    # density axis); the normal one linear, and on a log scale where its tails are.
    fig, axes = plt.subplots(2, 2, figsize=(11, 8))
    bins = 100
    stat, dof = uniform_fit(fill32, bins)
    p = judge("dbuff_rand_dpr32", stat, dof)
    ax = axes[0, 0]
    ax.hist(fill32, bins=bins, range=(0, 1), density=True, color="#4c72b0", alpha=0.8, label="dbuff_rand_dpr32")
    ax.plot([0, 1], [1, 1], color="k", lw=1.5, label="uniform density")
    ax.set_ylim(0, 1.25)
    ax.set_xlabel("value")
    ax.set_ylabel("density")
    ax.set_title(f"uniform fill, N = {n:,}\n$\\chi^2$ = {stat:.1f} ({dof} dof, {p})", fontsize=10)
    ax.legend(loc="lower center", fontsize=8)
    ax = axes[1, 0]
    observed, edges = np.histogram(fill32, bins=bins, range=(0.0, 1.0))
    expected = n / bins
    sigma = math.sqrt((1 - 1 / bins) / expected)  # of a bin's relative deviation (binomial)
    centers = 0.5 * (edges[:-1] + edges[1:])
    ax.axhspan(-196 * sigma, 196 * sigma, color="0.85", label="95% band of independent uniform values")
    ax.axhline(0, color="k", lw=0.6)
    for k in (-3, 3):
        ax.axhline(100 * k * sigma, color="0.5", lw=0.8, ls="--", label="3 standard deviations" if k > 0 else None)
    ax.bar(centers, 100 * (observed / expected - 1), width=1 / bins * 0.8, color="#4c72b0")
    ax.set_xlim(0, 1)
    ax.set_ylim(-500 * sigma, 500 * sigma)
    ax.set_xlabel(f"value (bins of {1 / bins:g})")
    ax.set_ylabel("count / expected count - 1 (%)")
    ax.set_title(f"each bin against its expected count {expected:,.0f}", fontsize=10)
    ax.legend(loc="lower center", fontsize=8, ncol=2)

    stat, dof = normal_fit(fill32n)
    p = judge("dbuff_rand_dpr32n", stat, dof)
    ax = axes[0, 1]
    xs = np.linspace(-4.5, 4.5, 400)
    ax.hist(fill32n, bins=90, range=(-4.5, 4.5), density=True, color="#55a868", alpha=0.8, label="dbuff_rand_dpr32n")
    ax.plot(xs, np.exp(-xs**2 / 2) / math.sqrt(2 * math.pi), color="k", lw=1.5, label="standard normal density")
    ax.set_xlabel("value")
    ax.set_ylabel("density")
    ax.set_title(f"normal fill, N = {n:,}\n$\\chi^2$ = {stat:.1f} ({dof} dof, {p})", fontsize=10)
    ax.legend(loc="upper right", fontsize=8)
    ax = axes[1, 1]
    width, lim = 0.25, 6.0
    edges = np.arange(-lim, lim + width / 2, width)
    observed, _ = np.histogram(fill32n, bins=edges)
    cdf = np.array([0.5 * math.erfc(-e / math.sqrt(2)) for e in edges])
    exact = np.diff(cdf) / width
    centers = 0.5 * (edges[:-1] + edges[1:])
    seen = observed > 0
    # Where a bin expects mu values, chance leaves its count within mu +- 1.96 sqrt(mu) (95%).
    mu = n * width * exact
    ax.fill_between(edges, np.append(np.maximum(mu - 1.96 * np.sqrt(mu), 0), 0) / (n * width),
                    np.append(mu + 1.96 * np.sqrt(mu), 0) / (n * width), step="post", color="0.85",
                    label="95% band of independent normal values")
    xs = np.linspace(-lim, lim, 600)
    ax.plot(xs, np.exp(-xs**2 / 2) / math.sqrt(2 * math.pi), color="k", lw=1.2, label="standard normal density")
    ax.plot(centers[seen], observed[seen] / (n * width), "o", ms=3.5, color="#55a868",
            label=f"dbuff_rand_dpr32n, bins of {width:g}")
    largest = float(np.max(np.abs(fill32n)))
    ax.set_yscale("log")
    ax.set_ylim(0.3 / (n * width), 1.0)
    ax.set_xlim(-lim, lim)
    ax.set_xlabel("value")
    ax.set_ylabel("density (log scale)")
    ax.set_title(f"the same on a log scale: the tails (largest |value| {largest:.2f})", fontsize=10)
    ax.legend(loc="lower center", fontsize=7.5)
    fig.tight_layout()
    fig.savefig(out / "random_histograms.png", dpi=DPI)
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
    fig.savefig(out / "random_autocorrelation.png", dpi=DPI)
    plt.close(fig)

    # The hash on the integer grid (a corner of it drawn), and the histogram of all its values.
    side = lattice.shape[0]
    corner = min(side, 128)
    fig, axes = plt.subplots(1, 2, figsize=(9.5, 4.0), gridspec_kw={"width_ratios": [1, 1.25]})
    im = axes[0].imshow(lattice[:corner, :corner], cmap="gray", interpolation="nearest", vmin=0, vmax=1)
    axes[0].set_xlabel("x")
    axes[0].set_ylabel("y")
    axes[0].set_title(f"fhash3d_su(x, y, 0), integers 0 .. {corner - 1}", fontsize=10)
    bar = fig.colorbar(im, ax=axes[0], fraction=0.046)
    bar.set_label("fhash3d_su(x, y, 0)")
    values = lattice.reshape(-1)
    bins = 50
    stat, dof = uniform_fit(values, bins=bins)
    # Not a check: the hash is a fixed formula, and on integer points its values are visibly
    # not uniform; the picture shows how far.
    p = judge("fhash3d_su", stat, dof, gate=False)
    ax = axes[1]
    heights, _, _ = ax.hist(values, bins=bins, range=(0, 1), density=True, color="0.5",
                            label=f"{values.size:,} grid points")
    spread = 1.96 * math.sqrt((1 - 1 / bins) / (values.size / bins))
    ax.axhspan(1 - spread, 1 + spread, color="#dd8452", alpha=0.35, label="95% band of uniform values")
    ax.plot([0, 1], [1, 1], color="k", lw=1.5, label="uniform density")
    ax.set_ylim(0, 1.12 * max(float(np.max(heights)), 1 + spread))
    ax.set_xlim(0, 1)
    ax.set_xlabel(f"fhash3d_su(x, y, 0) (bins of {1 / bins:g})")
    ax.set_ylabel("density")
    ax.legend(loc="lower center", fontsize=8)
    ax.set_title(f"its values on {side} x {side} integer points\n$\\chi^2$ = {stat:.1f} ({dof} dof, {p})",
                 fontsize=10)
    fig.tight_layout()
    fig.savefig(out / "hash_image.png", dpi=DPI)
    plt.close(fig)
    print(f"pictures written to {out}/")

    if args.check and failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
