# Visits that depend on the patient: a simulation of the shape estimator
# (the native routine behind it, shape_fit_cpp; Huang, Wang & Zhang 2006)
# against the likelihood and pseudo-likelihood fits on the same data.
#
# Design: frailty g ~ Gamma(1, 1); z ~ Bernoulli(0.5); follow-up ends at
# min(10, an exponential time of rate 0.15 g exp(0.7 z)); visits a Poisson
# process of rate 0.8 g; counts Poisson with mean g (Lambda0(t_j) -
# Lambda0(t_j-1)) exp(0.5 z), Lambda0(t) = t (linear) or t^0.7 (curved).
# With `--independent` the visits and the end of follow-up do not depend on g
# (rate 0.8 and 0.15 exp(0.7 z)), where all three should agree.
#
#   Rscript bench/informative.R [--reps R] [--n 200,1000] [--independent] [--knots F]
#                               [--out DIR]
#
# `--knots F` takes round(F n^(1/3)) + 2 knots (default F = 3, which left
# the least bias of F = 1, 2, 3 on the curved baseline; see bench/README.md).
#
# Not part of run.sh, and not a timed test. Prints, per design and method,
# the bias of beta (true 0.5) with its Monte Carlo SE, the empirical SD, the
# mean standard error and the coverage of 95% Wald intervals (the stacked
# sandwich for the shape estimator, the default variance for the others).
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}
reps <- as.integer(opt("--reps", "200"))
sizes <- as.integer(strsplit(opt("--n", "200,1000"), ",")[[1]])
independent <- "--independent" %in% args
knot_factor <- as.numeric(opt("--knots", "3"))
out_dir <- opt("--out", Sys.getenv("VOSKAM_BENCH_OUT", "bench/out"))
suppressPackageStartupMessages(library(voskam))
ns <- asNamespace("voskam")
beta_true <- 0.5

simulate <- function(n, power, seed) {
  set.seed(seed)
  g <- stats::rgamma(n, 1, 1)
  z <- stats::rbinom(n, 1, 0.5)
  ge <- if (independent) rep(1, n) else g
  end <- pmin(10, stats::rexp(n, 0.15 * ge * exp(0.7 * z)))
  rows <- lapply(seq_len(n), function(i) {
    t <- cumsum(stats::rexp(60, 0.8 * ge[i]))
    t <- c(t[t < end[i]], end[i])
    data.frame(id = i, left = c(0, t[-length(t)]), time = t)
  })
  d <- do.call(rbind, rows)
  d$z <- z[d$id]
  d$count <- stats::rpois(nrow(d), g[d$id] * (d$time^power - d$left^power) * exp(beta_true * d$z))
  d
}

# The shape estimator on the visits: round(F n^(1/3)) + 2 knots, the inner
# ones at quantiles of the right ends of intervals with events.
shape_estimate <- function(d) {
  n <- max(d$id)
  k <- round(knot_factor * n^(1 / 3)) + 2L
  ends <- d$time[d$count > 0]
  inner <- unique(stats::quantile(ends, seq_len(k - 2L) / (k - 1L), names = FALSE))
  knots <- c(0, inner[inner > 0 & inner < max(d$time)], max(d$time))
  z <- tapply(d$z, d$id, `[`, 1L)
  res <- ns$native_shape_fit(d$left, d$time, d$count, d$id - 1L, n, knots, matrix(z, 1L),
                             numeric(length(knots) - 1L), 200, 1e-10)
  if (!identical(res$status, "converged") || is.null(res$V)) return(c(NA, NA))
  q <- nrow(res$V)
  c(res$theta[2L], sqrt(res$V[q, q]))
}

voskam_estimate <- function(d, method) {
  fit <- tryCatch(suppressWarnings(voskam(Panel(time, count) ~ z, data = d, id = id,
                                          method = method)), error = function(e) NULL)
  if (is.null(fit)) return(c(NA, NA))
  c(coef(fit)[["z"]], sqrt(vcov(fit)[1, 1]))
}

lines <- character(0)
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}
say("Visits %s the frailty; %d data sets per design; beta = %.1f; knots round(%g n^(1/3)) + 2",
    if (independent) "independent of" else "driven by", reps, beta_true, knot_factor)
say("%-8s %6s %-8s %8s %7s %7s %7s %8s %6s", "baseline", "n", "method", "bias", "(MCSE)", "SD",
    "mean SE", "coverage", "fits")
for (power in c(1, 0.7)) {
  for (n in sizes) {
    est <- lapply(seq_len(reps), function(r) {
      d <- simulate(n, power, 1e5 * power + 1000 * n + r)
      rbind(shape = shape_estimate(d), mle = voskam_estimate(d, "mle"),
            pseudo = voskam_estimate(d, "pseudo"))
    })
    for (m in c("shape", "mle", "pseudo")) {
      b <- vapply(est, function(e) e[m, 1L], 0)
      se <- vapply(est, function(e) e[m, 2L], 0)
      ok <- is.finite(b) & is.finite(se)
      cover <- mean(abs(b[ok] - beta_true) <= stats::qnorm(0.975) * se[ok])
      say("%-8s %6d %-8s %8.4f %7.4f %7.4f %7.4f %8.3f %6d",
          if (power == 1) "t" else "t^0.7", n, m, mean(b[ok]) - beta_true,
          stats::sd(b[ok]) / sqrt(sum(ok)), stats::sd(b[ok]), mean(se[ok]), cover, sum(ok))
    }
  }
}
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
writeLines(lines, file.path(out_dir, sprintf("informative%s%s.txt",
                                            if (independent) "_independent" else "",
                                            if (knot_factor != 3) paste0("_knots", knot_factor) else "")))
