# Per-subject scores, their average outer product S and the averaged
# information Omega at given (beta, lambda).

covariance <- function(args) routine_call("covariance_cpp", args)

test_that("at the GLM's maximum, Omega inverts to its variance and the scores sum to zero", {
  d <- routine_one_cell_data()
  g <- cell_glm(d)
  beta <- unname(coef(g)[1:2])
  res <- covariance(covariance_args(d, beta, unname(exp(coef(g)[-(1:2)]))))
  N <- d$n_subjects

  expect_equal(solve(-N * res$Omega), unname(vcov(g)[1:2, 1:2]), tolerance = 1e-6)
  expect_lt(max(abs(colSums(res$scores))), 1e-8)

  # Each subject's residuals times its covariates centred at the fitted
  # risk-weighted mean of their grid interval.
  expect_equal(res$scores, glm_subject_scores(g, d$frame), tolerance = 1e-6)
  expect_equal(res$S, crossprod(res$scores) / N, tolerance = 1e-12)

  expect_identical(res$Omega, t(res$Omega))
  expect_identical(res$S, t(res$S))
})

test_that("away from the maximum, scores and Omega are derivatives along the profiled baseline", {
  skip_if_not_installed("numDeriv")
  p <- routine_panel_data()
  beta0 <- c(0.2, -0.1)
  lambda0 <- c(0.6, 0.9, 1.1, 0.4, 0.8)
  # Moving beta while every interval keeps its expected total
  # lambda_j * S_j fixed centres each cell at its interval's risk-weighted
  # covariate mean.
  risk_total <- function(b) tabulate_sum(exp(drop(crossprod(p$X, b))), p$cell_grid, p$n_grid)
  along <- function(b, lambda) lambda * risk_total(beta0) / risk_total(b)
  means <- function(b, lambda) panel_means_r(p, b, along(b, lambda))

  res <- covariance(covariance_args(p, beta0, lambda0))
  scores <- numDeriv::jacobian(function(b) subject_loglik_r(p, means(b, lambda0)), beta0)
  expect_equal(res$scores, scores, tolerance = 1e-7)
  J <- numDeriv::jacobian(function(b) means(b, lambda0), beta0)
  mu <- means(beta0, lambda0)
  expect_equal(res$Omega, -crossprod(J / sqrt(mu)) / p$n_subjects, tolerance = 1e-7)
  expect_equal(res$S, crossprod(scores) / p$n_subjects, tolerance = 1e-7)

  # Panel intervals with no expected count add nothing to Omega.
  lambda1 <- replace(lambda0, 5, 0)
  res <- covariance(covariance_args(p, beta0, lambda1))
  mu <- means(beta0, lambda1)
  keep <- mu > 0
  expect_lt(sum(keep), length(mu))
  J <- numDeriv::jacobian(function(b) means(b, lambda1), beta0)
  expect_equal(res$Omega, -crossprod(J[keep, ] / sqrt(mu[keep])) / p$n_subjects,
               tolerance = 1e-7)
})

test_that("the result has the documented names, shapes and types", {
  d <- routine_one_cell_data()
  res <- covariance(covariance_args(d, c(0.1, 0.1), rep(1, 4)))
  expect_named(res, c("Omega", "S", "scores"))
  expect_identical(lapply(res, dim), list(Omega = c(2L, 2L), S = c(2L, 2L), scores = c(30L, 2L)))
  expect_true(all(vapply(res, typeof, "") == "double"))

  # Entries of beta after the first p are not read.
  expect_identical(covariance(covariance_args(d, c(0.1, 0.1, 99), rep(1, 4))), res)

  # Without covariates there is nothing to score.
  d0 <- d
  d0$X <- d$X[0, , drop = FALSE]
  res <- covariance(covariance_args(d0, numeric(0), rep(1, 4)))
  expect_identical(lapply(res, dim), list(Omega = c(0L, 0L), S = c(0L, 0L), scores = c(30L, 0L)))
  # ... and the subjects of the cells are not read.
  d0$cell_subject <- numeric(0)
  expect_identical(covariance(covariance_args(d0, numeric(0), rep(1, 4))), res)
})

