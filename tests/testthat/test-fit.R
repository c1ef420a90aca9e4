tight <- voskam_control(tol = 1e-11, max_iter = 5000)

test_that("with common visit times the likelihood fit is the Poisson GLM", {
  d <- common_visits()
  for (accelerate in c(TRUE, FALSE)) {
    fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id,
                  control = voskam_control(tol = 1e-11, max_iter = 5000,
                                           accelerate = accelerate))
    g <- glm(count ~ factor(time) + group + x - 1, family = poisson, data = d)
    expect_true(fit$converged)
    expect_equal(coef(fit), coef(g)[c("groupb", "groupc", "x")], tolerance = 1e-7)
    expect_equal(baseline(fit)$mean, cumsum(exp(coef(g)[1:4])), tolerance = 1e-7,
                 ignore_attr = TRUE)
    expect_equal(logLik(fit), logLik(g), tolerance = 1e-9, ignore_attr = TRUE)
  }
})

test_that("the estimating-equation fit is the Poisson GLM of running totals", {
  d <- common_visits()
  d$total <- ave(d$count, d$id, FUN = cumsum)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, method = "ee",
                control = tight)
  g <- glm(total ~ factor(time) + group + x - 1, family = poisson, data = d)
  expect_true(fit$converged)
  expect_equal(coef(fit), coef(g)[c("groupb", "groupc", "x")], tolerance = 1e-8)
  expect_equal(baseline(fit)$mean, exp(coef(g)[1:4]), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("with irregular visits the fit maximises the panel likelihood", {
  d <- irregular_visits()
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, control = tight)
  grid <- baseline(fit)$time
  expect_equal(grid, sort(unique(d$time)))
  ll <- function(beta, lambda) twin_loglik(d, beta, lambda, grid, c("x1", "x2"))
  expect_equal(fit$loglik, ll(coef(fit), fit$lambda), tolerance = 1e-10)

  score <- numDeriv::grad(function(b) ll(b, fit$lambda), coef(fit))
  expect_lt(max(abs(score)), 1e-4)
  # No baseline increment can be scaled up or down to a higher likelihood.
  for (eps in c(-1e-3, 1e-3)) {
    moved <- vapply(seq_along(fit$lambda), function(j) {
      lambda <- fit$lambda
      lambda[j] <- lambda[j] * (1 + eps)
      ll(coef(fit), lambda)
    }, numeric(1))
    expect_true(all(moved <= fit$loglik + 1e-9))
  }
  expect_true(all(diff(baseline(fit)$mean) >= 0))
})

test_that("acceleration changes the path, not the estimate", {
  d <- irregular_visits()
  plain <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                  control = voskam_control(tol = 1e-11, max_iter = 20000, accelerate = FALSE))
  fast <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, control = tight)
  expect_equal(coef(fast), coef(plain), tolerance = 1e-5)
  expect_equal(fast$loglik, plain$loglik, tolerance = 1e-9)
  expect_lt(fast$iterations, plain$iterations)
})

test_that("the fit does not depend on row order or on how subjects are named", {
  d <- irregular_visits(n = 40)
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, control = tight)
  shuffled <- d[sample(nrow(d)), ]
  shuffled$id <- paste0("s", shuffled$id)
  again <- voskam(Panel(time, count) ~ x1 + x2, data = shuffled, id = id, control = tight)
  expect_equal(coef(again), coef(fit), tolerance = 1e-8)
  expect_equal(baseline(again), baseline(fit), tolerance = 1e-8)
  expect_equal(again$loglik, fit$loglik, tolerance = 1e-10)
})

test_that("subset and na.action pick the visits as in lm()", {
  d <- irregular_visits(n = 40)
  kept <- d$id != 3
  with_na <- d
  with_na$x1[!kept] <- NA
  by_subset <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, subset = id != 3)
  by_na <- voskam(Panel(time, count) ~ x1 + x2, data = with_na, id = id)
  direct <- voskam(Panel(time, count) ~ x1 + x2, data = d[kept, ], id = id)
  expect_equal(coef(by_subset), coef(direct))
  expect_equal(coef(by_na), coef(direct))
  expect_equal(by_na$nobs, sum(kept))
  expect_error(voskam(Panel(time, count) ~ x1 + x2, data = with_na, id = id,
                      na.action = na.fail), "missing values")
})

test_that("a baseline-only fit has no coefficients", {
  d <- irregular_visits(n = 40)
  for (method in c("mle", "ee")) {
    fit <- voskam(Panel(time, count) ~ 1, data = d, id = id, method = method)
    expect_length(coef(fit), 0)
    expect_equal(dim(vcov(fit)), c(0L, 0L))
    expect_true(fit$converged)
    expect_equal(nrow(baseline(fit)), length(unique(d$time)))
  }
})

