# method = "pseudo": time of one fit, and whether the sandwich standard error
# matches the spread of the estimates over replicate data sets (and the 95%
# Wald intervals cover). Not part of run.sh: about a minute on one core.
#
#   Rscript bench/pseudo_check.R [replicates]   (default 200)
#
# Design: n = 400 subjects, 1-6 visits each, x1 ~ Bernoulli(0.5),
# x2 ~ U(0, 1), beta = (0.5, -0.5), baseline mean 2t. Events come from a
# Poisson process, with or without a gamma frailty of variance 0.5 (the
# counts are then overdispersed, which the sandwich allows for). Visit times
# are U(0, 10] ("continuous": every time distinct) or a random subset of
# 1, ..., 10 ("grid").

suppressPackageStartupMessages(library(voskam))

args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args)) as.integer(args[1]) else 200L
beta <- c(x1 = 0.5, x2 = -0.5)

simulate <- function(n = 400, times = c("continuous", "grid"), frailty = 0) {
  times <- match.arg(times)
  k <- sample(6L, n, replace = TRUE)
  id <- rep(seq_len(n), k)
  t <- unlist(lapply(k, function(m) {
    sort(if (times == "continuous") runif(m, 0, 10) else sample(10L, m))
  }))
  x1 <- rbinom(n, 1, 0.5)
  x2 <- runif(n)
  g <- if (frailty > 0) rgamma(n, shape = 1 / frailty, rate = 1 / frailty) else rep(1, n)
  rate <- g * exp(beta[1] * x1 + beta[2] * x2)
  first <- !duplicated(id)
  since <- t - c(0, t[-length(t)])
  since[first] <- t[first]
  data.frame(id = id, time = t, count = rpois(length(id), 2 * since * rate[id]),
             x1 = x1[id], x2 = x2[id])
}

fit_one <- function(d) {
  voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "pseudo")
}

# One fit, timed: the median over repetitions of the process time.
set.seed(20240601)
d <- simulate()
invisible(fit_one(d))  # byte-compile and load before timing
reps <- 20L
seconds <- vapply(seq_len(reps), function(i) system.time(fit <- fit_one(d))[["elapsed"]],
                  numeric(1))
fit <- fit_one(d)
cat(sprintf("One fit, n = 400 (%d visits, %d distinct times): median %.3f s over %d runs, %d iterations, %s.\n",
            nrow(d), nrow(baseline(fit)), median(seconds), reps, fit$iterations,
            if (fit$converged) "converged" else "NOT converged"))

check <- function(times, frailty) {
  out <- t(vapply(seq_len(replicates), function(r) {
    f <- fit_one(simulate(times = times, frailty = frailty))
    c(coef(f), sqrt(diag(vcov(f))), f$iterations)
  }, numeric(5)))
  est <- out[, 1:2]
  se <- out[, 3:4]
  cover <- colMeans(abs(est - rep(beta, each = nrow(est))) <= qnorm(0.975) * se)
  data.frame(times = times, frailty = frailty, term = names(beta),
             bias = round(colMeans(est) - beta, 4), sd = round(apply(est, 2, sd), 4),
             mean_se = round(colMeans(se), 4),
             se_over_sd = round(colMeans(se) / apply(est, 2, sd), 3),
             coverage = round(cover, 3), iterations = round(mean(out[, 5]), 1),
             row.names = NULL)
}

cat(sprintf("\n%d replicates per row; coverage of nominal 95%% Wald intervals ", replicates),
    sprintf("(Monte Carlo SE about %.3f).\n", sqrt(0.95 * 0.05 / replicates)), sep = "")
set.seed(1)
print(do.call(rbind, list(check("continuous", 0), check("continuous", 0.5),
                          check("grid", 0), check("grid", 0.5))))
