# The variance of the coefficients: the sandwich (corrected for small
# samples in small_sample.R) and the profile-likelihood sandwich. The
# variance of a finished fit by another type is refit_variance() (methods.R).

# The variance stage of a fit: its warnings wait until the fit stands (a
# fit without a finite maximum stops with its reason, not after a warning
# about what follows from it), and are returned beside it.
deferred_variance <- function(fit, visits, type, control, est) {
  deferred <- list()
  var <- withCallingHandlers(panel_variance(fit, visits, type, control, est),
                             warning = function(w) {
                               deferred[[length(deferred) + 1L]] <<- w
                               invokeRestart("muffleWarning")
                             })
  attr(var, "Omega") <- NULL
  list(var = var, warnings = deferred)
}

# Variance of the coefficients, of the chosen type, on the internal
# (standardised) scale. `fit` holds `coefficients` and `lambda` on that
# scale, and what its fit keeps for the sandwich: the matrices of an
# estimating equation at its solution (`Omega`, `S`), or the cells of an EM
# fit.
panel_variance <- function(fit, visits, type, control, est) {
  p <- length(fit$coefficients)
  if (type == "none") {
    return(matrix(NA_real_, p, p))
  }
  if (p == 0L) return(matrix(numeric(0), 0L, 0L))
  # A variance that cannot be formed should not cost the user the estimates.
  v <- tryCatch(variance_of(fit, visits, type, control, est), error = function(e) {
    warning(sprintf("The %s variance could not be computed: %s", type, conditionMessage(e)),
            call. = FALSE)
    matrix(NA_real_, p, p)
  })
  positive_variance(v, visits, type)
}

# A sandwich whose middle rests on fewer subjects than coefficients, or
# that rounding left without variance in some direction, gives standard
# errors that mean nothing (zero, or the root of a negative number): none
# are given, with the reason.
positive_variance <- function(v, visits, type) {
  d <- diag(v)
  if (!length(d) || anyNA(v)) return(v)
  if (all(is.finite(d) & d > 0)) {
    e <- eigen(v / sqrt(tcrossprod(d)), symmetric = TRUE, only.values = TRUE)$values
    if (all(is.finite(e)) && min(e) > 1e-10 * max(e)) return(v)
  }
  few <- visits$n_subjects <= length(d)
  warning(sprintf(paste0(
    "The %s variance is singular%s, so no standard errors are given."), type,
    if (few) sprintf(" (it rests on %d subjects for %d coefficients)", visits$n_subjects,
                     length(d)) else ""), call. = FALSE)
  matrix(NA_real_, nrow(v), ncol(v))
}

variance_of <- function(fit, visits, type, control, est) {
  # The frailty method's stacked sandwich comes with its fit.
  if (type == "sandwich" && !is.null(fit$stacked)) {
    return(stacked_variance(fit, visits, small_sample(control)))
  }
  if (type == "sandwich" && small_sample(control)) return(corrected_variance(fit, visits, est))
  if (type == "sandwich" && !is.null(fit[["S"]])) {
    # An estimating-equation fit brings its matrices at the solution.
    return(sandwich_from(fit[["Omega"]], fit[["S"]], visits$n_subjects))
  }
  # A fit on cells (the EM algorithm) takes the covariance routine on its
  # cells; one on segments the same pieces from the segments.
  if (type == "sandwich" && !is.null(fit$cells)) {
    res <- native_covariance(fit$cells, fit$coefficients, fit$lambda)
    return(structure(sandwich_from(res$Omega, res$S, fit$cells$n_subjects), Omega = res$Omega))
  }
  sg <- segments_of(fit, visits)
  switch(type,
    sandwich = {
      res <- segment_covariance(sg, fit$coefficients, fit$lambda)
      structure(sandwich_from(res$Omega, res$S, sg$n_subjects), Omega = res$Omega)
    },
    profile = profile_variance(sg, fit$coefficients, fit$lambda, control)
  )
}

# Which correction a variance of `type` gets: the fit records it.
variance_correction <- function(type, control) {
  if (type != "sandwich") return(NULL)
  if (small_sample(control)) correction_name else "none"
}

# The sandwich bread S bread' / N with bread Omega^-1: Omega (as the native
# routines name it) is the average derivative of the estimating function
# (or minus the average information), the meat S the average outer product
# of the subject contributions.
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

