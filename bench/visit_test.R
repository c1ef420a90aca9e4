# The level and power of visit_test(): how often it rejects at 5% where the
# visits do not depend on the patient (with Poisson counts, and with counts
# overdispersed by a gamma frailty), and where a frailty drives both the
# events and the visits (the design of bench/informative.R).
#
#   Rscript bench/visit_test.R [--reps R] [--n 200] [--bootstrap B] [--design K] [--out DIR]
#
# `--design K` runs the K-th design alone (1 Poisson null, 2 overdispersed
# null, 3 visits driven by the frailty), so that designs can run side by
# side.
# Not part of run.sh, and not a timed test. Prints per design the share of
# p-values below 0.05 and 0.10 with its Monte Carlo SE.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}
reps <- as.integer(opt("--reps", "300"))
n <- as.integer(opt("--n", "200"))
B <- as.integer(opt("--bootstrap", "200"))
only <- as.integer(opt("--design", NA))
out_dir <- opt("--out", Sys.getenv("VOSKAM_BENCH_OUT", "bench/out"))
suppressPackageStartupMessages(library(voskam))

# Frailty g (1 for Poisson counts); z ~ Bernoulli(0.5); follow-up ends at
# min(10, an exponential time of rate 0.15 h exp(0.7 z)); visits a Poisson
# process of rate 0.8 h; counts Poisson with mean g (t_j - t_j-1)
# exp(0.5 z); h = g where the visits depend on the frailty, else 1.
simulate <- function(n, seed, poisson, informative) {
  set.seed(seed)
  g <- if (poisson) rep(1, n) else stats::rgamma(n, 1, 1)
  z <- stats::rbinom(n, 1, 0.5)
  h <- if (informative) g else rep(1, n)
  end <- pmin(10, stats::rexp(n, 0.15 * h * exp(0.7 * z)))
  rows <- lapply(seq_len(n), function(i) {
    t <- cumsum(stats::rexp(60, 0.8 * h[i]))
    t <- c(t[t < end[i]], end[i])
    data.frame(id = i, left = c(0, t[-length(t)]), time = t)
  })
  d <- do.call(rbind, rows)
  d$z <- z[d$id]
  d$count <- stats::rpois(nrow(d), g[d$id] * (d$time - d$left) * exp(0.5 * d$z))
  d
}

designs <- list(
  "null, Poisson counts" = c(poisson = TRUE, informative = FALSE),
  "null, overdispersed counts" = c(poisson = FALSE, informative = FALSE),
  "visits driven by the frailty" = c(poisson = FALSE, informative = TRUE))
lines <- character(0)
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}
say("visit_test() at n = %d, %d bootstrap resamples, %d data sets per design", n, B, reps)
say("%-30s %8s %7s %8s %7s %6s", "design", "p < .05", "(MCSE)", "p < .10", "(MCSE)", "tests")
run <- if (is.na(only)) names(designs) else names(designs)[only]
for (name in run) {
  de <- designs[[name]]
  p <- vapply(seq_len(reps), function(r) {
    d <- simulate(n, 1e4 * match(name, names(designs)) + r, de[["poisson"]],
                  de[["informative"]])
    tryCatch({
      fit <- suppressWarnings(voskam(Panel(time, count) ~ z, data = d, id = id,
                                     variance = "none"))
      suppressWarnings(visit_test(fit, bootstrap = B))$p.value
    }, error = function(e) NA_real_)
  }, 0)
  ok <- is.finite(p)
  r05 <- mean(p[ok] < 0.05)
  r10 <- mean(p[ok] < 0.10)
  say("%-30s %8.3f %7.3f %8.3f %7.3f %6d", name, r05, sqrt(r05 * (1 - r05) / sum(ok)), r10,
      sqrt(r10 * (1 - r10) / sum(ok)), sum(ok))
}
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
writeLines(lines, file.path(out_dir, sprintf("visit_test_n%d%s.txt", n,
                                            if (is.na(only)) "" else paste0("_design", only))))
