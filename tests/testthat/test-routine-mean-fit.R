# The estimating-equation fit on cells with given counts.

mean_fit <- function(args) routine_call("mean_fit_cpp", args)

# U(beta) = sum_c y_c (x_c - E_g(c)(beta)), written out from its definition.
estimating_function_r <- function(a, beta) {
  r <- exp(drop(crossprod(a$X, beta)))
  x <- t(a$X)
  centre <- rowsum(x * r, a$cell_grid) / as.vector(rowsum(r, a$cell_grid))
  colSums(a$cell_count * (x - centre[as.character(a$cell_grid), , drop = FALSE]))
}

test_that("the solution is the Poisson GLM of the cells with a level per grid interval", {
  d <- routine_one_cell_data()
  g <- cell_glm(d)
  a <- mean_args(d, tol = 1e-10)
  res <- mean_fit(a)
  N <- d$n_subjects

  expect_true(res$converged)
  expect_lt(res$criterion, 1e-10)
  expect_equal(drop(res$beta), unname(coef(g)[1:2]), tolerance = 1e-8)
  expect_equal(drop(res$mu), unname(exp(coef(g)[-(1:2)])), tolerance = 1e-8)
  expect_equal(solve(-N * res$Omega), unname(vcov(g)[1:2, 1:2]), tolerance = 1e-6)

  expect_equal(res$scores, glm_subject_scores(g, d$frame), tolerance = 1e-6)
  expect_equal(res$S, crossprod(res$scores) / N, tolerance = 1e-12)
  expect_identical(res$Omega, t(res$Omega))
  expect_identical(res$S, t(res$S))
})

test_that("the result has the documented names, shapes and types", {
  d <- routine_one_cell_data()
  res <- mean_fit(mean_args(d))
  expect_named(res, c("beta", "mu", "Omega", "S", "scores", "iterations", "converged",
                      "criterion"))
  expect_identical(lapply(res[1:5], dim),
                   list(beta = c(2L, 1L), mu = c(4L, 1L), Omega = c(2L, 2L), S = c(2L, 2L),
                        scores = c(30L, 2L)))
  for (key in c("iterations", "converged", "criterion")) {
    expect_length(res[[key]], 1)
    expect_null(attributes(res[[key]]))
  }
  expect_identical(typeof(res$iterations), "double")
  expect_identical(typeof(res$converged), "logical")
})

test_that("the iteration limit and the tolerance decide when the fit stops", {
  skip_if_not_installed("numDeriv")
  d <- routine_one_cell_data()
  converged <- mean_fit(mean_args(d, tol = 1e-10))
  k <- converged$iterations
  expect_gt(k, 1)

  # The update that meets the test is applied before the fit stops: the
  # same k updates without a test give the same coefficients.
  capped <- mean_fit(mean_args(d, tol = 0, max_iter = k))
  expect_identical(capped$beta, converged$beta)
  expect_identical(capped$iterations, k)
  expect_false(capped$converged)
  expect_gte(capped$criterion, 0)

  # tol = 0 never converges: every allowed update is made.
  res <- mean_fit(mean_args(d, tol = 0, max_iter = k + 3))
  expect_identical(res$iterations, k + 3)
  expect_false(res$converged)

  # No update: everything is evaluated at the start.
  start <- c(0.2, -0.1)
  a <- mean_args(d, beta_start = start, max_iter = 0)
  res <- mean_fit(a)
  expect_identical(drop(res$beta), start)
  expect_identical(res[c("iterations", "converged", "criterion")],
                   list(iterations = 0, converged = FALSE, criterion = Inf))
  r <- exp(drop(crossprod(d$X, start)))
  expect_equal(drop(res$mu),
               as.vector(rowsum(a$cell_count, a$cell_grid) / rowsum(r, a$cell_grid)),
               tolerance = 1e-12)
  # Omega is the derivative of the estimating function, averaged.
  expect_equal(res$Omega,
               numDeriv::jacobian(function(b) estimating_function_r(a, b), start) / d$n_subjects,
               tolerance = 1e-7)
})

test_that("without covariates only the baseline is computed", {
  d <- routine_one_cell_data()
  d$X <- d$X[0, , drop = FALSE]
  a <- mean_args(d, beta_start = numeric(0))
  res <- mean_fit(a)
  expect_identical(res[c("iterations", "converged", "criterion")],
                   list(iterations = 0, converged = TRUE, criterion = 0))
  expect_identical(lapply(res[1:5], dim),
                   list(beta = c(0L, 1L), mu = c(4L, 1L), Omega = c(0L, 0L), S = c(0L, 0L),
                        scores = c(30L, 0L)))
  expect_equal(drop(res$mu), as.vector(rowsum(a$cell_count, a$cell_grid) / tabulate(a$cell_grid + 1)),
               tolerance = 1e-12)
  # The subjects of the cells are not read when there is nothing to score.
  a$cell_subject <- numeric(0)
  expect_identical(mean_fit(a), res)
})

