# The likelihood on segments between visits, against the routines on cells
# and against derivatives taken numerically.

segment_table <- function(d, formula, cumulative = FALSE) {
  mf <- model.frame(formula, d, id = id, na.action = na.pass)
  suppressWarnings(voskam:::visit_table(mf, voskam:::estimator("mle"), cumulative, "omit"))
}

# Designs whose segments differ in kind: panels over many grid intervals,
# gaps in follow-up, a covariate that changes between visits, and panels
# of several segments (a running total unknown in between).
segment_designs <- function() {
  d <- irregular_visits(n = 40)
  gaps <- d
  gaps$count[c(2, 9, 20)] <- NA
  varying <- d
  varying$z <- round(rnorm(nrow(d)), 1)
  totals <- common_visits(n = 40)
  totals$total <- ave(totals$count, totals$id, FUN = cumsum)
  totals$total[c(2, 7, 30)] <- NA
  list(
    irregular = segment_table(d, Panel(time, count) ~ x1 + x2),
    gaps = segment_table(gaps, Panel(time, count) ~ x1 + x2),
    varying = segment_table(varying, Panel(time, count) ~ x1 + z),
    "merged totals" = segment_table(totals, Panel(time, total) ~ group + x, cumulative = TRUE),
    "baseline alone" = segment_table(d, Panel(time, count) ~ 1)
  )
}

test_that("the covariance on segments is the covariance routine's on cells", {
  for (name in names(designs <- segment_designs())) {
    v <- designs[[name]]
    p <- nrow(v$x)
    set.seed(3)
    beta <- rnorm(p, sd = 0.3)
    # Some increments 0, as at a maximum.
    lambda <- rexp(v$n_grid) * rbinom(v$n_grid, 1, 0.6)
    ours <- voskam:::segment_covariance(voskam:::likelihood_segments(v), beta, lambda)
    cells <- voskam:::native_covariance(voskam:::likelihood_cells(v), beta, lambda)
    for (key in c("Omega", "S", "scores")) {
      expect_equal(ours[[key]], cells[[key]], tolerance = 1e-12, ignore_attr = TRUE,
                   info = paste(name, key))
    }
    # A fit that kept its cells takes its sandwich from the routine; one on
    # segments from them: the same variance.
    if (p) {
      control <- voskam_control(small_sample = FALSE)
      fit <- list(coefficients = beta, lambda = lambda)
      mle <- voskam:::estimator("mle")
      on_cells <- voskam:::variance_of(c(fit, list(cells = voskam:::likelihood_cells(v))), v,
                                       "sandwich", control, mle)
      expect_equal(on_cells, voskam:::variance_of(fit, v, "sandwich", control, mle),
                   tolerance = 1e-10, info = name)
    }
  }
})

test_that("the gradient and information on segments are the log-likelihood's derivatives", {
  designs <- segment_designs()
  for (name in c("irregular", "varying", "merged totals")) {
    v <- designs[[name]]
    sg <- voskam:::likelihood_segments(v)
    p <- nrow(v$x)
    set.seed(5)
    beta <- rnorm(p, sd = 0.3)
    # Every panel with events needs a mean above 0 here.
    support <- sort(unique(c(sample(v$n_grid, min(8, v$n_grid - 1)),
                             voskam:::stabbing_points(sg$b, sg$e))))
    level <- cumsum(0.5 + rexp(length(support)))
    loglik <- function(theta) {
      voskam:::level_point(sg, theta[seq_len(p)], support, theta[-seq_len(p)])$loglik
    }
    pt <- voskam:::level_point(sg, beta, support, level)
    d <- voskam:::native_segment_derivatives(sg, pt, observed = TRUE)
    theta <- c(beta, level)
    # Steps small enough to keep every increment positive.
    small <- list(d = 1e-3)
    expect_equal(d$gradient, numDeriv::grad(loglik, theta, method.args = small),
                 tolerance = 1e-7, info = name)
    # The information against differences of the gradient: a Hessian from
    # the log-likelihood alone carries errors of 1e-5 here.
    gradient <- function(theta) {
      at <- list(beta = theta[seq_len(p)], support = support, level = theta[-seq_len(p)])
      voskam:::native_segment_derivatives(sg, at, observed = TRUE)$gradient
    }
    expect_equal(d$info, -numDeriv::jacobian(gradient, theta, method.args = small),
                 tolerance = 1e-8, info = name)
  }
})

