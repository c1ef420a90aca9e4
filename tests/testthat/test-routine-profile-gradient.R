# Per-subject forward differences of the profile log-likelihood, the
# baseline re-maximised for every perturbed coefficient vector.

profile_gradient <- function(args) routine_call("profile_gradient_cpp", args)

forward_differences_r <- function(d, beta, h, subject_loglik_at) {
  base <- subject_loglik_at(beta)
  vapply(seq_along(beta), function(k) {
    (subject_loglik_at(replace(beta, k, beta[k] + h)) - base) / h
  }, numeric(d$n_subjects))
}

test_that("with one cell per panel interval it differences the closed-form profile likelihood", {
  skip_if_not_installed("numDeriv")
  d <- routine_one_cell_data()
  beta <- c(0.3, -0.6)
  res <- profile_gradient(profile_args(d, beta, h = 1e-4))
  expect_equal(res$gradient,
               forward_differences_r(d, beta, 1e-4, function(b) profile_subject_loglik_r(d, b)),
               tolerance = 1e-7)
  expect_identical(drop(res$converged), c(1, 1, 1))
  # Started at the maximising baseline, the first computation stops after
  # one cycle.
  res <- profile_gradient(profile_args(d, beta, profile_baseline_r(d, beta)))
  expect_identical(res$iterations[1], 1)

  # With a small step the column sums are the gradient of the total.
  total <- function(b) sum(profile_subject_loglik_r(d, b))
  res <- profile_gradient(profile_args(d, beta, h = 1e-6))
  expect_equal(colSums(res$gradient), numDeriv::grad(total, beta), tolerance = 1e-4)

  # ... which vanishes at the maximum-likelihood estimate.
  mle <- routine_call("em_fit_cpp", em_args(d))
  res <- profile_gradient(profile_args(d, drop(mle$beta), drop(mle$lambda), h = 1e-6))
  expect_lt(max(abs(colSums(res$gradient))), 1e-4)
})

test_that("with panels across grid intervals it differences the re-maximised likelihood", {
  p <- routine_panel_data()
  beta <- c(0.1, -0.3)
  res <- profile_gradient(profile_args(p, beta, h = 1e-3, tol = 1e-13))
  expect_equal(res$gradient,
               forward_differences_r(p, beta, 1e-3, function(b) profile_subject_loglik_r(p, b)),
               tolerance = 1e-6)
  expect_true(all(res$converged == 1))
  expect_true(all(res$iterations >= 1))
  # Every baseline computation starts from lambda: the one for a perturbed
  # coefficient is the one a call at the perturbed beta makes first.
  for (k in 1:2) {
    moved <- profile_gradient(profile_args(p, replace(beta, k, beta[k] + 1e-3), tol = 1e-13))
    expect_identical(moved$iterations[1], res$iterations[k + 1])
  }

  mle <- routine_call("em_fit_cpp", em_args(p, tol = 1e-12))
  res <- profile_gradient(profile_args(p, drop(mle$beta), h = 1e-6, tol = 1e-13))
  expect_lt(max(abs(colSums(res$gradient))), 1e-4)
})

test_that("the result has the documented names, shapes and types", {
  d <- routine_one_cell_data()
  res <- profile_gradient(profile_args(d, c(0.1, 0.2), h = 0.01))
  expect_named(res, c("gradient", "h", "iterations", "converged"))
  expect_identical(dim(res$gradient), c(30L, 2L))
  expect_identical(res$h, 0.01)
  expect_identical(dim(res$iterations), c(3L, 1L))
  expect_identical(dim(res$converged), c(3L, 1L))
  expect_true(all(vapply(res, typeof, "") == "double"))

  # Entries of beta after the first p are neither read nor perturbed.
  expect_identical(profile_gradient(profile_args(d, c(0.1, 0.2, 5), h = 0.01)), res)

  # Swapping two covariates swaps their columns and rows.
  swapped <- replace(d, "X", list(d$X[2:1, ]))
  res2 <- profile_gradient(profile_args(swapped, c(0.2, 0.1), h = 0.01))
  expect_identical(res2$gradient, res$gradient[, 2:1])
  expect_identical(res2$iterations, res$iterations[c(1, 3, 2), , drop = FALSE])
  expect_identical(res2$converged, res$converged[c(1, 3, 2), , drop = FALSE])

  # Without covariates there is one baseline computation and no column.
  d0 <- replace(d, "X", list(d$X[0, , drop = FALSE]))
  res <- profile_gradient(profile_args(d0, numeric(0)))
  expect_identical(dim(res$gradient), c(30L, 0L))
  expect_identical(dim(res$iterations), c(1L, 1L))
  expect_identical(drop(res$converged), 1)
})

