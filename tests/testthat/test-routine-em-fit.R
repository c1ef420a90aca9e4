# The maximum-likelihood EM fit, with and without squared extrapolation.

em_fit <- function(args) routine_call("em_fit_cpp", args)

test_that("with one cell per panel interval the fit is the Poisson GLM", {
  d <- routine_one_cell_data()
  g <- cell_glm(d)
  for (accelerate in c(TRUE, FALSE)) {
    res <- em_fit(em_args(d, accelerate = accelerate))
    expect_true(res$converged)
    expect_lt(res$criterion, 1e-12)
    expect_equal(drop(res$beta), unname(coef(g)[1:2]), tolerance = 1e-6)
    expect_equal(drop(res$lambda), unname(exp(coef(g)[-(1:2)])), tolerance = 1e-6)
    expect_equal(res$loglik, as.numeric(logLik(g)), tolerance = 1e-6)
  }
})

test_that("with panels across grid intervals the fit maximises the panel likelihood", {
  skip_if_not_installed("numDeriv")
  p <- routine_panel_data()
  loglik_r <- function(theta) {
    mu <- panel_means_r(p, theta[1:2], theta[-(1:2)])
    sum(stats::dpois(p$panel_count, mu, log = TRUE))
  }
  plain <- em_fit(em_args(p, tol = 1e-10, accelerate = FALSE))
  fast <- em_fit(em_args(p, tol = 1e-10))
  for (res in list(plain, fast)) {
    theta <- c(res$beta, res$lambda)
    expect_true(res$converged)
    expect_true(all(res$lambda > 0))
    expect_equal(res$loglik, loglik_r(theta), tolerance = 1e-10)
    # The score vanishes at the maximum.
    expect_lt(max(abs(numDeriv::grad(loglik_r, theta))), 1e-6)
  }
  expect_equal(fast$beta, plain$beta, tolerance = 1e-7)
  expect_equal(fast$lambda, plain$lambda, tolerance = 1e-7)
  # Plain EM makes exactly one pass per iteration; extrapolation needs fewer
  # passes in all on slowly converging data.
  expect_identical(plain$passes, plain$iterations)
  expect_gt(fast$passes, fast$iterations)
  expect_lt(fast$passes, plain$passes)
})

test_that("the result is a list of one-column matrices, double counters and a logical flag", {
  d <- routine_one_cell_data()
  res <- em_fit(em_args(d))
  expect_named(res, c("beta", "lambda", "loglik", "iterations", "passes", "converged",
                      "criterion"))
  expect_identical(dim(res$beta), c(2L, 1L))
  expect_identical(dim(res$lambda), c(4L, 1L))
  for (key in c("beta", "lambda", "loglik", "iterations", "passes", "criterion")) {
    expect_identical(typeof(res[[key]]), "double", label = key)
  }
  for (key in c("loglik", "iterations", "passes", "converged", "criterion")) {
    expect_length(res[[key]], 1)
    expect_null(attributes(res[[key]]))
  }
  expect_identical(typeof(res$converged), "logical")
})

test_that("the iteration limit, the tolerance and the start decide when the fit stops", {
  d <- routine_one_cell_data()
  g <- cell_glm(d)
  mle_beta <- unname(coef(g)[1:2])
  mle_lambda <- unname(exp(coef(g)[-(1:2)]))
  start_loglik <- sum(stats::dpois(d$panel_count, 0.5, log = TRUE))

  for (accelerate in c(TRUE, FALSE)) {
    # No iteration: the start comes back with its log-likelihood.
    res <- em_fit(em_args(d, max_iter = 0, accelerate = accelerate))
    expect_identical(drop(res$beta), c(0, 0))
    expect_identical(drop(res$lambda), rep(0.5, 4))
    expect_equal(res$loglik, start_loglik, tolerance = 1e-12)
    expect_identical(res[c("iterations", "passes", "converged", "criterion")],
                     list(iterations = 0, passes = 0, converged = FALSE, criterion = Inf))

    # Started at the maximum: done after one iteration.
    res <- em_fit(em_args(d, beta_start = mle_beta, lambda_start = mle_lambda, tol = 1e-6,
                          accelerate = accelerate))
    expect_identical(res$iterations, 1)
    expect_true(res$converged)
    expect_lt(res$criterion, 1e-6)

    # tol = 0 is never met: every allowed iteration runs.
    res <- em_fit(em_args(d, max_iter = 5, tol = 0, accelerate = accelerate))
    expect_identical(res$iterations, 5)
    expect_false(res$converged)
    expect_gte(res$criterion, 0)
    expect_true(is.finite(res$criterion))
    if (!accelerate) expect_identical(res$passes, 5)

    # Stopped at the limit, the criterion is the last one computed.
    res <- em_fit(em_args(d, max_iter = 2, tol = 1e-12, accelerate = accelerate))
    expect_false(res$converged)
    expect_gte(res$criterion, 1e-12)
  }
})

