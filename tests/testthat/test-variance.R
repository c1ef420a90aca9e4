tight <- voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000)
uncorrected <- voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000,
                              small_sample = FALSE)

# Mancl & DeRouen's (2001) bias-corrected sandwich of a Poisson GLM, subjects
# as clusters, from its model matrix: each subject's residuals times
# (I - H_ii)^-1, H_ii = diag(mu_i) X_i (X' diag(mu) X)^-1 X_i'.
glm_mancl_derouen_vcov <- function(g, id) {
  X <- model.matrix(g)
  mu <- fitted(g)
  e <- g$y - mu
  bread <- solve(crossprod(X * sqrt(mu)))
  U <- t(sapply(split(seq_along(mu), id), function(k) {
    Xk <- X[k, , drop = FALSE]
    H <- mu[k] * Xk %*% bread %*% t(Xk)
    crossprod(Xk, solve(diag(length(k)) - H, e[k]))
  }))
  bread %*% crossprod(U) %*% bread
}

test_that("the likelihood sandwich is the subject-clustered sandwich of the GLM", {
  d <- common_visits()
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = uncorrected)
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
                control = uncorrected)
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

test_that("the corrected sandwich is Mancl and DeRouen's of the GLM with a parameter per time", {
  # Each method is a Poisson GLM with a baseline parameter per visit time
  # (per pooled block for the pseudo-likelihood): of the counts since the
  # last visit on a common schedule, or of the running totals on any. On
  # `some`, subjects seen at a few of six times, the pseudo-likelihood pools
  # times, and many subjects have two visits in one block.
  common <- common_visits(n = 90)
  set.seed(2)
  n <- 80
  k <- sample(2:4, n, replace = TRUE)
  some <- do.call(rbind, lapply(seq_len(n), function(i) {
    data.frame(id = i, time = sort(sample(1:6, k[i])))
  }))
  some$group <- factor(sample(c("a", "b", "c"), n, replace = TRUE)[some$id])
  some$x <- rnorm(n)[some$id]
  Lambda <- c(0, 1, 1.1, 1.2, 2.5, 2.6, 4)
  prev <- ave(some$time, some$id, FUN = function(t) c(0, t[-length(t)]))
  some$count <- rpois(nrow(some), (Lambda[some$time + 1] - Lambda[prev + 1]) *
                        exp(0.4 * (some$group == "b") - 0.3 * some$x))
  cases <- list(list(method = "mle", data = common), list(method = "mean", data = common),
                list(method = "mean", data = some), list(method = "pseudo", data = some))
  keep <- c("groupb", "groupc", "x")
  for (case in cases) {
    d <- case$data
    info <- paste(case$method, nrow(d))
    fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, method = case$method,
                  control = tight)
    expect_identical(fit$var_correction, "Mancl-DeRouen")
    d$level <- factor(d$time)
    if (case$method == "pseudo") {
      block <- match(baseline(fit, reference = "zero")$mean, unique(baseline(fit, reference = "zero")$mean))
      d$level <- factor(block[match(d$time, baseline(fit, reference = "zero")$time)])
      expect_gt(sum(duplicated(d[c("id", "level")])), 20)
    }
    d$total <- ave(d$count, d$id, FUN = cumsum)
    response <- if (case$method == "mle") "count" else "total"
    g <- glm(reformulate(c("level", "group", "x", "-1"), response), family = poisson, data = d)
    expect_equal(coef(fit), coef(g)[keep], tolerance = 1e-6, info = info)
    expect_equal(vcov(fit), glm_mancl_derouen_vcov(g, d$id)[keep, keep], tolerance = 1e-6,
                 info = info)
    expect_equal(vcov(fit, type = "sandwich", control = uncorrected),
                 glm_cluster_vcov(g, d$id)[keep, keep], tolerance = 1e-6, info = info)
  }
})

test_that("the corrected likelihood sandwich on segments is Mancl and DeRouen's in the levels", {
  # The same correction with the baseline's parameters its levels at the
  # support points: on a common schedule it is the GLM's (the leverages do
  # not depend on how the baseline is parametrised), and on irregular times
  # it is computed here from the panel means written out in (beta, levels),
  # their derivatives taken numerically.
  d <- common_visits(n = 80)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = tight)
  g <- glm(count ~ factor(time) + group + x - 1, family = poisson, data = d)
  keep <- c("groupb", "groupc", "x")
  v <- fit$visits
  pieces <- voskam:::support_pieces(voskam:::likelihood_segments(v), fit$internal$beta,
                                    fit$internal$lambda)
  on_segments <- voskam:::leverage_sandwich(pieces, keep) / tcrossprod(v$scale)
  expect_equal(on_segments, glm_mancl_derouen_vcov(g, d$id)[keep, keep], tolerance = 1e-6,
               ignore_attr = TRUE)

  d <- irregular_visits(n = 60)
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                control = voskam_control(tol = 1e-10, loglik_tol = 0))
  expect_identical(fit$algorithm, "support-newton")
  d <- d[order(d$id, d$time), ]
  prev <- ave(d$time, d$id, FUN = function(t) c(0, t[-length(t)]))
  grid <- baseline(fit, reference = "zero")$time
  support <- grid[fit$lambda > 0]
  X <- as.matrix(d[c("x1", "x2")])
  means <- function(theta) {
    level <- c(0, theta[-(1:2)])
    Lambda <- function(t) level[findInterval(t, support) + 1L]
    (Lambda(d$time) - Lambda(prev)) * exp(drop(X %*% theta[1:2]))
  }
  theta <- c(coef(fit), baseline(fit, reference = "zero")$mean[fit$lambda > 0])
  mu <- means(theta)
  ok <- mu > 0
  D <- numDeriv::jacobian(means, theta)[ok, ]
  mu <- mu[ok]
  e <- d$count[ok] - mu
  id <- d$id[ok]
  bread <- solve(crossprod(D / sqrt(mu)))
  U <- t(sapply(split(seq_along(mu), id), function(k) {
    Dk <- D[k, , drop = FALSE]
    H <- Dk %*% bread %*% t(Dk / mu[k])
    crossprod(Dk / mu[k], MASS::ginv(diag(length(k)) - H) %*% e[k])
  }))
  expect_equal(vcov(fit), (bread %*% crossprod(U) %*% bread)[1:2, 1:2], tolerance = 1e-6,
               ignore_attr = TRUE)
})

