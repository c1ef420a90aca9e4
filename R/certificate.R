# The certificate of a fit: before a fit is called converged, the
# conditions of a maximum are checked at the point it returns, whatever
# algorithm got there. For the likelihood in the coefficients and a
# baseline with non-negative increments these are the Karush-Kuhn-Tucker
# conditions and the second-order condition on the support:
#   - no increment held at 0 can raise the likelihood (its directional
#     derivative is not positive);
#   - the Newton step on the coefficients and the baseline's levels at its
#     support promises no rise (the score is 0, measured by the rise it
#     offers, in log-likelihood units, which do not depend on the units of
#     the covariates);
#   - the information there is positive definite, so the point is a strict
#     local maximum and the coefficients are determined.
# The rise a condition may leave is a small tolerance in log-likelihood
# units: a rise of 1e-6 moves no estimate by more than a thousandth of its
# standard error.

certificate_tolerance <- function(objective, control) {
  max(1e-6, 4 * (control$loglik_tol * 1e-2 + 1e-13) * (abs(objective) + 0.1))
}

# The rise that raising each grid increment off the support alone would
# give, by its quadratic model: slope^2 / (2 curvature) where the slope is
# positive, else 0.
held_gain <- function(slopes, support) {
  gain <- ifelse(slopes$slope > 0,
                 slopes$slope^2 / (2 * pmax(slopes$curvature, 1e-300)), 0)
  gain[support] <- 0
  gain
}

# The certificate of the likelihood at a point on the segments (see
# segments.R), from the slopes of the grid increments and the derivatives
# there, and the rise that the constrained Newton step promises, where a
# fit has them at hand: list(holds, failed, rise, held_rise, n_rising, least,
# directions, tolerance). `failed` names the conditions that do not hold:
# "baseline" (a held increment would raise it, or the events of a grid
# interval are not those expected: see baseline_settled()), "score" (a
# Newton step would), "information" (not
# positive definite in the coefficients);
# `least` is the smallest eigenvalue of the coefficients' profile
# information relative to their own, and `directions` the directions of
# the coefficients (columns, internal scale) in which it is not positive.
likelihood_certificate <- function(sg, pt, control, slopes = segment_slopes(sg, pt),
                                   d = segment_derivatives(sg, pt), rise = NULL) {
  tol <- certificate_tolerance(pt$loglik, control)
  gain <- held_gain(slopes, pt$support)
  gap <- baseline_gap(sg, pt, slopes)
  p <- length(pt$beta)
  if (is.null(rise)) {
    theta <- c(pt$beta, pt$level)
    rise <- sum(d$gradient * (model_maximum(theta, p, d$gradient, d$info) - theta))
  }
  # An increment held at 0 whose derivative is 0 too is not held by the
  # data: it may rise while the coefficients move, so its level counts
  # among the parameters whose information must be positive definite
  # (two subjects with no visit time in common fit exactly for a range
  # of coefficients, with such increments at the ends of the range).
  exact <- 1e-10 * (abs(pt$loglik) + 1)
  loose <- setdiff(which(slopes$slope <= 0 & slopes$curvature > 0 &
                           slopes$slope^2 / (2 * slopes$curvature) <= exact), pt$support)
  if (p && length(loose)) {
    support <- sort(c(pt$support, loose))
    level <- c(0, pt$level)[findInterval(support, pt$support) + 1L]
    d <- segment_derivatives(sg, segment_point(sg, pt$beta, support, level))
  }
  curvature <- information_check(d$info, p)
  failed <- c(baseline = any(gain > tol) || !baseline_settled(sg, pt, slopes, tol),
              score = !(rise <= tol),
              information = !curvature$definite)
  c(list(holds = !any(failed), failed = names(failed)[failed], rise = rise,
         held_rise = max(0, gain), baseline_gap = gap, n_rising = sum(gain > tol),
         tolerance = tol),
    curvature)
}