test_that("intervals without cells or without risk get no baseline", {
  d <- routine_one_cell_data()
  base <- mean_fit(mean_args(d))

  # A fifth grid interval that no cell points to.
  res <- mean_fit(mean_args(replace(d, "n_grid", list(5))))
  expect_identical(drop(res$mu), c(drop(base$mu), 0))
  expect_identical(res$beta, base$beta)

  # Risks that underflow to 0 in interval 3: no baseline there, and its
  # cells count with their own covariates, uncentred.
  a <- mean_args(d, beta_start = c(-1, 0), max_iter = 0)
  in3 <- a$cell_grid == 3
  a$X[1, in3] <- 800
  res <- mean_fit(a)
  expect_identical(res$mu[4], 0)
  x <- t(a$X)
  r <- exp(-x[, 1])
  centre <- rowsum(x * r, a$cell_grid) / as.vector(rowsum(r, a$cell_grid))
  centre[4, ] <- 0
  mu <- c(res$mu)
  u <- rowsum((a$cell_count - r * mu[a$cell_grid + 1]) * (x - centre[a$cell_grid + 1, ]),
              a$cell_subject)
  expect_equal(res$scores, unname(u), tolerance = 1e-12)
})

test_that("no subjects make the averages 0/0, unless a cell must be scored", {
  empty <- list(X = matrix(0, 2, 0), cell_subject = numeric(0), cell_grid = numeric(0),
                cell_count = numeric(0), n_subjects = 0, n_grid = 0, beta_start = c(0, 0),
                max_iter = 0, tol = 1e-8)
  res <- mean_fit(empty)
  expect_true(all(is.nan(res$Omega)) && all(is.nan(res$S)))
  expect_identical(dim(res$scores), c(0L, 2L))

  d <- routine_one_cell_data()
  expect_error(mean_fit(mean_args(replace(d, "n_subjects", list(0)))),
               "Mat::operator(): index out of bounds", fixed = TRUE, class = "std::out_of_range")
})

test_that("overflow, a singular derivative and bad indices are errors", {
  d <- routine_one_cell_data()
  overflow <- routine_messages$mean_overflow
  at_solution <- routine_messages$mean_overflow_at_solution
  singular <- routine_messages$mean_singular
  index <- "Mat::operator(): index out of bounds"
  collinear <- d
  collinear$X <- rbind(d$X[1, ], d$X[1, ])
  # A covariate that hardly varies within the grid intervals: the first
  # Newton step jumps to a linear predictor that overflows.
  flat <- d
  flat$X[1, ] <- 1 + 1e-4 * d$X[1, ]
  cases <- list(
    list(mean_args(d, beta_start = c(800, 0)), overflow, "Rcpp::exception"),
    list(mean_args(d, beta_start = c(NaN, 0)), overflow, "Rcpp::exception"),
    # Found before the bad grid indices are used.
    list(mean_args(replace(d, "n_grid", list(1)), beta_start = c(800, 0)), overflow,
         "Rcpp::exception"),
    list(mean_args(replace(d, "X", list(replace(d$X, 5, NA)))), overflow, "Rcpp::exception"),
    list(mean_args(d, beta_start = c(800, 0), max_iter = 0), at_solution, "Rcpp::exception"),
    list(mean_args(flat, max_iter = 1), at_solution, "Rcpp::exception"),
    list(mean_args(flat, max_iter = 2), overflow, "Rcpp::exception"),
    list(mean_args(collinear), singular, "Rcpp::exception"),
    list(mean_args(d, beta_start = c(0, 0, 0)),
         "addition: incompatible matrix dimensions: 3x1 and 2x1", "std::logic_error"),
    list(mean_args(replace(d, "n_grid", list(3))), index, "std::out_of_range"),
    list(replace(mean_args(d), "cell_count", list(numeric(83))), index, "std::out_of_range"),
    list(replace(mean_args(d), "cell_subject", list(d$cell_subject[-84])), index,
         "std::out_of_range"),
    list(mean_args(replace(d, "n_subjects", list(29))), index, "std::out_of_range")
  )
  for (case in cases) {
    err <- tryCatch(mean_fit(case[[1]]), error = identity)
    expect_identical(conditionMessage(err), case[[2]])
    expect_identical(class(err)[1], case[[3]])
  }
})
