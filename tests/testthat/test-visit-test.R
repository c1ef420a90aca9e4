# visit_test(): the Wald test of the frailty method's coefficients against
# the likelihood fit's, in the sandwich variance of their difference, its
# p-value from a paired subject bootstrap of the statistic.

# A frailty drives the events and, with `informative`, how often a subject
# is seen and when follow-up ends.
visits_with_frailty <- function(n, seed, informative = TRUE) {
  set.seed(seed)
  g <- stats::rgamma(n, 1, 1)
  z <- stats::rbinom(n, 1, 0.5)
  h <- if (informative) g else rep(1, n)
  end <- pmin(10, stats::rexp(n, 0.15 * h * exp(0.7 * z)))
  rows <- lapply(seq_len(n), function(i) {
    t <- cumsum(stats::rexp(40, 0.8 * h[i]))
    t <- c(t[t < end[i]], end[i])
    data.frame(id = i, time = t, z = z[i],
               count = stats::rpois(length(t), g[i] * diff(c(0, t)) * exp(0.5 * z[i])))
  })
  do.call(rbind, rows)
}

test_that("the statistic is the difference of the two fits in its sandwich variance", {
  d <- visits_with_frailty(150, 1)
  d$age <- round(stats::rnorm(150, 60, 10))[d$id]
  fit <- voskam(Panel(time, count) ~ z + age, data = d, id = id)
  set.seed(3)
  res <- visit_test(fit, bootstrap = 60)
  expect_s3_class(res, "htest")
  frailty <- voskam(Panel(time, count) ~ z + age, data = d, id = id, method = "frailty")
  expect_equal(res$coefficients, rbind(frailty = coef(frailty), mle = coef(fit)))
  expect_equal(res$estimate, coef(frailty) - coef(fit))
  expect_equal(unname(res$statistic), drop(res$estimate %*% solve(res$var, res$estimate)))
  expect_equal(res$p.chisq, stats::pchisq(unname(res$statistic), 2, lower.tail = FALSE))
  expect_identical(unname(res$parameter), 2L)
  expect_identical(res$resamples, c(drawn = 60, used = 60))
  # A bootstrap p-value: one more than the resamples at or above, over one
  # more than the resamples.
  expect_true(res$p.value * 61 == round(res$p.value * 61) && res$p.value > 0)
  # The variance is that of the subjects' influence on the difference: on
  # each fit alone the same influence gives that fit's sandwich (the
  # likelihood's without its small-sample correction), and the two parts
  # are correlated as two estimates of one coefficient are.
  ns <- asNamespace("voskam")
  f_part <- ns$to_user_beta(frailty$visits, ns$frailty_influence(
    list(shape = frailty$shape), frailty$visits, frailty$visits$n_subjects))
  m_part <- ns$to_user_beta(fit$visits, ns$likelihood_influence(
    list(coefficients = fit$internal$beta, lambda = fit$internal$lambda), fit$visits))
  plain <- voskam_control(small_sample = FALSE)
  expect_equal(unname(tcrossprod(f_part)), unname(vcov(frailty, type = "sandwich", control = plain)),
               tolerance = 1e-10)
  expect_equal(unname(tcrossprod(m_part)),
               unname(vcov(fit, type = "sandwich", control = plain)),
               tolerance = 1e-8)
  expect_equal(unname(res$var), unname(tcrossprod(f_part - m_part)), tolerance = 1e-8)
  expect_gt(stats::cor(f_part[1, ], m_part[1, ]), 0.3)
  # The same seed, the same resamples; any fit of the data, the same test.
  set.seed(3)
  again <- visit_test(frailty, bootstrap = 60)
  expect_identical(again$statistic, res$statistic)
  expect_identical(again$p.value, res$p.value)
})

test_that("a fit kept without its model frame reads its data again, missing values and all", {
  d <- visits_with_frailty(100, 2)
  d$count[c(3, 20)] <- NA
  fits <- lapply(c(TRUE, FALSE), function(model) {
    suppressWarnings(voskam(Panel(time, count) ~ z, data = d, id = id, model = model))
  })
  tests <- lapply(fits, function(f) {
    set.seed(4)
    visit_test(f, bootstrap = 20)
  })
  expect_identical(tests[[1]]$statistic, tests[[2]]$statistic)
  expect_true(is.finite(tests[[1]]$statistic))
})

test_that("visit_test() says why where there is nothing to test or no test to make", {
  d <- visits_with_frailty(60, 5)
  varying <- d
  varying$z <- stats::rbinom(nrow(d), 1, 0.5)
  # Everyone seen at the same times to the same end: the two fits coincide.
  schedule <- expand.grid(time = 1:4, id = 1:40)
  schedule$z <- schedule$id %% 2
  set.seed(6)
  schedule$count <- stats::rpois(nrow(schedule), exp(0.4 * schedule$z))
  # Visits at each subject's own times, but everyone's last at 10: the
  # fits then agree only to their tolerances, and the test must not read
  # that rounding as a difference.
  together <- do.call(rbind, lapply(1:40, function(i) {
    t <- c(sort(round(stats::runif(3, 0, 10), 2)), 10)
    data.frame(id = i, time = t, z = i %% 2, count = stats::rpois(4, diff(c(0, t))))
  }))
  cases <- list(
    list(fit = quote(voskam(Panel(time, count) ~ z, data = schedule, id = id)),
         error = "followed to the same time"),
    list(fit = quote(voskam(Panel(time, count) ~ z, data = together, id = id)),
         error = "followed to the same time"),
    list(fit = quote(voskam(Panel(time, count) ~ z, data = varying, id = id)),
         error = "needs covariates fixed per subject"),
    list(fit = quote(voskam(Panel(time, count) ~ 1, data = d, id = id)),
         error = "no coefficients to compare"),
    list(fit = quote(voskam(Panel(time, count) ~ z, data = d, id = id)), bootstrap = 10,
         error = "at least 19 resamples"),
    list(fit = quote(stats::lm(count ~ z, data = d)), error = "must be a fit made by voskam()"))
  for (case in cases) {
    fit <- suppressWarnings(eval(case$fit))
    B <- if (is.null(case$bootstrap)) 20 else case$bootstrap
    expect_error(visit_test(fit, bootstrap = B), case$error, fixed = TRUE, info = case$error)
  }
})
