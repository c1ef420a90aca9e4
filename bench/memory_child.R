# Run by growth.R in a fresh R process: builds the data, resets the peak
# resident size, fits, and prints one line "key=value ..." with the
# resident size before the fit and the peak during it (kB).
#   Rscript memory_child.R <cells> core      a few EM passes through .Call
#   Rscript memory_child.R <cells> interface the user-level fit (capped)
source(file.path(Sys.getenv("VOSKAM_BENCH_DIR", "bench"), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
n <- as.numeric(args[1])
mode <- args[2]

d <- sim_visits(subjects_for_cells(n), max_grid = 1000, max_gap = 15)
cells <- NULL
if (mode == "core") {
  cells <- expand_cells(d)
  n_cells <- ncol(cells$X)
  lambda0 <- lambda_start_of(cells, d)
  df_bytes <- 0
  rm(d)
} else {
  # Cells of the package's expansion: each subject covers every grid time up
  # to its last visit.
  grid <- sort(unique(d$time))
  n_cells <- sum(match(tapply(d$time, d$id, max), grid))
  df_bytes <- as.numeric(utils::object.size(d))
  api <- interface_fit()
  if (is.null(api)) {
    cat("skipped=1\n")
    quit(save = "no")
  }
}
invisible(gc(verbose = FALSE))
reset_ok <- reset_peak()
rss0 <- vm_rss_kb()
t <- system.time({
  fit <- if (mode == "core") {
    em_fit(cells, rep(0, 5), lambda0, 3, 0, FALSE)
  } else {
    api$fit(d, "mle", max_iter = 3)
  }
})[["elapsed"]]
hwm <- vm_hwm_kb()
cat(sprintf("cells=%d x_bytes=%.0f df_bytes=%.0f rss0_kb=%.0f hwm_kb=%.0f reset=%d seconds=%.1f\n",
            n_cells, 8 * 5 * n_cells, df_bytes, rss0, hwm, as.integer(reset_ok), t))
