# The whole maximum-likelihood fit through the R interface, default
# settings, against gnm fitting the Poisson model with eliminate on the same
# visit data.
source(file.path(Sys.getenv("VOSKAM_BENCH_DIR", "bench"), "common.R"))
suppressPackageStartupMessages(library(gnm))

cat("== R-level maximum-likelihood fit against gnm\n")
api <- interface_fit()
if (is.null(api)) {
  cat("  no user-level fitting function in this build: skipped\n")
  quit(save = "no")
}
n <- if (bench_full) 1e6 else 1e5
d <- sim_visits(subjects_for_cells(n), max_grid = 1000, max_gap = 15)
grid <- sort(unique(d$time))
n_cells <- sum(match(tapply(d$time, d$id, max), grid))
cat(sprintf("  %d subjects, %d visits, %d cells, %d grid intervals\n",
            length(unique(d$id)), nrow(d), n_cells, length(grid)))

ui <- measure(suppressWarnings(api$fit(d, "mle")), budget = 0)
fit <- ui$value
g <- measure(gnm(count ~ x1 + x2 + x3 + x4 + x5, eliminate = factor(time),
                 family = poisson, data = d, verbose = FALSE),
             budget = 3, min_reps = 1, max_reps = 5)
ratio <- ui$time / g$time
record("R-level ML fit", paste0(api$name, "(method mle), defaults"),
       fmt_size(n_cells), ui$time, "gnm eliminate, same visits",
       g$time, ratio,
       target = if (n >= 1e6) "faster than gnm (< 1)" else "",
       status = if (n >= 1e6) status_of(ratio < 1) else "",
       note = sprintf("%d visit rows; %s iterations, %s passes, converged %s (stopped by %s); ratio = voskam / gnm",
                      nrow(d), format(fit$iterations),
                      format(if (is.null(fit$passes)) NA else fit$passes),
                      format(fit$converged),
                      if (is.null(fit$stopped_by)) "?" else fit$stopped_by))
