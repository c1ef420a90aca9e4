# Runs the testthat suite against the installed package and prints
# "R tests: N passed, N failed", counting test blocks.
results <- testthat::test_dir("tests/testthat", package = "voskam",
                              load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
bad <- df$failed > 0 | df$error
cat(sprintf("R tests: %d passed, %d failed\n", sum(!bad & !df$skipped), sum(bad)))