test_that("without covariates only the baseline is fitted", {
  d <- routine_one_cell_data()
  d$X <- d$X[0, , drop = FALSE]
  g <- stats::glm(y ~ factor(grid) - 1, family = stats::poisson(), data = d$frame)
  for (accelerate in c(TRUE, FALSE)) {
    res <- em_fit(em_args(d, beta_start = numeric(0), accelerate = accelerate))
    expect_identical(dim(res$beta), c(0L, 1L))
    expect_true(res$converged)
    expect_equal(drop(res$lambda), unname(exp(coef(g))), tolerance = 1e-10)
    expect_equal(res$loglik, as.numeric(logLik(g)), tolerance = 1e-10)
  }
  # The baseline reaches an exact fixed point (criterion 0), yet tol = 0
  # is never met.
  res <- em_fit(em_args(d, beta_start = numeric(0), max_iter = 6, tol = 0, accelerate = FALSE))
  expect_identical(res[c("iterations", "converged", "criterion")],
                   list(iterations = 6, converged = FALSE, criterion = 0))

  # Extrapolated increments are clamped at 0, never negative.
  p <- routine_panel_data()
  p$X <- p$X[0, , drop = FALSE]
  res <- em_fit(em_args(p, beta_start = numeric(0), tol = 1e-10))
  expect_true(res$converged)
  expect_true(all(res$lambda >= 0))
  expect_equal(res$loglik,
               sum(stats::dpois(p$panel_count, panel_means_r(p, numeric(0), drop(res$lambda)),
                                log = TRUE)), tolerance = 1e-10)
})

test_that("failures of the EM passes are reported with their own messages", {
  d <- routine_one_cell_data()
  first <- routine_messages$em_pass_failed
  second <- routine_messages$em_second_pass_failed
  collinear <- d
  collinear$X <- rbind(d$X[1, ], 2 * d$X[1, ])
  # A covariate that hardly varies within the grid intervals: the first
  # Newton step is so long that the next linear predictor overflows.
  flat <- d
  flat$X[1, ] <- 1 + 1e-4 * d$X[1, ]
  cases <- list(
    list(em_args(collinear), first),
    list(em_args(collinear, accelerate = FALSE), first),
    list(em_args(d, beta_start = c(800, 0)), first),
    list(em_args(replace(d, "X", list(replace(d$X, 5, NaN)))), first),
    list(em_args(flat), second),
    list(em_args(flat, accelerate = FALSE), first)
  )
  for (case in cases) {
    expect_error(em_fit(case[[1]]), case[[2]], fixed = TRUE, class = "Rcpp::exception")
  }

  # One plain pass still succeeds there; its overflowing linear predictor
  # gives a log-likelihood of -Inf, not an error.
  res <- em_fit(em_args(flat, max_iter = 1, accelerate = FALSE))
  expect_identical(res$loglik, -Inf)
  # So does an overflowing start that is never iterated.
  expect_identical(em_fit(em_args(d, beta_start = c(800, 0), max_iter = 0))$loglik, -Inf)
})

test_that("inconsistent data end the fit with the linear-algebra library's errors", {
  d <- routine_one_cell_data()
  index <- "Mat::operator(): index out of bounds"
  no_cells <- list(X = matrix(0, 0, 0), cell_subject = numeric(0), cell_grid = numeric(0),
                   cell_panel = numeric(0), panel_count = c(0, 0), panel_subject = c(0, 1),
                   n_subjects = 2, n_grid = 0)
  cases <- list(
    list(em_args(d, lambda_start = rep(0.5, 3)), index, "std::out_of_range"),
    list(em_args(replace(d, "n_grid", list(3))), index, "std::out_of_range"),
    list(em_args(replace(d, "cell_panel", list(replace(d$cell_panel, 5, 84)))), index,
         "std::out_of_range"),
    list(em_args(replace(d, "n_subjects", list(29))), index, "std::out_of_range"),
    list(em_args(d, lambda_start = rep(0.5, 5)),
         "subtraction: incompatible matrix dimensions: 4x1 and 5x1", "std::logic_error"),
    list(em_args(d, beta_start = c(0, 0, 1)),
         "addition: incompatible matrix dimensions: 3x1 and 2x1", "std::logic_error"),
    list(em_args(no_cells, beta_start = numeric(0), lambda_start = numeric(0)),
         "max(): object has no elements", "std::logic_error")
  )
  for (case in cases) {
    err <- tryCatch(em_fit(case[[1]]), error = identity)
    expect_identical(conditionMessage(err), case[[2]])
    expect_identical(class(err)[1], case[[3]])
  }
  # Without iterations nothing is differenced, and no cells give loglik 0.
  res <- em_fit(em_args(no_cells, beta_start = numeric(0), lambda_start = numeric(0),
                        max_iter = 0))
  expect_identical(res$loglik, 0)
})
