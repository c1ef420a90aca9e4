# visit_test(): the Wald test of the frailty method's coefficients against
# the likelihood fit's, with the variance of their difference from a paired
# subject bootstrap.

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

test_that("the statistic is the difference of the two fits in the bootstrap's variance", {
  d <- visits_with_frailty(150, 1)
  fit <- voskam(Panel(time, count) ~ z, data = d, id = id)
  set.seed(3)
  res <- visit_test(fit, bootstrap = 60)
  expect_s3_class(res, "htest")
  frailty <- voskam(Panel(time, count) ~ z, data = d, id = id, method = "frailty")
  expect_equal(res$coefficients, rbind(frailty = coef(frailty), mle = coef(fit)))
  expect_equal(res$estimate, coef(frailty) - coef(fit))
  expect_equal(unname(res$statistic), unname(res$estimate^2 / res$var[1, 1]))
  expect_equal(res$p.value, stats::pchisq(unname(res$statistic), 1, lower.tail = FALSE))
  expect_identical(unname(res$parameter), 1L)
  expect_identical(res$resamples, c(drawn = 60, used = 60))
  # The same seed, the same resamples; any fit of the data, the same test.
  set.seed(3)
  expect_identical(visit_test(frailty, bootstrap = 60)$statistic, res$statistic)
  # The variance of the difference is the resamples' own: the same subjects
  # drawn by both fits make it smaller than the sum of the two variances
  # where the fits move together.
  expect_lt(res$var[1, 1], vcov(fit, type = "bootstrap")[1, 1] + vcov(frailty)[1, 1])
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
    list(fit = quote(voskam(Panel(time, count) ~ z, data = d, id = id)), bootstrap = 1,
         error = "`bootstrap` must be at least 2"),
    list(fit = quote(stats::lm(count ~ z, data = d)), error = "must be a fit made by voskam()"))
  for (case in cases) {
    fit <- suppressWarnings(eval(case$fit))
    B <- if (is.null(case$bootstrap)) 20 else case$bootstrap
    expect_error(visit_test(fit, bootstrap = B), case$error, fixed = TRUE, info = case$error)
  }
})