test_that("at the fit no increment, zero or not, can be moved to a higher likelihood", {
  d <- irregular_visits()
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id)
  expect_identical(fit$algorithm, "support-newton")
  grid <- baseline(fit, reference = "zero")$time
  ll <- function(lambda) twin_loglik(d, coef(fit), lambda, grid, c("x1", "x2"))
  expect_equal(fit$loglik, ll(fit$lambda), tolerance = 1e-10)
  zero <- which(fit$lambda == 0)
  expect_gt(length(zero), 0)
  eps <- 1e-4 * max(fit$lambda)
  raised <- vapply(zero, function(j) {
    lambda <- fit$lambda
    lambda[j] <- eps
    ll(lambda)
  }, numeric(1))
  expect_true(all(raised < fit$loglik))
})

test_that("the start gives every interval with events a positive mean", {
  cases <- list(
    list(from = c(0, 1, 3), to = c(2, 4, 5), points = c(2, 5)),
    list(from = c(0, 0, 0), to = c(1, 2, 3), points = 1),
    list(from = c(4, 0, 2), to = c(5, 1, 3), points = c(1, 3, 5)),
    list(from = integer(0), to = integer(0), points = integer(0))
  )
  for (case in cases) {
    expect_identical(voskam:::stabbing_points(as.integer(case$from), as.integer(case$to)),
                     as.integer(case$points), info = format(case$to))
  }
  v <- segment_designs()$irregular
  sg <- voskam:::likelihood_segments(v)
  control <- voskam_control()
  starts <- list(
    default = voskam:::support_start(v, list(), control, sg),
    naive = voskam:::support_start(v, list(), control, sg, pseudo_fit = function(...) stop(),
                                   mean_fit = function(...) stop()),
    user = voskam:::support_start(v, list(beta = c(0.1, 0.1), lambda = NULL), control, sg)
  )
  for (name in names(starts)) {
    lambda <- starts[[name]]$lambda
    pt <- voskam:::level_point(sg, starts[[name]]$beta, which(lambda > 0),
                                 cumsum(lambda)[lambda > 0])
    expect_true(all(pt$mu[sg$positive] > 0), info = name)
    expect_lt(sum(lambda > 0), v$n_grid, label = name)
  }
})

test_that("the profile scores on segments are the profile routine's on cells", {
  designs <- segment_designs()
  control <- voskam_control(profile_tol = 1e-12, profile_max_iter = 20000)
  for (name in c("irregular", "varying", "merged totals")) {
    v <- designs[[name]]
    fit <- voskam:::fit_visits(v, "mle", "none", list(), voskam_control())
    beta <- fit$internal$beta
    lambda <- fit$internal$lambda
    h <- 0.05
    ours <- voskam:::profile_scores(voskam:::likelihood_segments(v), beta, lambda, h, control)
    cells <- voskam:::likelihood_cells(v)
    native <- .Call(voskam:::`_voskam_profile_gradient_cpp`, cells$X, cells$cell_subject,
                    cells$cell_grid, cells$cell_panel, cells$panel_count, cells$panel_subject,
                    cells$n_subjects, cells$n_grid, beta, lambda, h, 20000, 1e-12)
    expect_true(all(ours$converged), info = name)
    expect_equal(ours$scores, native$gradient, tolerance = 1e-5, ignore_attr = TRUE, info = name)
  }
})

test_that("a level only panels without events move leaves the support", {
  # Subject 1 has two visits without events in a row, at 2 and 3; nothing
  # else starts or ends at 2. How the rise between 1 and 3 is split at 2
  # changes no likelihood, so the fit keeps no support point there, and
  # the information stays non-singular.
  d <- data.frame(id = c(1, 1, 1, 2, 2, 3, 3, 4, 5),
                  time = c(1, 2, 3, 1, 3, 3, 4, 4, 4),
                  count = c(2, 0, 0, 1, 2, 1, 3, 4, 2),
                  x = c(0, 0, 0, 1, 1, 0, 0, 1, 1))
  fit <- voskam(Panel(time, count) ~ x, data = d, id = id)
  expect_identical(fit$algorithm, "support-newton")
  expect_equal(fit$lambda[2], 0)
  sg <- voskam:::likelihood_segments(fit$visits)
  support <- which(fit$internal$lambda > 0)
  pt <- voskam:::level_point(sg, fit$internal$beta, support, cumsum(fit$internal$lambda)[support])
  expect_identical(voskam:::without_flat_levels(sg, pt)$support, support)
  expect_true(all(is.finite(vcov(fit, type = "profile"))))
  twin <- function(lambda) twin_loglik(d, coef(fit), lambda, c(1, 2, 3, 4), "x")
  moved <- fit$lambda
  moved[2:3] <- c(0.4, 0.6) * sum(fit$lambda[2:3])
  expect_equal(twin(moved), fit$loglik, tolerance = 1e-12)
})
