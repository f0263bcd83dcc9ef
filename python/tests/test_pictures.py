# SPDX-License-Identifier: Apache-2.0
"""python/pictures.py: its chi-square p-values against closed forms, and its --check gate
against samples of generators broken on purpose (a stand-in for tools/quvcu_pictures)."""

import math
import pathlib
import sys

import numpy as np
import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import pictures  # noqa: E402


@pytest.fixture(params=["own", "scipy"])
def log_sf(request, monkeypatch):
    """chi2_log_sf as evaluated here (scipy hidden), and with scipy where it is installed."""
    if request.param == "own":
        monkeypatch.setitem(sys.modules, "scipy.stats", None)
    else:
        pytest.importorskip("scipy.stats")
    return pictures.chi2_log_sf


def exact_log_sf(x, dof):
    """log P(chi2 >= x): for even dof, exp(-y) sum_{j<k} y^j / j! with y = x / 2, k = dof / 2,
    summed in log space; for dof = 1, erfc(sqrt(y))."""
    y = x / 2
    if dof == 1:
        return math.log(math.erfc(math.sqrt(y)))
    terms = [j * math.log(y) - math.lgamma(j + 1) for j in range(dof // 2)] if y > 0 else [0.0]
    top = max(terms)
    return -y + top + math.log(sum(math.exp(t - top) for t in terms))


@pytest.mark.parametrize("dof", [1, 2, 4, 10, 50, 100])
def test_chi2_log_sf_against_closed_forms(log_sf, dof):
    for x in [0.0, 1e-3, 0.5, dof / 2, dof - 1, dof, dof + 1, 1.5 * dof, 3 * dof + 20, 700, 4651.5, 1e5]:
        if dof == 1 and x > 1400:  # erfc underflows: no closed form in doubles
            continue
        want = exact_log_sf(x, dof)
        assert log_sf(x, dof) == pytest.approx(want, rel=1e-10, abs=1e-12), (x, dof)


def test_p_values_are_never_printed_as_zero():
    assert pictures.p_text(math.log(0.8312)) == "p = 0.83"
    assert pictures.p_text(math.log(3.14e-9)) == "p = 3.1e-09"
    assert pictures.p_text(-2196.76) == "p < 1e-300"
    assert pictures.p_text(float("-inf")) == "p < 1e-300"


TOOL = """#!{python}
# Writes the seven records of quvcu_pictures, with one of them broken on purpose.
import sys
sys.path.insert(0, {src!r})
import numpy as np
import quvcuda_ndarray as qn
out, n, grid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(4)
u = lambda: rng.random(n, dtype=np.float32)
g = lambda: rng.standard_normal(n, dtype=np.float32)
fill32, fill32n, fill64, seq32, seq32n, seq64 = u(), g(), u(), u(), g(), u()
broken = {broken!r}
if broken == "uniform":      # never above 0.9
    fill32 = (fill32 * np.float32(0.9)).astype(np.float32)
if broken == "normal":       # too narrow
    fill32n = (fill32n * np.float32(0.95)).astype(np.float32)
if broken == "correlated":   # every value twice in a row
    seq32 = np.repeat(seq32[: n // 2 + 1], 2)[:n]
if broken == "neighbours":   # each element the mean of two neighbours of a sound buffer
    fill64 = ((fill64 + np.roll(fill64, 1)) / 2).astype(np.float32)
qn.save(out, [fill32, fill32n, fill64, seq32, seq32n, seq64, rng.random((grid, grid), dtype=np.float32)])
"""


@pytest.mark.parametrize("broken, failure", [
    (None, None),
    ("uniform", "dbuff_rand_dpr32: chi-square"),
    ("normal", "dbuff_rand_dpr32n: chi-square"),
    ("correlated", "dpr32_randf: autocorrelation"),
    ("neighbours", "dbuff_rand_dpr64: autocorrelation"),
])
def test_check_fails_a_broken_generator_and_passes_a_sound_one(tmp_path, monkeypatch, capsys, broken, failure):
    tool = tmp_path / "tool.py"
    tool.write_text(TOOL.format(python=sys.executable, src=str(HERE.parent / "quvcuda_ndarray" / "src"),
                                broken=broken))
    tool.chmod(0o755)
    out = tmp_path / "pictures"
    monkeypatch.setattr(sys, "argv", ["pictures.py", "--tool", str(tool), "--out", str(out), "--check",
                                      "-n", "40000", "--grid", "32"])
    status = pictures.main()
    printed = capsys.readouterr().out
    assert sorted(p.name for p in out.iterdir()) == ["hash_image.png", "random_autocorrelation.png",
                                                     "random_histograms.png"]
    if failure is None:
        assert status == 0 and "FAILED" not in printed, printed
    else:
        assert status == 1, printed
        failed = printed.split("FAILED:")[1].strip().splitlines()
        assert len(failed) == 1 and failed[0].strip().startswith(failure), printed