test_that("the iteration limit, the tolerance and the step are used as given", {
  p <- routine_panel_data()
  beta <- c(0.1, -0.3)
  lambda <- c(0.6, 0.9, 1.1, 0.4, 0.8)

  # No cycles: the baseline stays at lambda for every coefficient.
  res <- profile_gradient(profile_args(p, beta, lambda, h = 1e-3, max_iter = 0))
  expect_identical(c(res$iterations, res$converged), numeric(6))
  fixed <- function(b) subject_loglik_r(p, panel_means_r(p, b, lambda))
  expect_equal(res$gradient, forward_differences_r(p, beta, 1e-3, fixed), tolerance = 1e-8)

  # tol = 0 is never met, not even when one cell per panel interval makes
  # the second cycle an exact fixed point.
  for (data in list(p, routine_one_cell_data())) {
    res <- profile_gradient(profile_args(data, beta, max_iter = 7, tol = 0))
    expect_identical(drop(res$iterations), c(7, 7, 7))
    expect_identical(drop(res$converged), c(0, 0, 0))
  }

  # h = 0 repeats the unperturbed computation: every difference is 0/0.
  res <- profile_gradient(profile_args(p, beta, lambda, h = 0))
  expect_identical(res$h, 0)
  expect_true(all(is.nan(res$gradient)))

  # A subject whose likelihood is 0 before and after the step gets NaN.
  zero <- replace(lambda, 1, 0)
  res <- profile_gradient(profile_args(p, beta, zero, h = 1e-3, max_iter = 0))
  zero_ll <- subject_loglik_r(p, panel_means_r(p, beta, zero))
  impossible <- zero_ll == -Inf
  expect_true(any(impossible))
  expect_true(all(is.nan(res$gradient[impossible, ])))
  expect_true(all(is.finite(res$gradient[!impossible, ])))
})

test_that("overflow, empty baselines and bad indices are errors", {
  p <- routine_panel_data()
  at_beta <- routine_messages$profile_overflow
  perturbed <- routine_messages$profile_perturbed_overflow
  index <- "Mat::operator(): index out of bounds"
  nan_x <- p
  nan_x$X[1, 3] <- NA
  no_cells <- list(X = matrix(0, 0, 0), cell_subject = numeric(0), cell_grid = numeric(0),
                   cell_panel = numeric(0), panel_count = c(0, 0), panel_subject = c(0, 1),
                   n_subjects = 2, n_grid = 0)
  cases <- list(
    list(profile_args(p, c(800, 0)), at_beta, "Rcpp::exception"),
    list(profile_args(nan_x, c(0, 0)), at_beta, "Rcpp::exception"),
    # Found before any baseline is computed from the too short lambda.
    list(profile_args(p, c(800, 0), rep(1, 2)), at_beta, "Rcpp::exception"),
    list(profile_args(p, c(0, NaN)), at_beta, "Rcpp::exception"),
    list(profile_args(p, c(0, 0), h = 800), perturbed, "Rcpp::exception"),
    list(profile_args(p, c(0, 700), h = 20), perturbed, "Rcpp::exception"),
    list(profile_args(no_cells, numeric(0), numeric(0)), "max(): object has no elements",
         "std::logic_error"),
    list(profile_args(p, c(0, 0), rep(1, 6)),
         "subtraction: incompatible matrix dimensions: 5x1 and 6x1", "std::logic_error"),
    list(profile_args(p, c(0, 0), rep(1, 4)), index, "std::out_of_range"),
    list(profile_args(replace(p, "n_grid", list(4)), c(0, 0), rep(1, 4)), index,
         "std::out_of_range"),
    list(profile_args(replace(p, "n_subjects", list(24)), c(0, 0)), index, "std::out_of_range")
  )
  for (case in cases) {
    err <- tryCatch(profile_gradient(case[[1]]), error = identity)
    expect_identical(conditionMessage(err), case[[2]])
    expect_identical(class(err)[1], case[[3]])
  }
  # Without cycles an empty baseline is never differenced.
  res <- profile_gradient(profile_args(no_cells, numeric(0), numeric(0), max_iter = 0))
  expect_identical(dim(res$gradient), c(2L, 0L))
})
