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

# The certificate of the likelihood at a point on the segments (its
# coefficients, support and levels), from the native check of the
# conditions (native_segment_certificate()): list(holds, failed, rise,
# held_rise, held_total, baseline_gap, n_rising, n_held_rising, tolerance,
# definite, least, directions, faint). `failed` names the conditions that do
# not hold: "baseline" (an increment held at 0 would raise the likelihood by
# more than the tolerance, or the events at a support point are not those
# expected: a Poisson deviance between them above the tolerance, or, off
# the support, events more than 1e-3 above those expected), "score" (a
# Newton step on the coefficients and the levels would, with the best
# rising increment between each two support points free to join them:
# mass moved from a support point onto a held increment beside it can
# gain far more than raising either alone; `held_total` is what the
# `n_held_rising` rising held increments gain each alone, in all),
# "information"
# (not positive definite in the coefficients with the baseline profiled
# out; levels held at 0 that the data do not hold there count among the
# baseline's parameters); `least` is the smallest eigenvalue of the
# coefficients' profile information relative to their own, and
# `directions` the directions of the coefficients (columns, internal
# scale) in which it is not positive.
likelihood_certificate <- function(sg, pt, control) {
  as_certificate(native_segment_certificate(sg, pt, control$loglik_tol), length(pt$beta))
}

# The certificate from the native conditions of a maximum. The profile
# information comes with each parameter scaled to unit information, since
# the levels' information can span many orders of magnitude; a direction
# of the baseline alone without information does not make the
# coefficients undetermined.
as_certificate <- function(native, p) {
  curvature <- if (p == 0L) {
    list(definite = TRUE, least = 1, directions = matrix(0, 0, 0), faint = matrix(0, 0, 0))
  } else if (!native$finite || any(native$lost)) {
    lost <- diag(p)[, native$lost, drop = FALSE]
    list(definite = FALSE, least = 0, directions = lost, faint = lost)
  } else {
    profile <- native$profile
    curvature_of(eigen((profile + t(profile)) / 2, symmetric = TRUE), native$scale)
  }
  failed <- c(baseline = !native$baseline_ok, score = !(native$rise <= native$tolerance),
              information = !curvature$definite)
  c(list(holds = !any(failed), failed = names(failed)[failed], rise = native$rise,
         held_rise = native$held_rise, held_total = native$held_total,
         baseline_gap = native$baseline_gap, n_rising = native$n_rising,
         n_held_rising = native$n_held_rising, tolerance = native$tolerance),
    curvature)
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
    return(list(holds = TRUE, failed = character(0), rise = 0, held_rise = 0, held_total = 0,
                n_rising = 0L, n_held_rising = 0L, tolerance = tol, definite = TRUE, least = 1,
                directions = matrix(0, 0, 0), faint = matrix(0, 0, 0)))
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
         held_total = 0, n_rising = 0L, n_held_rising = 0L, tolerance = tol), curvature)
}

# The warning of a fit that is not certified: which condition of a
# maximum failed, and what to do about it.
convergence_warning <- function(fit, est, control) {
  certificate <- fit$certificate
  reasons <- c(
    shape = if (!identical(certificate$shape$status, "converged")) {
      "the conditional likelihood of the baseline's shape is not at its maximum yet"
    } else {
      paste0("the information of the baseline's shape is not positive definite there (the ",
             "visits do not tell apart its rises between some of its knots)")
    },
    baseline = if (certificate$n_rising > 0L) {
      sprintf("the likelihood still rises where the baseline is held flat (at %d visit time%s)",
              certificate$n_rising, if (certificate$n_rising == 1L) "" else "s")
    } else {
      sprintf(paste0("the baseline is not the best for the coefficients (the events of a visit ",
                     "interval are %.3g times those expected, less 1)"), certificate$baseline_gap)
    },
    score = if (!est$has_objective) {
      sprintf("the equation is not solved yet (a Newton step would move the coefficients by %.2g standard errors)",
              sqrt(certificate$rise))
    } else {
      sprintf("a Newton step would still raise the %s by %.3g", est$objective, certificate$rise)
    },
    information = "the information in the coefficients is not positive definite there (it is no maximum)")
  what <- paste(reasons[certificate$failed], collapse = "; and ")
  # The frailty method counts the iterations of its two steps apart: those
  # of the step that failed.
  iterations <- if (!is.null(fit$rate_iterations) && !"shape" %in% certificate$failed) {
    fit$rate_iterations
  } else {
    fit$iterations
  }
  steps <- sprintf("%s%s", if (identical(fit$algorithm, "em")) "EM iteration" else "iteration",
                   if (iterations == 1L) "" else "s")
  # The frailty method's shape takes no start: its knots are what to change.
  advice <- if ("shape" %in% certificate$failed) {
    "Give fewer knots (`knots` in voskam_control())."
  } else {
    "Try another `start`."
  }
  if (iterations >= control$max_iter) {
    sprintf("The fit did not reach a maximum in %d %s: %s. Increase `max_iter` in voskam_control().",
            iterations, steps, what)
  } else {
    sprintf("The fit stopped after %d %s at a point that is not a maximum: %s. %s",
            iterations, steps, what, advice)
  }
}
