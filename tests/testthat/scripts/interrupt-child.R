# Child process of the interrupt test: starts a routine that would run for
# ever, tells the parent it is about to call it, and writes down how the
# call ended. Arguments: the library to load voskam from, the routine, and
# the directory for the "started" and "outcome" files.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
routine <- args[2]
dir <- args[3]
suppressPackageStartupMessages(library(voskam))

# Enough cells that a pass takes a moment; tol = 0 is never met.
set.seed(3)
n <- 20000
X <- rbind(rnorm(n), rbinom(n, 1, 0.5))
grid <- sample(0:49, n, replace = TRUE)
cells <- list(X = X, cell_subject = seq_len(n) - 1, cell_grid = grid,
              cell_panel = seq_len(n) - 1, panel_count = rpois(n, 1),
              panel_subject = seq_len(n) - 1, n_subjects = n, n_grid = 50)
call_routine <- function() {
  switch(routine,
    em_fit_cpp = .Call("_voskam_em_fit_cpp", X, cells$cell_subject, grid, cells$cell_panel,
                       cells$panel_count, cells$panel_subject, n, 50, c(0, 0), rep(1, 50),
                       4e9, 0, TRUE, PACKAGE = "voskam"),
    mean_fit_cpp = .Call("_voskam_mean_fit_cpp", X, cells$cell_subject, grid,
                         cells$panel_count, n, 50, c(0, 0), 4e9, 0, PACKAGE = "voskam"),
    profile_gradient_cpp = .Call("_voskam_profile_gradient_cpp", X, cells$cell_subject,
                                 grid, cells$cell_panel, cells$panel_count,
                                 cells$panel_subject, n, 50, c(0, 0), rep(1, 50), 1e-3,
                                 4e9, 0, PACKAGE = "voskam"),
    # Each cell its own segment; with no tolerance it steps on at the top.
    support_newton_cpp = .Call("_voskam_support_newton_cpp", t(X), as.integer(grid),
                               as.integer(grid) + 1L, seq_len(n) - 1L, cells$panel_count, 50,
                               c(0, 0), 1:50, as.numeric(1:50), TRUE, FALSE, 4e9, 0, 0, 0, 0,
                               c(0, 1), matrix(0, 2, 0), numeric(0), PACKAGE = "voskam"))
}

outcome <- tryCatch({
  writeLines(as.character(Sys.getpid()), file.path(dir, "started"))
  call_routine()
  "returned"
}, interrupt = function(e) "interrupt", error = function(e) {
  paste("error:", conditionMessage(e))
})
# The process must still work after the interrupt.
after <- tryCatch({
  .Call("_voskam_mean_fit_cpp", X, cells$cell_subject, grid, cells$panel_count, n, 50,
        c(0, 0), 2, 0, PACKAGE = "voskam")$iterations
}, error = function(e) NA)
writeLines(c(outcome, format(after)), file.path(dir, "outcome.tmp"))
file.rename(file.path(dir, "outcome.tmp"), file.path(dir, "outcome"))
