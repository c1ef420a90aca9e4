# Estimating-equation fit against gnm(..., eliminate = factor(time),
# family = poisson) and glm(... + factor(time)), which solve the same
# equation, on one-cell-per-visit data (the cell count is the running total
# at the visit, the grid interval the visit's time).
source(file.path(Sys.getenv("VOSKAM_BENCH_DIR", "bench"), "common.R"))
suppressPackageStartupMessages(library(gnm))

cat("== Estimating-equation fit against gnm and glm\n")
sizes <- c(1e4, 1e5, 1e6)
gnm_sizes <- if (bench_full) c(1e4, 1e5, 1e6) else c(1e4, 1e5)
# glm's dense model matrix has a column per grid interval: at 1e5 visits
# its QR alone takes many minutes.
glm_sizes <- if (bench_full) 1e4 else numeric(0)
api <- interface_fit()
f_gnm <- cum ~ x1 + x2 + x3 + x4 + x5
f_glm <- cum ~ x1 + x2 + x3 + x4 + x5 + factor(time)
xn <- paste0("x", 1:5)

# About n visits: follow-up ends uniformly on 1..1000, a visit every 1..199
# grid intervals (about 5 per subject), then whole subjects up to n rows.
visits_of <- function(n) {
  d <- sim_visits(ceiling(n / 4), max_grid = 1000, max_gap = 199, seed = 2)
  d[seq_len(max(which(!duplicated(d$id, fromLast = TRUE) & seq_len(nrow(d)) <= n))), ]
}

for (n in sizes) {
  d <- visits_of(n)
  size <- fmt_size(nrow(d))
  grid <- sort(unique(d$time))
  X <- t(as.matrix(d[, xn]))
  dimnames(X) <- NULL
  cell_subject <- match(d$id, unique(d$id)) - 1L
  cell_grid <- match(d$time, grid) - 1L
  cell_count <- as.double(d$cum)
  n_subj <- max(cell_subject) + 1
  cat(sprintf("  %d visits (cells), %d subjects, %d grid intervals\n",
              nrow(d), n_subj, length(grid)))

  core <- measure(.Call(voskam:::`_voskam_mean_fit_cpp`, X, cell_subject,
                        cell_grid, cell_count, n_subj, length(grid),
                        rep(0, 5), 100, 1e-8),
                  budget = 2, min_reps = 3)
  beta_core <- drop(core$value$beta)

  ui <- NULL
  if (!is.null(api)) {
    ui <- measure(api$fit(d, "mean"), budget = 2, min_reps = 1, max_reps = 10)
  }

  if (n %in% gnm_sizes) {
    g <- measure(gnm(f_gnm, eliminate = factor(time), family = poisson,
                     data = d, verbose = FALSE),
                 budget = if (n >= 1e6) 0 else 3, min_reps = 1, max_reps = 5)
    beta_gnm <- coef(g$value)[xn]
    agree <- max(abs(beta_core - beta_gnm))
    ratio <- g$time / core$time
    record("EE fit", "core .Call vs gnm", size, core$time, "gnm eliminate",
           g$time, ratio,
           target = if (n == 1e6) ">= 50x faster" else "",
           status = if (n == 1e6) status_of(ratio >= 50) else "",
           note = sprintf("max |beta - beta_gnm| = %.1e; %d Newton steps; ratio = gnm / voskam",
                          agree, as.integer(core$value$iterations)))
    if (!is.null(ui)) {
      ratio <- g$time / ui$time
      record("EE fit", paste0(api$name, "(method mean) vs gnm"), size, ui$time,
             "gnm eliminate", g$time, ratio,
             target = if (n == 1e6) ">= 50x faster" else "",
             status = if (n == 1e6) status_of(ratio >= 50) else "",
             note = sprintf("whole R-level fit, default settings; max |beta - beta_gnm| = %.1e",
                            max(abs(coef(ui$value)[xn] - beta_gnm))))
    }
  } else {
    record("EE fit", "core .Call", size, core$time, "gnm eliminate", NA, NA,
           note = "gnm at this size only in --full")
  }

  if (n %in% glm_sizes) {
    gl <- measure(glm(f_glm, family = poisson, data = d), budget = 0)
    beta_glm <- coef(gl$value)[xn]
    record("EE fit", "core .Call vs glm", size, core$time,
           "glm + factor(time)", gl$time, gl$time / core$time,
           note = sprintf("max |beta - beta_glm| = %.1e; ratio = glm / voskam",
                          max(abs(beta_core - beta_glm))))
  }
  rm(d, X)
  gc(verbose = FALSE)
}