# A coefficient is identified only if its covariate varies among the
# subjects at risk at some grid time: the baseline absorbs whatever is the
# same for all of them (a function of the visit time, say). Its information,
# relative to what its whole variance would give, tells. `Omega` is minus
# the subject-averaged information on the internal scale. Before it says
# so, `other_reason(visits, directions)` may stop with a better reason,
# given the directions without information.
check_identified <- function(Omega, visits, events, other_reason = NULL) {
  p <- nrow(Omega)
  if (p == 0L || !all(is.finite(Omega))) return(invisible())
  relative <- -Omega * visits$n_subjects / events / sqrt(tcrossprod(visits$z_var))
  e <- eigen((relative + t(relative)) / 2, symmetric = TRUE)
  small <- e$values < 1e-8
  if (any(small)) {
    if (!is.null(other_reason)) {
      other_reason(visits, e$vectors[, small, drop = FALSE] / sqrt(visits$z_var))
    }
    # The covariates that make up the directions without information.
    loading <- abs(e$vectors[, small, drop = FALSE])
    lost <- rownames(visits$x)[apply(loading, 1L, max) > 0.1]
    stop(sprintf(paste0(
      "%s cannot be estimated from these visits: among the subjects seen at each visit ",
      "time %s does not vary (as a function of the visit time would not), so the baseline ",
      "absorbs it. Drop it from the formula."),
      paste0("`", lost, "`", collapse = ", "), if (length(lost) == 1L) "it" else "their combination"),
      call. = FALSE)
  }
}

# The profile-likelihood sandwich: the subjects' profile-likelihood scores,
# each a forward difference with the baseline re-estimated, and the observed
# information of the profile likelihood on both sides of their outer
# product, so that it holds when the counts vary more than Poisson counts
# would (the outer product alone estimates the information only under the
# Poisson model). The profile information is that of the coefficients with
# the baseline steps profiled out: the Schur complement of the joint
# observed information at the maximum. The step is taken on the covariates
# as the fit sees them (centred, and divided by their standard deviation
# where that is below 0.01 or above 100), so that a change of units does
# not change it.
profile_variance <- function(sg, beta, lambda, control) {
  h <- if (is.null(control$h)) 1 / sqrt(sg$n_subjects) else control$h
  res <- profile_scores(sg, beta, lambda, h, control)
  p <- length(beta)
  if (!all(res$converged)) {
    warning("The baseline did not converge in every profile-likelihood evaluation; ",
            "increase `profile_max_iter` in voskam_control().", call. = FALSE)
  }
  if (any(!is.finite(res$scores))) {
    warning("Some profile-likelihood scores are not finite; the variance is not available.",
            call. = FALSE)
    return(matrix(NA_real_, p, p))
  }
  J <- res$info
  b <- seq_len(p)
  info <- J[b, b, drop = FALSE] -
    J[b, -b, drop = FALSE] %*% solve(J[-b, -b, drop = FALSE], J[-b, b, drop = FALSE])
  bread <- tryCatch(solve(info), error = function(e) NULL)
  if (is.null(bread)) {
    warning("The profile-likelihood information is singular; the variance is not available.",
            call. = FALSE)
    return(matrix(NA_real_, p, p))
  }
  v <- bread %*% crossprod(res$scores) %*% bread
  (v + t(v)) / 2
}

# What needs the variance of the coefficients stops on a fit without one,
# and what reads its diagonal (`positive`) on a variance of 0 as well.
require_variance <- function(object, what, positive = FALSE) {
  if (identical(object$variance, "none")) {
    stop(sprintf(paste0(
      "%s need the variance of the coefficients, and this fit was made with ",
      "variance = \"none\": refit with a variance, or see vcov(fit, type = \"sandwich\")."),
      what), call. = FALSE)
  }
  if (!all(is.finite(object$var))) {
    stop(sprintf("%s need the variance of the coefficients, which is not available for this fit.",
                 what), call. = FALSE)
  }
  # No estimate has a variance of exactly 0: it is one too small for a
  # double, as for a covariate in units so large that the square of its
  # standard error underflows.
  zero <- positive & diag(object$var) <= 0
  if (any(zero)) {
    stop(sprintf(paste0(
      "%s need the variance of the coefficients, but %s of %s 0 in double precision, ",
      "which no estimate has (as when a covariate in very large units makes the square of its ",
      "standard error underflow)."),
      what, if (sum(zero) == 1L) "that" else "those",
      quote_names(names(object$coefficients)[zero], "is", "are")), call. = FALSE)
  }
}
