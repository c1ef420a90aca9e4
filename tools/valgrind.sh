#!/usr/bin/env bash
# Runs the R tests of the native routines (tests/testthat/test-routine-*.R,
# except those that spawn child R processes) under valgrind's memcheck, with
# the package built from a snapshot of the tree under build/ (-O1 -g, so
# reports carry line numbers). Fails on a test failure or on any error of
# memcheck that involves the package's own code; prints one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/setup.sh --valgrind || exit 1

snapshot=build/valgrind-src
lib_dir=build/valgrind-lib
makevars=build/valgrind.Makevars
vg_log=build/valgrind.log
out_log=build/valgrind-r-tests.log

. tools/snapshot.sh
rm -rf "$snapshot" "$lib_dir" build/valgrind*.log
mkdir -p "$snapshot" "$lib_dir"
copy_tree "$root" "$snapshot" valgrind

echo "== installing the package into $lib_dir"
instrumented_makevars "$makevars" valgrind "-O1 -g -fno-omit-frame-pointer"
if ! R_MAKEVARS_USER="$root/$makevars" MAKEFLAGS=-j2 \
     R CMD INSTALL --no-docs --no-multiarch --library="$lib_dir" "$snapshot" \
     >build/valgrind-install.log 2>&1; then
  tail -n 40 build/valgrind-install.log
  echo "valgrind: FAILED: package build"
  exit 1
fi
took "package build"

# The routine tests that stay in one process: the interrupt and fuzz tests
# start child R processes, which valgrind would not follow anyway.
files=$(cd "$snapshot/tests/testthat" && ls test-routine-*.R | grep -vE 'interrupt|fuzz')
echo "== R tests under valgrind: $(echo $files)"
# Full paths in the stacks, so that frames of the package are recognisable
# by their source file whether or not debug information names the object.
vg_opts="--tool=memcheck --leak-check=full --errors-for-leak-kinds=definite
  --error-exitcode=42 --track-origins=yes --num-callers=40
  --fullpath-after= --log-file=$root/$vg_log"
(cd "$snapshot" && R_LIBS="$root/$lib_dir" \
 R -d "valgrind $(echo $vg_opts)" --vanilla --slave -f /dev/stdin --args $files <<'EOF'
stopifnot(startsWith(find.package("voskam"), normalizePath(Sys.getenv("R_LIBS"))))
files <- commandArgs(trailingOnly = TRUE)
bad <- 0; ok <- 0; skipped <- 0
for (f in files) {
  res <- as.data.frame(testthat::test_file(file.path("tests/testthat", f), package = "voskam",
                                           load_package = "installed",
                                           reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                                           stop_on_failure = FALSE))
  fail <- res$failed > 0 | res$error
  bad <- bad + sum(fail); ok <- ok + sum(!fail & !res$skipped); skipped <- skipped + sum(res$skipped & !fail)
}
cat(sprintf("R tests: %d passed, %d failed, %d skipped\n", ok, bad, skipped))
EOF
) >"$out_log" 2>&1
status=$?
took "R tests under valgrind"
grep -aE '^(R tests: |══ (Failed|Skipped)|── (Failure|Error|Skip))' "$out_log" || true
r_summary=$(grep -aE '^R tests: ' "$out_log" | tail -n 1)

# The filter. Memcheck's own verdict (--error-exitcode) covers all of R, and
# R is not ours to fix: R does not free everything at exit, and optimised
# BLAS/LAPACK builds (OpenBLAS) read whole vector words past the ends of
# buffers. So an error record counts only if (1) it is an invalid read or write,
# a use of an uninitialised value, an invalid or mismatched free, an
# overlapping copy, or a definite leak, and (2) some frame of its stacks,
# including the stack that allocated the block or created the
# uninitialised value, is code of the package: a source file of the
# snapshot's src/ or the object voskam.so. Code of R, of the BLAS and of
# the C library that merely sits below a package frame is thus still
# blamed on the package, which is what a bad argument passed to them looks
# like.
findings=$(awk -v src="$root/$snapshot/src/" '
  function flush() {
    if (head != "" && ours) print "---- " head body
    head = ""; body = ""; ours = 0
  }
  { sub(/^==[0-9]+== ?/, "") }
  /^$/ { flush(); next }
  head == "" {
    if ($0 ~ /^(Invalid (read|write|free)|Mismatched free|Conditional jump or move depends on uninitialised|Use of uninitialised value|Syscall param .* uninitialised|Source and destination overlap|.* are definitely lost in loss record)/)
      head = $0
    next
  }
  {
    mine = index($0, src) || index($0, "voskam.so")
    if (mine) ours = 1
    # Printed: the faulting frame, the notes and the frames of the package.
    if (mine || $0 !~ /^ +by 0x/) body = body "\n" $0
  }
  END { flush() }' "$vg_log")
elapsed=$(( $(date +%s) - started ))

if [ -n "$findings" ]; then
  echo "== memcheck errors in the package's code (full log: $vg_log)"
  echo "$findings" | sed "s|$root/$snapshot/||g" | cut -c1-220 | head -n 200
fi
n_findings=$(echo "$findings" | grep -c '^---- ' || true)
vg_summary=$(grep -a "ERROR SUMMARY" "$vg_log" | tail -n 1 | sed 's/^==[0-9]*== //')
if [ -z "$r_summary" ] || [ "$n_findings" -gt 0 ] \
   || ! echo "$r_summary" | grep -q ' 0 failed'; then
  [ -n "$r_summary" ] || { tail -n 30 "$out_log"; r_summary="R tests: R ended early (exit $status)"; }
  echo "valgrind: FAILED: $n_findings memcheck error(s) in the package; ${r_summary#R tests: } (all of R: $vg_summary; ${elapsed}s)"
  exit 1
fi
echo "valgrind: clean: no memcheck error in the package; ${r_summary#R tests: } (all of R: $vg_summary; ${elapsed}s)"
