# Runs the testthat suite against the installed package and prints
# "R tests: N passed, N failed", counting test blocks.
#
#   Rscript tools/run-r-tests.R            every R test
#   Rscript tools/run-r-tests.R --no-fuzz  all but the fuzz test (make test-r)
#   Rscript tools/run-r-tests.R --fuzz     the fuzz test alone (make fuzz)
args <- commandArgs(trailingOnly = TRUE)
filter <- if ("--fuzz" %in% args) "^routine-fuzz$" else NULL
if ("--no-fuzz" %in% args) Sys.setenv(VOSKAM_SKIP_FUZZ = "1")
results <- testthat::test_dir("tests/testthat", package = "voskam",
                              load_package = "installed", filter = filter,
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
bad <- df$failed > 0 | df$error
cat(sprintf("R tests: %d passed, %d failed\n", sum(!bad & !df$skipped), sum(bad)))