test_that("starting values are taken by name or by position", {
  d <- common_visits(n = 60)
  ref <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = tight)
  named <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = tight,
                  start = c(x = -0.2, groupc = 0.1, groupb = 0.3))
  positional <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = tight,
                       start = c(0.3, 0.1, -0.2))
  expect_equal(coef(named), coef(ref), tolerance = 1e-6)
  expect_equal(coef(positional), coef(ref), tolerance = 1e-6)
})

test_that("running out of iterations warns and is flagged", {
  d <- irregular_visits(n = 40)
  for (method in c("mle", "ee")) {
    expect_warning(
      fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = method,
                    control = voskam_control(max_iter = 1)),
      "did not converge in 1 iterations")
    expect_false(fit$converged)
    expect_output(print(fit), "did not converge")
  }
})

test_that("bad calls are refused with a message naming the problem", {
  d <- irregular_visits(n = 20)
  d$twice <- 2 * d$x2
  d$const <- 1
  cases <- list(
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d)), msg = "`id` is required"),
    list(call = quote(voskam("count ~ x1", data = d, id = id)), msg = "must be a formula"),
    list(call = quote(voskam(count ~ x1, data = d, id = id)), msg = "Panel(time, count)"),
    list(call = quote(voskam(cbind(time, count) ~ x1, data = d, id = id)),
         msg = "Panel(time, count)"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = id, method = "ee",
                             variance = "profile")), msg = "needs a likelihood"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = id, method = "glm")),
         msg = "should be one of"),
    list(call = quote(voskam(Panel(time, count) ~ x2 + twice, data = d, id = id)),
         msg = "collinear"),
    list(call = quote(voskam(Panel(time, count) ~ x2 + const, data = d, id = id)),
         msg = "collinear"),
    list(call = quote(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, start = 1)),
         msg = "`start` must hold 2 finite coefficients"),
    list(call = quote(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                             start = c(1, NA))), msg = "`start` must hold 2"),
    list(call = quote(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                             start = c(x1 = 0, x3 = 0))), msg = "names of `start`"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = cbind(id, id))),
         msg = "`id` must be a vector")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$msg, fixed = TRUE)
  }
})

test_that("control settings are checked", {
  cases <- list(
    list(args = list(max_iter = -1), msg = "`max_iter` must be a single whole number"),
    list(args = list(max_iter = 2.5), msg = "`max_iter` must be a single whole number"),
    list(args = list(max_iter = NA), msg = "`max_iter` must be a single whole number"),
    list(args = list(max_iter = 1:2), msg = "`max_iter` must be a single whole number"),
    list(args = list(max_iter = 2^40), msg = "`max_iter` must be a single whole number"),
    list(args = list(profile_max_iter = "10"), msg = "`profile_max_iter` must be"),
    list(args = list(tol = 0), msg = "`tol` must be a single positive number"),
    list(args = list(tol = NaN), msg = "`tol` must be a single positive number"),
    list(args = list(profile_tol = -1), msg = "`profile_tol` must be"),
    list(args = list(h = 0), msg = "`h` must be a single positive number"),
    list(args = list(accelerate = NA), msg = "`accelerate` must be TRUE or FALSE"),
    list(args = list(accelerate = "yes"), msg = "`accelerate` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(do.call(voskam_control, case$args), case$msg, fixed = TRUE)
  }
  d <- irregular_visits(n = 20)
  expect_error(voskam(Panel(time, count) ~ x1, data = d, id = id, control = list(tolerance = 1)),
               "Unknown setting in `control`: tolerance", fixed = TRUE)
  expect_error(voskam(Panel(time, count) ~ x1, data = d, id = id, control = 1),
               "`control` must be a list", fixed = TRUE)
  # A plain list gets the defaults for what it leaves out.
  fit <- voskam(Panel(time, count) ~ x1, data = d, id = id, control = list(tol = 1e-6))
  expect_equal(fit$control$max_iter, 1000)
  expect_null(fit$control$h)
})

test_that("the bladder tumour visits fit to a likelihood maximum", {
  skip_if_not_installed("survival")
  # Tumours counted at the visits that found a recurrence; none at the last
  # visit of follow-up. Visits of unknown count are left out.
  b <- survival::bladder1[survival::bladder1$stop > 0, ]
  b$count <- ifelse(b$status == 1, suppressWarnings(as.numeric(b$rtumor)), 0)
  b <- b[!is.na(b$count), ]
  fit <- voskam(Panel(stop, count) ~ treatment + number + size, data = b, id = id,
                control = tight)
  expect_true(fit$converged)
  expect_equal(fit$n, length(unique(b$id)))
  x <- model.matrix(~ treatment + number + size, b)[, -1]
  d <- data.frame(id = b$id, time = b$stop, count = b$count, x)
  covariates <- colnames(d)[-(1:3)]
  ll <- function(beta) twin_loglik(d, beta, fit$lambda, baseline(fit)$time, covariates)
  expect_equal(fit$loglik, ll(coef(fit)), tolerance = 1e-10)
  expect_lt(max(abs(numDeriv::grad(ll, coef(fit)))), 1e-4)
  expect_true(all(is.finite(vcov(fit))))
})
