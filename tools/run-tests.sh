#!/usr/bin/env bash
# Builds and runs every test: the C++ core tests (without R), the R tests of
# the installed package, R CMD check, and both test suites again under the
# sanitizers (tools/sanitize.sh). Ends with one line
# "N passed, N failed" and exits non-zero on any failure.
set -uo pipefail
export LANG=C.UTF-8 LC_ALL=C.UTF-8
mkdir -p "$(dirname "$0")/../build"
cd "$(dirname "$0")/.."

passed=0
failed=0
record() {  # record <passed> <failed> <label>
  passed=$((passed + $1)); failed=$((failed + $2))
  echo "== $3: $1 passed, $2 failed"
}

echo "== installing the package"
if R CMD INSTALL --preclean --no-docs --no-multiarch . >build.log 2>&1; then
  record 1 0 "package build"
else
  cat build.log; record 0 1 "package build"
fi

echo "== C++ core tests"
if cmake -S tests/cpp -B build/cpp -DCMAKE_BUILD_TYPE=Release >build/cmake.log 2>&1 \
   && cmake --build build/cpp -j2 >>build/cmake.log 2>&1; then
  out=$(cd build/cpp && ctest --output-on-failure 2>&1); echo "$out" | tail -n 25
  total=$(echo "$out" | sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p')
  bad=$(echo "$out" | sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p')
  if [ -n "$total" ]; then record $((total - bad)) "$bad" "C++ tests"; else record 0 1 "C++ tests"; fi
else
  cat build/cmake.log; record 0 1 "C++ test build"
fi

echo "== R tests"
Rscript tools/run-r-tests.R | tee build/r-tests.log
line=$(grep -E '^R tests: [0-9]+ passed, [0-9]+ failed' build/r-tests.log | tail -n 1)
if [ -n "$line" ]; then
  p=$(echo "$line" | sed -E 's/R tests: ([0-9]+) passed.*/\1/')
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed/\1/')
  record "$p" "$f" "R tests"
else
  record 0 1 "R tests (runner failed)"
fi

echo "== generated documentation"
if bash tools/docs.sh --check; then record 1 0 "docs current"; else record 0 1 "docs current"; fi

echo "== R CMD check"
if bash tools/check.sh --no-tests; then record 1 0 "R CMD check"; else record 0 1 "R CMD check"; fi

echo "== C++ and R tests under AddressSanitizer and UndefinedBehaviorSanitizer"
if bash tools/sanitize.sh >build/sanitize.log 2>&1; then
  tail -n 1 build/sanitize.log; record 1 0 "sanitizer run"
else
  tail -n 60 build/sanitize.log; record 0 1 "sanitizer run"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
