# Shared by the R benchmarks: options, simulated data, timing, and the
# results file that summary.R turns into the table.

suppressPackageStartupMessages({
  library(voskam)
  library(bench)
})

bench_full <- identical(Sys.getenv("VOSKAM_BENCH_FULL"), "1")
bench_out <- Sys.getenv("VOSKAM_BENCH_OUT", "bench/out")
dir.create(bench_out, showWarnings = FALSE, recursive = TRUE)
results_file <- file.path(bench_out, "results.tsv")

beta_true <- c(0.5, -0.5, 0.25, 0, 0.1)

# One row of the summary table. `value` and `peer_value` are in the same
# unit; `ratio` is what the target speaks about.
record <- function(section, case, size, value, peer, peer_value, ratio,
                   unit = "s", target = "", status = "", note = "") {
  row <- data.frame(section = section, case = case, size = size,
                    value = signif(value, 4), unit = unit, peer = peer,
                    peer_value = signif(peer_value, 4),
                    ratio = signif(ratio, 3), target = target,
                    status = status, note = note)
  exists <- file.exists(results_file)
  utils::write.table(row, results_file, sep = "\t", quote = FALSE,
                     row.names = FALSE, col.names = !exists, append = exists)
  cat(sprintf("  %-26s %-8s %10.4g %-3s | %-28s %10.4g | ratio %8.3g %s\n",
              case, size, value, unit, peer, peer_value, ratio, status))
  invisible(row)
}

status_of <- function(ok) if (isTRUE(ok)) "met" else "NOT met"

fmt_size <- function(n) {
  e <- floor(log10(n) + 1e-9)
  if (abs(n / 10^e - 1) < 0.05) sprintf("1e%d", e) else format(n, big.mark = ",")
}

# Process CPU seconds of one evaluation of `expr`, the median over
# repetitions that fill about `budget` seconds (at least `min_reps`). CPU
# time, not elapsed time: the machine is shared, and every timed thing here
# runs on one thread (R's reference BLAS, serial core), so CPU time is the
# time the work takes without other load.
measure <- function(expr, budget = 2, min_reps = 1, max_reps = 50,
                    env = parent.frame()) {
  expr <- substitute(expr)
  once <- function() {
    gc(verbose = FALSE)
    t <- bench::bench_time(value <<- eval(expr, env))
    as.numeric(t[["process"]])
  }
  value <- NULL
  times <- once()
  while (length(times) < max_reps &&
         (length(times) < min_reps || sum(times) < budget)) {
    times <- c(times, once())
  }
  list(time = stats::median(times), reps = length(times), value = value)
}

# Long visit data: one row per visit with id, time (integer grid position),
# count (events since the previous visit), cum (events since time 0) and
# covariates x1..x5 (x1..x3 fixed per subject, x4 and x5 per visit).
# Follow-up starts at 0 and ends uniformly on 1..max_grid or, with
# `mean_follow_up`, exponentially with that mean capped at max_grid; visits
# come every 1..max_gap grid intervals. Counts follow the model with
# baseline increments 0.1 (1 + 0.5 sin(2 pi j / max_grid)).
sim_visits <- function(n_subjects, max_grid = 1000, max_gap = 15,
                       mean_follow_up = 0, seed = 1) {
  set.seed(seed)
  N <- n_subjects
  ends <- if (mean_follow_up > 0) {
    pmin(max_grid, 1L + floor(stats::rexp(N, 1 / mean_follow_up)))
  } else {
    sample.int(max_grid, N, replace = TRUE)
  }
  # Enough gaps to pass the end with overwhelming probability.
  ng <- as.integer(ceiling(3 * ends / (max_gap + 1)) + 3)
  sid <- rep.int(seq_len(N), ng)
  cs <- cumsum(as.double(sample.int(max_gap, sum(ng), replace = TRUE)))
  last <- cumsum(ng)
  t <- cs - rep.int(c(0, cs[last[-N]]), ng)
  keep <- t <= ends[sid]
  # A subject whose first gap passes the end has one visit, at the end.
  first <- c(TRUE, sid[-1L] != sid[-length(sid)])
  none <- first & !keep & !(sid %in% sid[keep])
  t[none] <- ends[sid[none]]
  keep <- keep | none
  sid <- sid[keep]
  t <- t[keep]

  n <- length(t)
  xs <- matrix(stats::rnorm(3 * N), N)
  x <- cbind(xs[sid, , drop = FALSE], stats::rnorm(n),
             as.double(stats::rnorm(n) > 0))
  colnames(x) <- paste0("x", 1:5)
  base <- function(j) 0.1 * (1 + 0.5 * sin(2 * pi * j / max_grid))
  cum_base <- c(0, cumsum(base(0:(max_grid - 1))))
  first <- c(TRUE, sid[-1L] != sid[-n])
  prev <- c(0, t[-n])
  prev[first] <- 0
  mean <- (cum_base[t + 1] - cum_base[prev + 1]) * exp(drop(x %*% beta_true))
  count <- stats::rpois(n, mean)
  data.frame(id = sid, time = t, count = count,
             cum = stats::ave(count, sid, FUN = cumsum), x)
}

