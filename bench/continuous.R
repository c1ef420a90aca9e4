# The likelihood fit where visit times are not shared: every visit at its
# own continuous time, or many distinct times. Times voskam() as a user
# calls it (default settings, default variance included) against the
# pseudo-likelihood fit of the same data, and measures the peak memory of
# fresh R processes on the largest designs.
#
#   Rscript bench/continuous.R          quick: 50 data sets per design
#   Rscript bench/continuous.R --full   200 data sets, and 10^7 cells
#
# Uses the voskam on R's library path. Prints a table and writes it to
# bench/out/continuous.txt. Times are CPU seconds (user + system) of the
# R process, with elapsed seconds beside them.

args <- commandArgs(trailingOnly = TRUE)
out_dir <- Sys.getenv("VOSKAM_BENCH_OUT", "bench/out")

# x1 ~ Bernoulli(0.5), x2 ~ U(0, 1), beta = (0.5, -0.5), Lambda0(t) = 2t;
# `visits` per subject (a range to draw from, or one number) at U(0, 10]
# times; gamma frailty with mean 1 and variance `frailty` if above 0.
sim_continuous <- function(n, seed, visits = 1:6, frailty = 0) {
  set.seed(seed)
  m <- if (length(visits) > 1L) sample(visits, n, replace = TRUE) else rep.int(visits, n)
  id <- rep.int(seq_len(n), m)
  time <- unlist(lapply(m, function(k) sort(stats::runif(k, 0, 10))))
  x1 <- stats::rbinom(n, 1, 0.5)
  x2 <- stats::runif(n)
  u <- if (frailty > 0) stats::rgamma(n, 1 / frailty, 1 / frailty) else rep.int(1, n)
  first <- !duplicated(id)
  prev <- c(0, time[-length(time)])
  prev[first] <- 0
  mu <- 2 * (time - prev) * exp(0.5 * x1 - 0.5 * x2)[id] * u[id]
  data.frame(id = id, time = time, count = stats::rpois(length(mu), mu), x1 = x1[id],
             x2 = x2[id])
}

# Five visits per subject at distinct integer times 1..1000, p = 5: x1..x3
# fixed per subject, x4 too, x5 changing at every visit. A panel covers on
# average 160 grid times, so the cells of an expansion onto the grid number
# about subjects x 800.
sim_many_times <- function(n, seed) {
  set.seed(seed)
  id <- rep(seq_len(n), each = 5)
  time <- as.vector(vapply(seq_len(n), function(i) sort(sample.int(1000, 5)), numeric(5)))
  x <- matrix(stats::rnorm(n * 4), n)
  x5 <- stats::rnorm(5 * n)
  prev <- c(0, time[-length(time)])
  prev[!duplicated(id)] <- 0
  eta <- drop(x[id, ] %*% c(0.5, -0.5, 0.25, 0)) + 0.1 * x5
  mu <- 0.01 * (time - prev) * exp(eta)
  data.frame(id = id, time = time, count = stats::rpois(length(mu), mu),
             x1 = x[id, 1], x2 = x[id, 2], x3 = x[id, 3], x4 = x[id, 4], x5 = x5)
}

# Cells of the expansion onto the grid of distinct times: each panel
# covers the grid times from its start to its end.
expanded_cells <- function(d) {
  grid <- sort(unique(d$time))
  pos <- match(d$time, grid)
  prev <- c(0L, pos[-length(pos)])
  prev[!duplicated(d$id)] <- 0L
  sum(pos - prev)
}

cpu <- function(expr) {
  t <- system.time(value <- expr)
  list(cpu = t[["user.self"]] + t[["sys.self"]], elapsed = t[["elapsed"]], value = value)
}

# --- child mode: one fit in a fresh process, with its peak memory --------
if (length(args) && args[1] == "--child") {
  suppressPackageStartupMessages(library(voskam))
  design <- args[2]
  n <- as.numeric(args[3])
  d <- if (design == "many") sim_many_times(n, 1) else sim_continuous(n, 1, visits = 5)
  f <- if (design == "many") Panel(time, count) ~ x1 + x2 + x3 + x4 + x5 else
    Panel(time, count) ~ x1 + x2
  df_mb <- as.numeric(utils::object.size(d)) / 2^20
  cells <- expanded_cells(d)
  invisible(gc())
  status_kb <- function(key) {
    line <- grep(paste0("^", key), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line))
  }
  before <- status_kb("VmRSS")
  r <- cpu(voskam(f, data = d, id = id))
  peak <- status_kb("VmHWM")
  fit <- r$value
  cat(sprintf("cells=%.0f cpu=%.2f elapsed=%.2f peak_mb=%.0f before_mb=%.0f df_mb=%.1f x_mb=%.0f converged=%d iterations=%d support=%d visits=%d\n",
              cells, r$cpu, r$elapsed, peak / 1024, before / 1024, df_mb, 8 * (ncol(d) - 3) * cells / 2^20,
              fit$converged, fit$iterations, sum(fit$lambda > 0), nrow(d)))
  quit(save = "no")
}

suppressPackageStartupMessages(library(voskam))
full <- "--full" %in% args
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
lines <- character(0)
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}

