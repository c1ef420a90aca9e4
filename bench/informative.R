# Visits that depend on the patient: a simulation of voskam(method =
# "frailty") (Huang, Wang & Zhang 2006) against the likelihood and
# pseudo-likelihood fits on the same data, all three through voskam().
#
# Design: frailty g ~ Gamma(1, 1); z ~ Bernoulli(0.5); follow-up ends at
# min(10, an exponential time of rate 0.15 g exp(0.7 z)); visits a Poisson
# process of rate 0.8 g; counts Poisson with mean g (Lambda0(t_j) -
# Lambda0(t_j-1)) exp(0.5 z), Lambda0(t) = t (linear) or t^0.7 (curved).
# With `--independent` the visits and the end of follow-up do not depend on g
# (rate 0.8 and 0.15 exp(0.7 z)), where all three should agree.
#
#   Rscript bench/informative.R [--reps R] [--n 200,1000] [--independent] [--knots F]
#                               [--seed-offset S] [--out DIR]
#
# The frailty fits take the package's default knots (round(3 n^(1/3)) + 2);
# `--knots F` passes voskam_control(knots = round(F n^(1/3)) + 2) instead.
# `--seed-offset S` shifts every data set's seed by S (to add replicates).
#
# Not part of run.sh, and not a timed test. Prints, per design and method,
# the bias of beta (true 0.5) with its Monte Carlo SE, the empirical SD, the
# mean standard error and the coverage of 95% Wald intervals (sqrt of
# vcov()[1, 1]: the stacked sandwich for the frailty method, the default
# variance for the others), over the usable fits: a fit that stops with an
# error or does not converge is counted as failed, and the number of usable
# fits is printed. Then, per design, the frailty fit against the likelihood
# fit: the ratio of their variances and the mean difference. Every fit that
# failed or warned is listed with the seed of its data set; the table goes
# to DIR/informative*.txt and every estimate to DIR/informative*.rds.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}
reps <- as.integer(opt("--reps", "200"))
sizes <- as.integer(strsplit(opt("--n", "200,1000"), ",")[[1]])
independent <- "--independent" %in% args
knot_factor <- as.numeric(opt("--knots", NA))
seed_offset <- as.numeric(opt("--seed-offset", "0"))
out_dir <- opt("--out", Sys.getenv("VOSKAM_BENCH_OUT", "bench/out"))
suppressPackageStartupMessages(library(voskam))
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

# The coefficient and its standard error, or NA for a fit that stops with
# an error or does not converge; the message of each is kept.
problems <- character(0)
voskam_estimate <- function(d, method, seed) {
  control <- if (method == "frailty" && !is.na(knot_factor)) {
    voskam_control(knots = round(knot_factor * max(d$id)^(1 / 3)) + 2)
  }
  fit <- tryCatch(
    withCallingHandlers(
      if (is.null(control)) {
        voskam(Panel(time, count) ~ z, data = d, id = id, method = method)
      } else {
        voskam(Panel(time, count) ~ z, data = d, id = id, method = method, control = control)
      },
      warning = function(w) {
        problems <<- c(problems, sprintf("seed %.0f, %s: warning: %s", seed, method,
                                         conditionMessage(w)))
        invokeRestart("muffleWarning")
      }),
    error = function(e) {
      problems <<- c(problems, sprintf("seed %.0f, %s: error: %s", seed, method,
                                       conditionMessage(e)))
      NULL
    })
  if (is.null(fit)) return(c(NA, NA))
  if (!isTRUE(fit$converged)) {
    problems <<- c(problems, sprintf("seed %.0f, %s: not converged", seed, method))
    return(c(NA, NA))
  }
  c(coef(fit)[["z"]], sqrt(vcov(fit)[1, 1]))
}

lines <- character(0)
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  lines <<- c(lines, line)
}
say("Visits %s the frailty; %d data sets per design; beta = %.1f; frailty knots %s",
    if (independent) "independent of" else "driven by", reps, beta_true,
    if (is.na(knot_factor)) "round(3 n^(1/3)) + 2 (default)" else
      sprintf("round(%g n^(1/3)) + 2", knot_factor))
say("%-8s %6s %-8s %8s %7s %7s %7s %8s %6s", "baseline", "n", "method", "bias", "(MCSE)", "SD",
    "mean SE", "coverage", "fits")
all_est <- list()
for (power in c(1, 0.7)) {
  for (n in sizes) {
    est <- lapply(seq_len(reps), function(r) {
      seed <- 1e5 * power + 1000 * n + r + seed_offset
      d <- simulate(n, power, seed)
      rbind(frailty = voskam_estimate(d, "frailty", seed), mle = voskam_estimate(d, "mle", seed),
            pseudo = voskam_estimate(d, "pseudo", seed))
    })
    for (m in c("frailty", "mle", "pseudo")) {
      b <- vapply(est, function(e) e[m, 1L], 0)
      se <- vapply(est, function(e) e[m, 2L], 0)
      ok <- is.finite(b) & is.finite(se)
      cover <- mean(abs(b[ok] - beta_true) <= stats::qnorm(0.975) * se[ok])
      say("%-8s %6d %-8s %8.4f %7.4f %7.4f %7.4f %8.3f %6d",
          if (power == 1) "t" else "t^0.7", n, m, mean(b[ok]) - beta_true,
          stats::sd(b[ok]) / sqrt(sum(ok)), stats::sd(b[ok]), mean(se[ok]), cover, sum(ok))
    }
    design <- sprintf("%s, n = %d", if (power == 1) "t" else "t^0.7", n)
    all_est[[design]] <- data.frame(
      seed = rep(1e5 * power + 1000 * n + seq_len(reps) + seed_offset, each = 3L),
      method = rep(c("frailty", "mle", "pseudo"), reps),
      estimate = unlist(lapply(est, function(e) e[, 1L])),
      se = unlist(lapply(est, function(e) e[, 2L])))
  }
}
# The frailty estimate against the likelihood fit on the data sets where
# both are usable: the ratio of their variances, and the mean difference
# with its Monte Carlo SE beside the frailty fit's mean standard error.
say("%-16s %18s %18s %8s %12s", "frailty vs mle", "SD^2 ratio", "mean difference",
    "(MCSE)", "mean SE")
for (design in names(all_est)) {
  e <- all_est[[design]]
  f <- e[e$method == "frailty", ]
  m <- e[e$method == "mle", ]
  ok <- is.finite(f$estimate) & is.finite(m$estimate)
  dif <- f$estimate[ok] - m$estimate[ok]
  say("%-16s %18.3f %18.4f %8.4f %12.4f", design,
      stats::var(f$estimate[ok]) / stats::var(m$estimate[ok]), mean(dif),
      stats::sd(dif) / sqrt(sum(ok)), mean(f$se[ok]))
}
say("Fits that stopped, did not converge or warned: %d", length(problems))
for (p in problems) say("  %s", p)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
stem <- sprintf("informative%s%s%s", if (independent) "_independent" else "",
                if (!is.na(knot_factor)) paste0("_knots", knot_factor) else "",
                if (seed_offset != 0) paste0("_seed", seed_offset) else "")
writeLines(lines, file.path(out_dir, paste0(stem, ".txt")))
saveRDS(all_est, file.path(out_dir, paste0(stem, ".rds")))