# Subjects needed for about `n_cells` cells (expansion below).
subjects_for_cells <- function(n_cells, max_grid = 1000) {
  max(1, round(n_cells / ((max_grid + 1) / 2)))
}

# Visits -> cells in the zero-based form of the native routines: the grid is
# the distinct visit times, and the panel interval closed by a visit covers
# one cell per grid interval since the previous visit, with that visit's
# covariates. Rows must be sorted by id and time (sim_visits does).
expand_cells <- function(d) {
  grid <- sort(unique(d$time))
  pos <- match(d$time, grid)
  n <- nrow(d)
  first <- c(TRUE, d$id[-1L] != d$id[-n])
  prev <- c(0L, pos[-n])
  prev[first] <- 0L
  covered <- pos - prev
  panel <- rep.int(seq_len(n), covered)
  subject <- match(d$id, unique(d$id))
  x <- t(as.matrix(d[, paste0("x", 1:5)]))
  dimnames(x) <- NULL
  # Integer indices, as the package itself passes them.
  list(X = x[, panel, drop = FALSE],
       cell_subject = subject[panel] - 1L,
       cell_grid = sequence(covered, from = prev + 1L) - 1L,
       cell_panel = panel - 1L,
       panel_count = as.double(d$count),
       panel_subject = subject - 1L,
       n_subjects = max(subject),
       n_grid = length(grid),
       grid = grid)
}

# A positive baseline start: the overall event rate spread over the grid.
lambda_start_of <- function(cells, d) {
  follow_up <- tapply(d$time, d$id, max)
  rate <- sum(d$count) / sum(follow_up)
  rate * diff(c(0, cells$grid))
}

em_fit <- function(cells, beta, lambda, max_iter, tol, accelerate) {
  .Call(voskam:::`_voskam_em_fit_cpp`, cells$X, cells$cell_subject,
        cells$cell_grid, cells$cell_panel, cells$panel_count,
        cells$panel_subject, cells$n_subjects, cells$n_grid, beta, lambda,
        max_iter, tol, accelerate)
}

# The user-level fit: voskam() with a Panel() response; NULL in a build
# without it.
interface_fit <- function() {
  ns <- asNamespace("voskam")
  exported <- getNamespaceExports("voskam")
  if ("voskam" %in% exported && "Panel" %in% exported) {
    f <- get("voskam", ns)
    Panel <- get("Panel", ns)
    control <- get("voskam_control", ns)
    return(list(name = "voskam", fit = function(d, method, max_iter = NULL) {
      ctl <- if (is.null(max_iter)) control() else control(max_iter = max_iter)
      f(Panel(time, count) ~ x1 + x2 + x3 + x4 + x5, data = d, id = id,
        method = method, control = ctl)
    }))
  }
  NULL
}

# Peak resident memory of this process (kB), and a reset of that peak to
# the current resident size, so a later read covers only what follows.
vm_hwm_kb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM:", s, value = TRUE)))
}
vm_rss_kb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS:", s, value = TRUE)))
}
reset_peak <- function() {
  ok <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok
}