# Whether the information `info` (the p coefficients first, then the
# baseline's parameters) is positive definite in the coefficients with the
# baseline profiled out. Each parameter is scaled to unit information
# first, since the levels' information can span many orders of magnitude.
# A direction of the baseline alone without information does not make the
# coefficients undetermined; one that moves the coefficients does, as a
# direction of negative curvature makes the point no maximum. Gives
# list(definite, least, directions): `least` is the smallest eigenvalue of
# the coefficients' profile information relative to their own information
# (1 where the baseline takes none of it, 0 where it absorbs a direction
# entirely).
information_check <- function(info, p) {
  if (p == 0L) {
    return(list(definite = TRUE, least = 1, directions = matrix(0, 0, 0),
                faint = matrix(0, 0, 0)))
  }
  d <- diag(info)
  b <- seq_len(p)
  if (!all(is.finite(info)) || any(d[b] <= 0)) {
    lost <- diag(p)[, !(is.finite(d[b]) & d[b] > 0), drop = FALSE]
    return(list(definite = FALSE, least = 0, directions = lost, faint = lost))
  }
  s <- 1 / sqrt(ifelse(d > 0, d, 1))
  scaled <- info * tcrossprod(s)
  R <- tryCatch(chol(scaled), error = function(e) NULL)
  profile <- if (!is.null(R) && min(diag(R))^2 > 1e-10) {
    # The coefficients' block of the inverse is the inverse of their
    # profile information.
    solve(chol2inv(R)[b, b, drop = FALSE])
  } else {
    # The baseline's block is never indefinite (the likelihood is concave
    # in the baseline for fixed coefficients), but it can be singular:
    # the coefficients are profiled over the directions it has.
    levels <- scaled[-b, -b, drop = FALSE]
    cross <- scaled[b, -b, drop = FALSE]
    if (ncol(levels)) {
      e <- eigen(levels, symmetric = TRUE)
      keep <- e$values > 1e-10 * max(e$values, 1)
      half <- cross %*% e$vectors[, keep, drop = FALSE]
      scaled[b, b, drop = FALSE] - half %*% (t(half) / e$values[keep])
    } else {
      scaled[b, b, drop = FALSE]
    }
  }
  e <- eigen((profile + t(profile)) / 2, symmetric = TRUE)
  curvature_of(e, s[b])
}

# From the eigenvalues and vectors of a relative information, on a scale
# `s` per coefficient: definite where none is below 1e-8; the directions
# below it, and the `faint` ones below 1e-4, where so little information
# is left that the point may be far out on the way to a maximum at
# infinity, which the fit may take for a maximum once the rise left is too
# small to see.
curvature_of <- function(e, s) {
  weak <- !(e$values > 1e-8)
  faint <- !(e$values > 1e-4)
  list(definite = !any(weak), least = min(e$values),
       directions = e$vectors[, weak, drop = FALSE] * s,
       faint = e$vectors[, faint, drop = FALSE] * s)
}

# The certificate of a fit that solves an equation U(beta) = 0 in the
# coefficients with the baseline in closed form for them (the likelihood on
# a common schedule, the pseudo-likelihood, whose isotonic baseline is
# exact for its blocks, and the estimating equation): `scores` are the
# subjects' contributions to U and `info` is -dU/dbeta. With an
# `objective` (a log-likelihood) the score is measured by the rise that a
# Newton step offers; without one (the estimating equation) by the size of
# that step in standard errors of the sandwich, squared, against 1e-6 (a
# thousandth of a standard error). The information is measured relative to
# what the coefficients would have if the baseline took none of it:
# `events` times the variance of each covariate.
equation_certificate <- function(scores, info, visits, events, control, objective = NULL) {
  p <- ncol(scores)
  tol <- if (is.null(objective)) 1e-6 else certificate_tolerance(objective, control)
  if (p == 0L) {
    return(list(holds = TRUE, failed = character(0), rise = 0, held_rise = 0, n_rising = 0L,
                tolerance = tol, definite = TRUE, least = 1, directions = matrix(0, 0, 0),
                faint = matrix(0, 0, 0)))
  }
  U <- colSums(scores)
  relative <- info / events / sqrt(tcrossprod(visits$z_var))
  e <- eigen((relative + t(relative)) / 2, symmetric = TRUE)
  curvature <- curvature_of(e, 1 / sqrt(visits$z_var))
  # Where the information is singular the step is not defined: that
  # condition is the one that failed.
  rise <- if (!curvature$definite) NA_real_ else tryCatch(if (is.null(objective)) {
    step <- solve(info, U)
    middle <- tryCatch(solve(crossprod(scores), info %*% step), error = function(e) NULL)
    # A sandwich too singular to measure the step by: its size in effect
    # per standard deviation of each covariate instead.
    if (is.null(middle)) max(abs(step) * sqrt(visits$z_var))^2 else sum(step * (info %*% middle))
  } else {
    sum(U * solve(info, U)) / 2
  }, error = function(e) Inf)
  failed <- c(score = isTRUE(!(rise <= tol)), information = !curvature$definite)
  c(list(holds = !any(failed), failed = names(failed)[failed], rise = rise, held_rise = 0,
         n_rising = 0L, tolerance = tol), curvature)
}

