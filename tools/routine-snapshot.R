# Records what the four native routines return for a fixed table of calls,
# so that a change of the native code that should change no behaviour can
# be shown to change none: the same calls on two builds give identical()
# records. The table: every generated case of the fuzz test (valid calls
# and calls with wrong arguments, recorded as the error's class, message
# and call), and fits of a few data sets with settings from none to many
# iterations.
#
#   Rscript tools/routine-snapshot.R record FILE [cases]   (cases per routine, default 1200)
#   Rscript tools/routine-snapshot.R fits FILE     the R-level fits of tools/fit-table.R
#   Rscript tools/routine-snapshot.R compare FILE1 FILE2   (records of either kind)
#
# It uses the voskam on R's library path.
args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                             value = TRUE))), ".."))

if (identical(args[1], "compare")) {
  a <- readRDS(args[2])
  b <- readRDS(args[3])
  same <- mapply(identical, a, b[names(a)])
  cat(sprintf("%d of %d calls identical\n", sum(same), length(same)))
  if (!setequal(names(a), names(b))) cat("the two records hold different calls\n")
  for (k in utils::head(names(a)[!same], 20)) cat("differs:", k, "\n")
  quit(status = if (all(same) && setequal(names(a), names(b))) 0 else 1)
}
if (identical(args[1], "fits")) {
  stopifnot(length(args) == 2L)
  suppressPackageStartupMessages(library(voskam))
  table <- new.env()
  table$root <- root
  table$file <- args[2]
  sys.source(file.path(root, "tools", "fit-table.R"), envir = table)
  quit(save = "no")
}
stopifnot(identical(args[1], "record"), length(args) >= 2)
out <- args[2]
cases <- if (length(args) >= 3) as.integer(args[3]) else 1200L
suppressPackageStartupMessages(library(voskam))
source(file.path(root, "tests", "testthat", "helper-routines.R"))

outcome <- function(routine, a) {
  res <- tryCatch(routine_call(routine, unname(a)), error = function(e) e)
  if (inherits(res, "condition")) {
    list(class = class(res), message = conditionMessage(res))
  } else {
    serialize(res, NULL)
  }
}

record <- list()
# Fits of data sets of both kinds, from no iteration to convergence.
data_sets <- c(lapply(1:3, function(s) routine_one_cell_data(seed = s)),
               lapply(2:4, function(s) routine_panel_data(seed = s)),
               list(routine_panel_data(n_subjects = 300, seed = 9)))
for (k in seq_along(data_sets)) {
  d <- data_sets[[k]]
  p <- nrow(d$X)
  for (max_iter in c(0, 1, 7, 1000)) for (accelerate in c(TRUE, FALSE)) for (tol in c(1e-12, 1e-6)) {
    key <- sprintf("data %d em_fit max_iter %d accelerate %d tol %g", k, max_iter, accelerate, tol)
    record[[key]] <- outcome("em_fit_cpp", em_args(d, max_iter = max_iter, tol = tol,
                                                   accelerate = accelerate))
  }
  fit <- routine_call("em_fit_cpp", unname(em_args(d, max_iter = 1000, tol = 1e-8)))
  beta <- as.vector(fit$beta)
  lambda <- as.vector(fit$lambda)
  record[[sprintf("data %d covariance at fit", k)]] <-
    outcome("covariance_cpp", covariance_args(d, beta, lambda))
  record[[sprintf("data %d covariance at start", k)]] <-
    outcome("covariance_cpp", covariance_args(d, numeric(p), rep(0.5, d$n_grid)))
  for (h in c(1e-4, 1e-2)) for (max_iter in c(1, 1000)) {
    record[[sprintf("data %d profile h %g max_iter %d", k, h, max_iter)]] <-
      outcome("profile_gradient_cpp", profile_args(d, beta, lambda, h = h, max_iter = max_iter))
  }
  for (max_iter in c(0, 1, 100)) {
    record[[sprintf("data %d mean_fit max_iter %d", k, max_iter)]] <-
      outcome("mean_fit_cpp", mean_args(d, max_iter = max_iter))
  }
}

# The fuzz test's cases, through its own child script.
child <- file.path(root, "tests", "testthat", "scripts", "fuzz-child.R")
for (routine in c("em_fit_cpp", "covariance_cpp", "profile_gradient_cpp", "mean_fit_cpp")) {
  dir <- tempfile("snapshot-")
  dir.create(dir)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(child), shQuote(dirname(find.package("voskam"))),
                      routine, "20240", "1", cases, "0", shQuote(dir)),
                    env = "VOSKAM_FUZZ_RECORD=1", stdout = FALSE, stderr = FALSE)
  fuzz <- readRDS(file.path(dir, "record.rds"))
  names(fuzz) <- paste(routine, "fuzz case", names(fuzz))
  record <- c(record, fuzz)
}
saveRDS(record, out)
cat(sprintf("recorded %d calls in %s\n", length(record), out))
