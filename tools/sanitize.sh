#!/usr/bin/env bash
# Runs the C++ core tests and the R tests with AddressSanitizer and
# UndefinedBehaviorSanitizer. Everything is built from a snapshot of the
# tree under build/, so sanitized objects never meet the src/*.o of normal
# builds. Ends with one summary line; exits non-zero on any sanitizer
# report or test failure.
#
#   bash tools/sanitize.sh            # C++ tests and the whole R suite
#   VOSKAM_SANITIZE_R_TESTS=routine bash tools/sanitize.sh
#                                     # only tests/testthat/test-routine-*.R
#   VOSKAM_SANITIZE_KEEP_GOING=1 bash tools/sanitize.sh
#                                     # list every undefined-behaviour report
#                                     # instead of stopping at the first
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/setup.sh || exit 1

san_flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
ubsan_halt=1
if [ "${VOSKAM_SANITIZE_KEEP_GOING:-0}" = 1 ]; then
  san_flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fsanitize-recover=undefined"
  ubsan_halt=0
fi
opt_flags="-O1 -g"

snapshot=build/asan-src
cpp_dir=build/asan-cpp
lib_dir=build/asan-lib
makevars=build/asan.Makevars

# Uninstrumented programs (R, sh, cmake's helpers) need the runtimes loaded
# first; gcc's answer is a bare name when the library is missing.
libasan=$(gcc -print-file-name=libasan.so)
libubsan=$(gcc -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
  [ -f "$lib" ] || { echo "sanitize: $lib not found (is g++ installed?)"; exit 1; }
done

failed=()
. tools/snapshot.sh

rm -rf "$snapshot" "$cpp_dir" "$lib_dir" build/asan-*.log
mkdir -p "$snapshot" "$lib_dir"
copy_tree "$root" "$snapshot" sanitize

# Reports go to stderr, which is kept in the logs below and searched at the
# end. (log_path is no help: with both runtimes loaded, UBSan ignores it.)
# A report in a child process (the interrupt test's Rscripts) kills the
# child, which fails its test. R does not free everything at exit, hence
# no leak checking for R; the C++ tests get it (see below).
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:exitcode=23"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=$ubsan_halt:exitcode=24"

echo "== C++ core tests (ASan + UBSan)"
# CMAKE_BUILD_TYPE=None: no -O2/-O3/-DNDEBUG of its own on top of ours.
if cmake -S "$snapshot/tests/cpp" -B "$cpp_dir" -DCMAKE_BUILD_TYPE=None \
     -DVOSKAM_SRC="$root/$snapshot/src" \
     -DCMAKE_CXX_FLAGS="$opt_flags $san_flags" \
     -DCMAKE_EXE_LINKER_FLAGS="$san_flags" >build/asan-cmake.log 2>&1 \
   && cmake --build "$cpp_dir" -j2 >>build/asan-cmake.log 2>&1; then
  # The core tests run without R, so leaks are theirs and are checked.
  # Verbose: reports that did not stop a test must reach the log too.
  if (cd "$cpp_dir" && ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=0/detect_leaks=1}" \
        ctest -j2 -V) >build/asan-ctest.log 2>&1; then
    tail -n 3 build/asan-ctest.log
  else
    tail -n 40 build/asan-ctest.log; failed+=("C++ tests")
  fi
else
  tail -n 40 build/asan-cmake.log; failed+=("C++ test build")
fi
took "C++ build and tests"

echo "== installing the sanitized package into $lib_dir"
instrumented_makevars "$makevars" sanitize "$opt_flags $san_flags"
echo "LDFLAGS = $san_flags" >>"$makevars"
# No test load: loading the sanitized library needs the preloaded runtime,
# and the tests load it anyway.
if R_MAKEVARS_USER="$root/$makevars" MAKEFLAGS=-j2 \
     R CMD INSTALL --no-docs --no-multiarch --no-test-load --library="$lib_dir" \
     "$snapshot" >build/asan-install.log 2>&1; then
  grep -q -- "-fsanitize=address" build/asan-install.log \
    || { echo "sanitize: the sanitizer flags did not reach the compiler"; failed+=("package build"); }
else
  tail -n 40 build/asan-install.log; failed+=("package build")
fi
took "package build"

r_summary="R tests not run"
if [[ ! " ${failed[*]} " =~ " package build " ]]; then
  echo "== R tests (ASan + UBSan)"
  # R_LIBS puts the sanitized library first in .libPaths(), for the child
  # processes too. VOSKAM_SANITIZED lets tests that cannot work under ASan
  # (an address-space limit below ASan's shadow reservation) skip, and the
  # fuzz test run fewer cases with no such limit.
  (cd "$snapshot" && \
   LD_PRELOAD="$libasan $libubsan" R_LIBS="$root/$lib_dir" VOSKAM_SANITIZED=1 \
   Rscript --vanilla -e '
     stopifnot(startsWith(find.package("voskam"), normalizePath(Sys.getenv("R_LIBS"))))
     only_routines <- identical(commandArgs(trailingOnly = TRUE)[1], "routine")
     files <- sub("^test-(.*)[.]R$", "\\1", list.files("tests/testthat", "^test-.*[.]R$"))
     run <- files[!only_routines | startsWith(files, "routine-")]
     res <- testthat::test_dir("tests/testthat", package = "voskam",
                               load_package = "installed",
                               filter = paste0("^(", paste(run, collapse = "|"), ")$"),
                               reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                               stop_on_failure = FALSE)
     df <- as.data.frame(res)
     bad <- df$failed > 0 | df$error
     cat(sprintf("R tests: %d passed, %d failed, %d skipped\n",
                 sum(!bad & !df$skipped), sum(bad), sum(df$skipped & !bad)))
     if (any(df$skipped)) print(df[df$skipped, c("file", "test")], row.names = FALSE)
     quit(status = if (any(bad)) 1 else 0)
   ' "${VOSKAM_SANITIZE_R_TESTS:-all}") 2>&1 | tee build/asan-r-tests.log
  status=${PIPESTATUS[0]}
  r_summary=$(grep -E '^R tests: ' build/asan-r-tests.log | tail -n 1)
  if [ "$status" -ne 0 ]; then
    failed+=("R tests (exit $status)")
    [ -n "$r_summary" ] || r_summary="R tests: the R process died (exit $status)"
  fi
  took "R tests"
fi

# One line per distinct report: what it says and the first frame in the
# package's own sources (the report's own location is often an Armadillo
# header). ctest -j2 -V interleaves the tests' output, each line prefixed
# with its test's number, so reports are followed per prefix.
reports=$(cat build/asan-ctest.log build/asan-r-tests.log 2>/dev/null | awk '
  function flush(k) {
    if (msg[k] != "") print msg[k] " [" (where[k] == "" ? "no frame in src/" : where[k]) "]"
    delete msg[k]; delete where[k]
  }
  { key = match($0, /^[0-9]+: /) ? substr($0, 1, RLENGTH) : "" }
  /runtime error: |ERROR: (Address|Leak)Sanitizer: / {
    flush(key)
    m = substr($0, match($0, /[^ ]+:[0-9]+:[0-9]+: runtime error: |ERROR: (Address|Leak)Sanitizer: /))
    sub(/ on (unknown )?address .*/, "", m)
    msg[key] = m; where[key] = ""; next
  }
  msg[key] != "" && where[key] == "" && match($0, /asan-src\/src\/[^ ]+:[0-9]+/) {
    where[key] = substr($0, RSTART + 9, RLENGTH - 9)
  }
  END { for (k in msg) flush(k) }' | sort | uniq -c)
if [ -n "$reports" ]; then
  echo "== sanitizer reports (details in build/asan-ctest.log, build/asan-r-tests.log)"
  echo "$reports"
  failed+=("$(echo "$reports" | wc -l) distinct sanitizer report(s)")
fi

elapsed=$(( $(date +%s) - started ))
if [ ${#failed[@]} -eq 0 ]; then
  echo "sanitize: clean: C++ tests and ${r_summary#R tests: } with ASan+UBSan (${elapsed}s)"
else
  printf -v list '%s; ' "${failed[@]}"
  echo "sanitize: FAILED: ${list%; } (${r_summary#R tests: }; ${elapsed}s)"
  exit 1
fi
