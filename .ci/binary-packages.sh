#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the binary packages of build/host: `cpack -G DEB` and `cpack -G TGZ` make them; the
# .deb's dependencies resolve (apt-get --simulate, as root) and it unpacks (dpkg -x) into a
# scratch root, the .tar.gz into a prefix; against each, the consumer project builds with
# find_package and runs, and the Makefile user builds and runs with pkg-config.
. "$(dirname "$0")/lib.sh"

ensure_built host
rm -f build/host/quvcuda*.deb build/host/quvcuda*.tar.gz
(cd build/host && cpack -G DEB && cpack -G TGZ) >build/cpack.log 2>&1 || { cat build/cpack.log; fail "cpack"; }
deb=$(ls build/host/quvcuda_*.deb)
tgz=$(ls build/host/quvcuda-*.tar.gz)
dpkg-deb -f "$deb" Package Version Depends
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get install --simulate -qq "./$deb" >build/deb-simulate.log 2>&1 || { cat build/deb-simulate.log; fail "the .deb's dependencies do not resolve"; }
  pass "the .deb's dependencies resolve (apt-get --simulate)"
fi

rm -rf build/deb-root && dpkg -x "$deb" build/deb-root
consumer g++ build/deb-root/usr deb
pkgconfig_consumer "$root/build/deb-root/usr/lib/pkgconfig" deb
pass "the .deb: find_package and pkg-config users"

rm -rf build/tgz-root && mkdir -p build/tgz-root && tar -xzf "$tgz" -C build/tgz-root --strip-components=1
consumer g++ build/tgz-root tgz
pkgconfig_consumer "$root/build/tgz-root/lib/pkgconfig" tgz
pass "the .tar.gz: find_package and pkg-config users"
echo "binary-packages OK"
