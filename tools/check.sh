#!/usr/bin/env bash
# R CMD build and R CMD check --no-manual on the tarball; fails on any ERROR
# or WARNING. Extra arguments go to R CMD check.
set -uo pipefail
# The check parses the sources as UTF-8; C.UTF-8 is on every Debian.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
mkdir -p build/check && cd build/check || exit 1
rm -rf voskam_*.tar.gz voskam.Rcheck
R CMD build ../.. >build.log 2>&1 || { cat build.log; exit 1; }
_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual "$@" voskam_*.tar.gz >check.log 2>&1
status=$?
grep -E "^\* checking|WARNING|ERROR|NOTE" check.log | grep -E "WARNING|ERROR|NOTE" -A4 || true
tail -n 3 check.log
[ $status -eq 0 ] && ! grep -qE "^Status: .*(WARNING|ERROR)" check.log