say("voskam %s, R %s; %s", utils::packageVersion("voskam"), getRversion(),
    if (full) "full run" else "quick run")
say("")
say("n = 400, 1-6 visits at U(0, 10] times (targets: every fit converges; median fit <= 0.5 s and <= 5 x pseudo)")
say("%-22s %5s %9s %10s %10s %7s %9s %8s", "counts", "sets", "converged", "mle (s)", "pseudo (s)",
    "ratio", "elapsed", "support")
reps <- if (full) 200 else 50
for (frailty in c(0, 0.5)) {
  res <- vapply(seq_len(reps), function(k) {
    d <- sim_continuous(400, 1000 + k, frailty = frailty)
    m <- cpu(suppressWarnings(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id)))
    p <- cpu(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "pseudo"))
    c(m$cpu, p$cpu, m$elapsed, m$value$converged && all(is.finite(m$value$var)),
      sum(m$value$lambda > 0))
  }, numeric(5))
  say("%-22s %5d %9d %10.3f %10.3f %7.1f %9.3f %8.0f",
      if (frailty > 0) "gamma frailty (var 0.5)" else "Poisson", reps, sum(res[4, ]),
      stats::median(res[1, ]), stats::median(res[2, ]), stats::median(res[1, ] / res[2, ]),
      stats::median(res[3, ]), stats::median(res[5, ]))
}

# The same fits split into the CPU time inside the package's native routines
# (every one goes through its internal call_native(), timed in place at ns
# resolution) and the R layer around them: totals over the data sets.
ns <- asNamespace("voskam")
native_split <- function(method) {
  original <- get("call_native", ns)
  spent <- 0
  swap <- function(value) {
    unlockBinding("call_native", ns)
    assign("call_native", value, envir = ns)
    lockBinding("call_native", ns)
  }
  swap(function(routine, ...) {
    t <- bench::bench_time(value <- original(routine, ...))
    spent <<- spent + as.numeric(t[["process"]])
    value
  })
  on.exit(swap(original))
  total <- 0
  for (k in seq_len(reps)) {
    d <- sim_continuous(400, 1000 + k)
    t <- bench::bench_time(suppressWarnings(voskam(Panel(time, count) ~ x1 + x2, data = d,
                                                   id = id, method = method)))
    total <- total + as.numeric(t[["process"]])
  }
  c(total = total, native = spent)
}
if (requireNamespace("bench", quietly = TRUE)) {
  say("")
  say("The same fits (Poisson), R layer against native routines (CPU s over %d sets; target: R layer / native < 1)", reps)
  say("%-10s %10s %10s %10s %10s", "method", "whole", "native", "R layer", "R / native")
  for (method in c("mle", "pseudo")) {
    s <- native_split(method)
    say("%-10s %10.3f %10.3f %10.3f %10.2f", method, s[["total"]], s[["native"]],
        s[["total"]] - s[["native"]], (s[["total"]] - s[["native"]]) / s[["native"]])
  }
}

child <- function(design, n) {
  script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
  line <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--child", design, n),
                  stdout = TRUE)
  line <- line[grepl("^cells=", line)]
  kv <- strsplit(strsplit(line, " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(kv, `[`, "", 2)), vapply(kv, `[`, "", 1))
}

say("")
say("One fit in a fresh R process (default settings and variance)")
say("(peak: the process's peak resident memory; before: its resident memory with the data")
say(" made, before the fit; limit: the target for the peak)")
say("%-34s %9s %8s %8s %8s %8s %9s %10s %6s %8s", "design", "cells", "cpu (s)", "elapsed",
    "peak MB", "before", "limit MB", "converged", "iter", "support")
runs <- list(
  list("n = 10,000, 1-6 visits", "continuous6", 10000, 20, NA),
  list("10,000 x 5 continuous visits", "continuous", 10000, 120, 4096),
  list("many times, 1e6 cells", "many", 1250, 10, "x"),
  if (full) list("many times, 1e7 cells", "many", 12500, 120, "x")
)
for (run in Filter(Negate(is.null), runs)) {
  r <- if (run[[2]] == "continuous6") {
    d <- sim_continuous(run[[3]], 1)
    t <- cpu(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id))
    c(cells = expanded_cells(d), cpu = t$cpu, elapsed = t$elapsed, peak_mb = NA,
      before_mb = NA, df_mb = NA, x_mb = NA, converged = t$value$converged, iterations = t$value$iterations,
      support = sum(t$value$lambda > 0))
  } else {
    child(run[[2]], run[[3]])
  }
  limit <- if (identical(run[[5]], "x")) 2 * (r[["x_mb"]] + r[["df_mb"]]) else run[[5]]
  say("%-34s %9.3g %8.2f %8.2f %8.0f %8.0f %9.0f %10d %6d %8d   target <= %g s%s", run[[1]],
      r[["cells"]], r[["cpu"]], r[["elapsed"]], r[["peak_mb"]], r[["before_mb"]], limit, as.integer(r[["converged"]]),
      as.integer(r[["iterations"]]), as.integer(r[["support"]]), run[[4]],
      if (is.na(limit)) "" else sprintf(", peak <= %.0f MB", limit))
}
writeLines(lines, file.path(out_dir, "continuous.txt"))
