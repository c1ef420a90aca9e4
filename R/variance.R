# Variance of the coefficients of a fit, by the chosen estimator. `fit`
# needs `coefficients` and `lambda` (and, for "mean", the matrices that the
# Newton-Raphson fit returns at its solution).
panel_variance <- function(fit, panel, type, control) {
  p <- length(fit$coefficients)
  if (type == "none") {
    return(matrix(NA_real_, p, p))
  }
  if (p == 0L) return(matrix(numeric(0), 0L, 0L))
  # A variance that cannot be formed should not cost the user the estimates.
  tryCatch(variance_of(fit, panel, type, control), error = function(e) {
    warning(sprintf("The %s variance could not be computed: %s", type, conditionMessage(e)),
            call. = FALSE)
    matrix(NA_real_, p, p)
  })
}

variance_of <- function(fit, panel, type, control) {
  switch(type,
    sandwich = if (is.null(fit[["S"]])) {
      sandwich_variance(panel, fit$coefficients, fit$lambda)
    } else {
      # An estimating-equation fit brings its matrices at the solution.
      sandwich_from(fit[["Omega"]], fit[["S"]], panel$n_subjects)
    },
    profile = profile_variance(panel, fit$coefficients, fit$lambda, control)
  )
}

# Omega^-1 S Omega^-1 / N: Omega is the average derivative of the
# estimating function (or minus the average information), S the average
# outer product of the subject contributions.
sandwich_from <- function(Omega, S, n_subjects) {
  bread <- tryCatch(solve(Omega), error = function(e) NULL)
  if (is.null(bread)) {
    warning("The information matrix is singular; the variance is not available.",
            call. = FALSE)
    return(matrix(NA_real_, nrow(S), ncol(S)))
  }
  v <- bread %*% S %*% t(bread) / n_subjects
  (v + t(v)) / 2
}

sandwich_variance <- function(panel, beta, lambda) {
  res <- .Call(`_voskam_covariance_cpp`, panel$X, panel$cell_subject, panel$cell_grid,
               panel$cell_panel, panel$panel_count, panel$panel_subject,
               panel$n_subjects, panel$n_grid, beta, lambda)
  sandwich_from(res$Omega, res$S, panel$n_subjects)
}

# Inverse of the summed outer products of the subjects' profile-likelihood
# scores, each a forward difference with the baseline re-estimated.
profile_variance <- function(panel, beta, lambda, control) {
  h <- if (is.null(control$h)) 1 / sqrt(panel$n_subjects) else control$h
  res <- .Call(`_voskam_profile_gradient_cpp`, panel$X, panel$cell_subject,
               panel$cell_grid, panel$cell_panel, panel$panel_count,
               panel$panel_subject, panel$n_subjects, panel$n_grid, beta, lambda,
               h, control$profile_max_iter, control$profile_tol)
  p <- length(beta)
  if (any(res$converged == 0)) {
    warning("The baseline did not converge in every profile-likelihood evaluation; ",
            "increase `profile_max_iter` in voskam_control().", call. = FALSE)
  }
  if (any(!is.finite(res$gradient))) {
    warning("Some profile-likelihood scores are not finite; the variance is not available.",
            call. = FALSE)
    return(matrix(NA_real_, p, p))
  }
  info <- crossprod(res$gradient)
  v <- tryCatch(solve(info), error = function(e) NULL)
  if (is.null(v)) {
    warning("The profile-likelihood information is singular; the variance is not available.",
            call. = FALSE)
    return(matrix(NA_real_, p, p))
  }
  (v + t(v)) / 2
}
