tight <- voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000)

test_that("the likelihood sandwich is the subject-clustered sandwich of the GLM", {
  d <- common_visits()
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = tight)
  g <- glm(count ~ factor(time) + group + x - 1, family = poisson, data = d)
  keep <- c("groupb", "groupc", "x")
  expect_equal(vcov(fit), glm_cluster_vcov(g, d$id)[keep, keep], tolerance = 1e-6)
  expect_equal(rownames(vcov(fit)), keep)
  expect_equal(vcov(fit), t(vcov(fit)))
})

test_that("the estimating-equation sandwich is the clustered GLM sandwich of running totals", {
  d <- common_visits()
  d$total <- ave(d$count, d$id, FUN = cumsum)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, method = "mean",
                control = tight)
  g <- glm(total ~ factor(time) + group + x - 1, family = poisson, data = d)
  keep <- c("groupb", "groupc", "x")
  expect_equal(vcov(fit), glm_cluster_vcov(g, d$id)[keep, keep], tolerance = 1e-7)
})

test_that("the profile variance is the profile-likelihood sandwich", {
  # With common visit times the baseline profiles out in closed form: each
  # increment is the interval's total count over its total risk.
  d <- common_visits(n = 60)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, variance = "profile",
                control = voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000, h = 0.01,
                                         profile_tol = 1e-12, profile_max_iter = 1e5))
  x <- model.matrix(~ group + x, d)[, -1]
  # The step is taken on the standardised covariates: h / sd on each
  # coefficient as given.
  step <- 0.01 / fit$visits$scale
  profile_ll <- function(beta) {
    risk <- exp(drop(x %*% beta))
    lambda <- tapply(d$count, d$time, sum) / tapply(risk, d$time, sum)
    mu <- lambda[as.character(d$time)] * risk
    rowsum(dpois(d$count, mu, log = TRUE), d$id)
  }
  base <- profile_ll(coef(fit))
  scores <- sapply(seq_along(coef(fit)), function(k) {
    b <- coef(fit)
    b[k] <- b[k] + step[k]
    (profile_ll(b) - base) / step[k]
  })
  # The observed profile information, by numerical differences of the
  # summed closed-form profile log-likelihood, on both sides.
  info <- -numDeriv::hessian(function(b) sum(profile_ll(b)), coef(fit))
  bread <- solve(info)
  expect_equal(vcov(fit), bread %*% crossprod(scores) %*% bread, tolerance = 1e-5,
               ignore_attr = TRUE)
  expect_equal(fit$variance, "profile")
})

test_that("the default profile step is one over the root of the number of subjects", {
  d <- common_visits(n = 49)
  fit <- voskam(Panel(time, count) ~ x, data = d, id = id, control = tight)
  by_default <- vcov(fit, type = "profile")
  explicit <- voskam(Panel(time, count) ~ x, data = d, id = id, variance = "profile",
                     control = voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000, h = 1 / 7))
  other <- voskam(Panel(time, count) ~ x, data = d, id = id, variance = "profile",
                  control = voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000, h = 0.5))
  expect_equal(by_default, vcov(explicit))
  expect_false(isTRUE(all.equal(by_default, vcov(other))))
})

test_that("vcov() gives another estimate of the same fit on request", {
  d <- irregular_visits()
  sandwich <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id)
  profile <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, variance = "profile")
  none <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, variance = "none")
  expect_equal(vcov(sandwich, type = "profile"), vcov(profile))
  expect_equal(vcov(profile, type = "sandwich"), vcov(sandwich))
  expect_equal(vcov(none, type = "sandwich"), vcov(sandwich))
  expect_true(all(is.na(vcov(none))))
  expect_equal(dimnames(vcov(none)), list(c("x1", "x2"), c("x1", "x2")))
  expect_true(all(diag(vcov(profile)) > 0))

  by_mean <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "mean",
                  variance = "none")
  mean_sandwich <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "mean")
  expect_equal(vcov(by_mean, type = "sandwich"), vcov(mean_sandwich))
  expect_error(vcov(by_mean, type = "profile"), "needs a likelihood fit", fixed = TRUE)
  expect_error(vcov(sandwich, type = "jackknife"), "should be one of")
})

test_that("an unusable variance is NA with a warning, not an error", {
  d <- irregular_visits(n = 30)
  expect_warning(
    fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, variance = "profile",
                  control = voskam_control(profile_max_iter = 1)),
    "did not converge in every profile-likelihood evaluation")
  expect_true(fit$converged)
  expect_warning(
    v <- voskam(Panel(time, count) ~ x1, data = d, id = id, variance = "profile",
                control = voskam_control(h = 1e4)),
    "The profile variance could not be computed: The linear predictor overflowed")
  expect_true(all(is.na(v$var)))
  expect_equal(coef(v), coef(voskam(Panel(time, count) ~ x1, data = d, id = id)))
  expect_warning(v <- voskam:::sandwich_from(matrix(0, 2, 2), diag(2), 10), "singular")
  expect_true(all(is.na(v)))
  expect_equal(dim(v), c(2L, 2L))
})