# An EM fit whose end point is not a maximum (it stopped on a small change
# of its parameters or of the log-likelihood while an increment held at 0,
# which EM can never move, or a slow direction still offered a rise) hands
# over to the Newton fit on the support, from that point. The EM part of the
# fit is kept in its counts; `newton_steps` says how many steps followed.
settle_em <- function(fit, visits, control, sg) {
  fit$newton_steps <- 0L
  # EM's point with the increments its slopes tell are 0 at the maximum
  # taken as 0: the point the certificate is about, so the one reported.
  support <- fitted_support(sg, fit$coefficients, fit$lambda)
  pt <- segment_point(sg, fit$coefficients, support, cumsum(fit$lambda)[support])
  certificate <- likelihood_certificate(sg, pt, control)
  if (!any(c("baseline", "score") %in% certificate$failed)) {
    fit$lambda <- numeric(length(fit$lambda))
    fit$lambda[support] <- diff(c(0, pt$level))
    fit$baseline_mean <- cumsum(fit$lambda)
    fit$loglik <- pt$loglik - sg$log_factorial
    fit$certificate <- certificate
    return(fit)
  }
  lambda <- numeric(length(fit$lambda))
  lambda[support] <- diff(c(0, pt$level))
  newton <- fit_segments(visits, fit$coefficients, lambda, control, sg)
  newton$newton_steps <- newton$iterations
  newton[c("iterations", "passes", "algorithm", "stopped_by")] <-
    fit[c("iterations", "passes", "algorithm", "stopped_by")]
  newton
}

# The warning of a fit that is not certified: which condition of a
# maximum failed, and what to do about it.
convergence_warning <- function(fit, method, control) {
  certificate <- fit$certificate
  objective <- switch(method, mle = "log-likelihood", pseudo = "pseudo-log-likelihood",
                      mean = "estimating equation")
  reasons <- c(
    baseline = if (certificate$n_rising > 0L) {
      sprintf("the likelihood still rises where the baseline is held flat (at %d visit time%s)",
              certificate$n_rising, if (certificate$n_rising == 1L) "" else "s")
    } else {
      sprintf(paste0("the baseline is not the best for the coefficients (the events of a visit ",
                     "interval are %.3g times those expected, less 1)"), certificate$baseline_gap)
    },
    score = if (method == "mean") {
      sprintf("the equation is not solved yet (a Newton step would move the coefficients by %.2g standard errors)",
              sqrt(certificate$rise))
    } else {
      sprintf("a Newton step would still raise the %s by %.3g", objective, certificate$rise)
    },
    information = "the information in the coefficients is not positive definite there (it is no maximum)")
  what <- paste(reasons[certificate$failed], collapse = "; and ")
  steps <- sprintf("%s%s", if (identical(fit$algorithm, "em")) "EM iteration" else "iteration",
                   if (fit$iterations == 1L) "" else "s")
  if (fit$iterations >= control$max_iter) {
    sprintf("The fit did not reach a maximum in %d %s: %s. Increase `max_iter` in voskam_control().",
            fit$iterations, steps, what)
  } else {
    sprintf(paste0("The fit stopped after %d %s at a point that is not a maximum: %s. Try ",
                   "another `start`."), fit$iterations, steps, what)
  }
}
