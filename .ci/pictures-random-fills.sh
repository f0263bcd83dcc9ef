#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the pictures of the random fills and hashes: python/pictures.py regenerates them
# from build/host/tools/quvcu_pictures (built here when missing) into build/pictures with
# --check, which fails when a chi-square figure or an autocorrelation is outside its bound;
# each picture is written and the committed copy in docs/ exists.
. "$(dirname "$0")/lib.sh"

ensure_built host
"$ci_venv/bin/python" python/pictures.py --tool build/host/tools/quvcu_pictures --out build/pictures --check
for png in random_histograms random_autocorrelation hash_image; do
  [ -s "build/pictures/$png.png" ] && [ -s "docs/$png.png" ] || fail "$png.png missing"
done
pass "pictures regenerated, chi-square and autocorrelation within their bounds"
echo "pictures-random-fills OK"
