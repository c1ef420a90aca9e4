# Growth of one EM pass with the number of cells (it must be linear), each
# pass against exp(x_c' beta) over the same cells, and the peak memory of a
# fit against the size of X, each size in a fresh R process.
source(file.path(Sys.getenv("VOSKAM_BENCH_DIR", "bench"), "common.R"))

cat("== Growth of one EM pass and peak memory\n")
sizes <- if (bench_full) c(1e5, 1e6, 1e7) else c(1e5, 1e6)
bench_dir <- Sys.getenv("VOSKAM_BENCH_DIR", "bench")

per_cell_first <- NA
for (n in sizes) {
  d <- sim_visits(subjects_for_cells(n), max_grid = 1000, max_gap = 15)
  cells <- expand_cells(d)
  n_cells <- ncol(cells$X)
  lambda0 <- lambda_start_of(cells, d)
  beta0 <- rep(0, 5)
  rm(d)
  size <- fmt_size(n_cells)
  k <- if (n >= 1e7) 3 else if (n >= 1e6) 5 else 20
  # A call with no pass costs the argument conversion and one
  # log-likelihood; the difference is k passes.
  budget <- if (n >= 1e7) 0 else 2
  t0 <- measure(em_fit(cells, beta0, lambda0, 0, 0, FALSE), budget = budget,
                min_reps = 3)
  tk <- measure(em_fit(cells, beta0, lambda0, k, 0, FALSE), budget = budget,
                min_reps = 3)
  per_pass <- (tk$time - t0$time) / k
  floor_t <- measure(exp(drop(crossprod(cells$X, beta0 + 0.1))),
                     budget = budget, min_reps = 3)
  per_cell <- per_pass / n_cells
  if (is.na(per_cell_first)) per_cell_first <- per_cell
  record("Growth", "EM pass (R .Call)", size, per_pass,
         "R exp(crossprod(X, beta))", floor_t$time, per_pass / floor_t$time,
         note = sprintf("%.1f ns per cell; per-cell cost / that at the smallest size = %.2f (1 = linear)",
                        1e9 * per_cell, per_cell / per_cell_first))
  rm(cells)
  gc(verbose = FALSE)
}

child <- function(n, mode) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path(bench_dir, "memory_child.R"), format(n, scientific = FALSE), mode),
                 stdout = TRUE, stderr = FALSE,
                 # Every large block is mapped on allocation and unmapped on
                 # free, so the resident size follows live memory and freed
                 # pages of the data building are not reused unseen.
                 env = c("MALLOC_MMAP_THRESHOLD_=65536"))
  line <- grep("=", out, value = TRUE)
  line <- line[length(line)]
  if (length(line) == 0) return(NULL)
  kv <- strsplit(strsplit(line, " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
}

for (n in sizes) {
  m <- child(n, "core")
  if (is.null(m)) next
  extra <- (m[["hwm_kb"]] - m[["rss0_kb"]]) * 1024
  record("Memory", "EM fit working memory", fmt_size(m[["cells"]]),
         extra / 2^20, "size of X", m[["x_bytes"]] / 2^20,
         extra / m[["x_bytes"]], unit = "MB",
         note = sprintf("peak minus resident size before the .Call, 3 passes; %.0f bytes per cell (X is 40)%s",
                        extra / m[["cells"]],
                        if (m[["reset"]] == 1) "" else "; peak reset failed"))
}

n_ui <- if (bench_full) 1e7 else 1e6
m <- child(n_ui, "interface")
if (!is.null(m) && !("skipped" %in% names(m)) && "hwm_kb" %in% names(m)) {
  peak <- m[["hwm_kb"]] * 1024
  limit <- 2 * m[["x_bytes"]] + m[["df_bytes"]]
  record("Memory", "R-level fit, whole process", fmt_size(m[["cells"]]),
         peak / 2^20, "2 x size(X) + data frame", limit / 2^20, peak / limit,
         unit = "MB",
         target = if (n_ui >= 1e7) "peak < 2 X + df" else "",
         status = if (n_ui >= 1e7) status_of(peak < limit) else "",
         note = sprintf("peak resident size of the R process (%.0f MB before the fit), fit capped at 3 iterations, %.0f s",
                        m[["rss0_kb"]] / 1024, m[["seconds"]]))
} else {
  cat("  R-level fit not available: memory row skipped\n")
}