test_that("the correction enlarges the sandwich where it must, and vanishes in large samples", {
  # One visit per subject: each subject's term is the uncorrected one times
  # 1 / ((1 - h) - h_beta) >= 1, h and h_beta its leverage in the baseline
  # and in the coefficients.
  set.seed(8)
  one <- data.frame(id = 1:50, time = sample(c(1, 2, 4), 50, replace = TRUE), x = rnorm(50),
                    z = rbinom(50, 1, 0.5))
  one$count <- rpois(50, one$time * exp(0.5 * one$x + 0.3 * one$z))
  for (method in c("mle", "mean", "pseudo")) {
    fit <- voskam(Panel(time, count) ~ x + z, data = one, id = id, method = method)
    gap <- vcov(fit) - vcov(fit, type = "sandwich", control = uncorrected)
    expect_gt(min(eigen(gap, symmetric = TRUE, only.values = TRUE)$values), 0)
  }
  # Leverages shrink as 1 / n: the ratio of the variances goes to 1.
  cases <- list(
    list(data = common_visits(n = 3000), f = Panel(time, count) ~ group + x, most = 1.01,
         methods = c("mle", "mean", "pseudo")),
    list(data = irregular_visits(n = 1500), f = Panel(time, count) ~ x1 + x2, most = 1.05,
         methods = c("mle", "pseudo")))
  for (case in cases) {
    for (method in case$methods) {
      fit <- voskam(case$f, data = case$data, id = id, method = method)
      ratio <- diag(vcov(fit)) / diag(vcov(fit, type = "sandwich", control = uncorrected))
      expect_true(all(ratio > 1 & ratio < case$most), info = method)
    }
  }
})

test_that("the fit records its sandwich's correction, and vcov() gives either", {
  d <- irregular_visits(n = 50)
  f <- Panel(time, count) ~ x1 + x2
  fit <- voskam(f, data = d, id = id)
  plain <- voskam(f, data = d, id = id, control = voskam_control(small_sample = FALSE))
  expect_identical(fit$var_correction, "Mancl-DeRouen")
  expect_identical(plain$var_correction, "none")
  expect_equal(coef(plain), coef(fit))
  off <- voskam_control(small_sample = FALSE)
  # Asked of a fit, with or without the type, and back again.
  expect_equal(vcov(fit, type = "sandwich", control = off), vcov(plain))
  expect_equal(vcov(fit, control = off), vcov(plain))
  expect_equal(vcov(plain, control = voskam_control()), vcov(fit))
  expect_equal(vcov(plain, type = "sandwich"), vcov(plain))
  expect_output(print(summary(fit)),
                "(sandwich variance, Mancl-DeRouen small-sample correction)", fixed = TRUE)
  expect_output(print(summary(plain)), "(sandwich variance, without small-sample correction)",
                fixed = TRUE)
  # Other variances have no such correction.
  for (variance in c("profile", "none")) {
    other <- voskam(f, data = d, id = id, variance = variance)
    expect_null(other$var_correction)
  }
  expect_output(print(summary(other)), "(no variance computed)", fixed = TRUE)
  expect_true(all(is.na(vcov(other, control = off))))
  profile <- voskam(f, data = d, id = id, variance = "profile")
  expect_output(print(summary(profile)), "(profile variance):", fixed = TRUE)
  expect_error(voskam_control(small_sample = NA), "`small_sample` must be TRUE or FALSE.",
               fixed = TRUE)
  expect_error(voskam(f, data = d, id = id, control = list(small_sample = "yes")),
               "`small_sample` must be TRUE or FALSE.", fixed = TRUE)
})

test_that("a coefficient that one subject determines has no corrected standard error", {
  # Only subject 3 has `special`: its coefficient fits that subject's
  # counts exactly, its leverage is 1, and (I - H_ii)^-1 does not exist.
  d <- common_visits(n = 40)
  d$special <- as.numeric(d$id == 3)
  # On visits at their own times the likelihood fit stops at its tolerance,
  # which leaves that leverage 1 less about the tolerance, not less rounding.
  own <- mixed_visits(100, 4)
  own$x <- own$x2
  own$special <- as.numeric(own$id == own$id[own$count > 0][1])
  cases <- list(list(data = d, method = "mle"), list(data = d, method = "mean"),
                list(data = own, method = "mle"), list(data = own, method = "frailty"))
  for (case in cases) {
    info <- paste(case$method, nrow(case$data))
    expect_warning(
      fit <- voskam(Panel(time, count) ~ x + special, data = case$data, id = id,
                    method = case$method),
      "alone carr[a-z]* the information on `special`, so no standard errors", info = info)
    expect_true(all(is.na(vcov(fit))), info = info)
    expect_true(all(is.finite(coef(fit))), info = info)
    expect_true(all(is.finite(vcov(fit, type = "sandwich", control = uncorrected))), info = info)
  }
})