test_that("subjects without cells and panels without events are handled as the formulas say", {
  d <- routine_one_cell_data()
  beta <- c(0.3, -0.2)
  lambda <- c(0.9, 0.3, 0.8, 1)
  base <- covariance(covariance_args(d, beta, lambda))

  # A subject with no cells gets a zero row and dilutes the averages.
  more <- replace(d, "n_subjects", list(31))
  res <- covariance(covariance_args(more, beta, lambda))
  expect_identical(res$scores[31, ], c(0, 0))
  expect_equal(res$scores[1:30, ], base$scores, tolerance = 1e-15)
  expect_equal(res$S * 31, base$S * 30, tolerance = 1e-12)
  expect_equal(res$Omega * 31, base$Omega * 30, tolerance = 1e-12)

  # All counts 0: every cell adds -t_c (x_c - E) to its subject.
  none <- replace(d, "panel_count", list(0 * d$panel_count))
  res <- covariance(covariance_args(none, beta, lambda))
  f <- d$frame
  x <- cbind(f$x1, f$x2)
  t <- lambda[f$grid + 1] * exp(drop(x %*% beta))
  centre <- rowsum(x * t, f$grid) / as.vector(rowsum(t, f$grid))
  expect_equal(res$scores, unname(rowsum(-t * (x - centre[f$grid + 1, ]), f$subject)),
               tolerance = 1e-12)
  # Omega does not depend on the counts.
  expect_identical(res$Omega, base$Omega)

  # No subjects and no cells: the averages are 0/0.
  empty <- list(X = matrix(0, 2, 0), cell_subject = numeric(0), cell_grid = numeric(0),
                cell_panel = numeric(0), panel_count = numeric(0), panel_subject = numeric(0),
                n_subjects = 0, n_grid = 0)
  res <- covariance(covariance_args(empty, c(0, 0), numeric(0)))
  expect_true(all(is.nan(res$Omega)) && all(is.nan(res$S)))
  expect_identical(dim(res$scores), c(0L, 2L))
})

test_that("overflow and indices out of range are errors", {
  d <- routine_one_cell_data()
  overflow <- routine_messages$covariance_overflow
  index <- "Mat::operator(): index out of bounds"
  nan_x <- d
  nan_x$X[2, 7] <- NaN
  cases <- list(
    list(covariance_args(d, c(800, 0), rep(1, 4)), overflow, "Rcpp::exception"),
    list(covariance_args(d, c(NA, 0), rep(1, 4)), overflow, "Rcpp::exception"),
    list(covariance_args(nan_x, c(0, 0), rep(1, 4)), overflow, "Rcpp::exception"),
    # The overflow is found before the bad indices are used.
    list(covariance_args(replace(d, "n_grid", list(1)), c(800, 0), rep(1, 4)), overflow,
         "Rcpp::exception"),
    list(covariance_args(replace(d, "n_grid", list(3)), c(0, 0), rep(1, 4)), index,
         "std::out_of_range"),
    list(covariance_args(d, c(0, 0), rep(1, 3)), index, "std::out_of_range"),
    list(covariance_args(replace(d, "panel_count", list(d$panel_count[-84])), c(0, 0), rep(1, 4)),
         index, "std::out_of_range"),
    list(covariance_args(replace(d, "n_subjects", list(29)), c(0, 0), rep(1, 4)), index,
         "std::out_of_range"),
    list(covariance_args(replace(d, "cell_subject", list(d$cell_subject[-84])), c(0, 0), rep(1, 4)),
         index, "std::out_of_range"),
    # With subjects to score, N = 0 fails on the first cell.
    list(covariance_args(replace(d, "n_subjects", list(0)), c(0, 0), rep(1, 4)), index,
         "std::out_of_range")
  )
  for (case in cases) {
    err <- tryCatch(covariance(case[[1]]), error = identity)
    expect_identical(conditionMessage(err), case[[2]])
    expect_identical(class(err)[1], case[[3]])
  }
})
