# One record per estimator, as a glm family is one per error law: what it
# fits and how, and each piece of it that the stages and the methods ask
# for. Defined beside each estimator's fit (mle.R, pseudo.R, mean.R); the
# fields:
#   method          its `method` in voskam()
#   on_totals       whether it works on the running totals at the visits
#                   (else on the counts between them)
#   has_likelihood  whether the fit has a log-likelihood (logLik(), the
#                   LR test, the profile variance)
#   has_objective   whether it maximises an objective (else it solves an
#                   equation)
#   percentile      whether percentile intervals of its bootstrap hold their
#                   level
#   name            what it maximises or solves, in messages
#   solution        what has no maximum at finite coefficients, in messages
#   objective       the logarithm it maximises, in messages (NULL for the
#                   estimating equation, whose `profile` is NULL too: both
#                   are read only where `has_objective`)
#   title           what fitted it, for print() (a function of the fit)
#   check           what it needs of the visits, checked before the fit (with
#                   the covariates' summary, covariate_summary())
#   fit             the fit on the internal scale, from a start
#   refit           the fit of a bootstrap resample, from the fit's estimates
#   explain         what may explain a failure of its native fit
#   report          what it says of the visits once the fit stands
#   profile         its objective as a function of the coefficients (internal
#                   scale), the baseline maximised for them; NA where it
#                   cannot be evaluated
#   information_at_zero
#                   minus the average information at zero coefficients,
#                   with the total weight
#   events          the events its fit rests on
#   matrices        what its sandwich takes of a finished fit's point
#   sandwich_pieces the pieces of its small-sample corrected sandwich
#   band_pieces     the joint information pieces of the coefficients and
#                   the baseline, for bands, or the parts of their joint
#                   variance that bands take (see joint_parts())
estimator <- function(method) {
  switch(method, mle = likelihood_estimator(), pseudo = pseudo_estimator(),
         mean = mean_estimator(), frailty = frailty_estimator())
}

# The fit of one method on the visit table, in stages: checks of the data,
# the fit on the internal (standardised) scale, checks of its answer, its
# variance, what the fit has to say, and the answer on the user's scale.
fit_visits <- function(visits, method, variance, start, control) {
  est <- estimator(method)
  check_visits(visits, est)
  fit <- estimate(visits, est, start, control)
  fit <- check_answer(fit, visits, est, control)
  fit$unknown_from <- undetermined_from(visits)
  var <- deferred_variance(fit, visits, variance, control, est)
  fit$var_correction <- variance_correction(variance, control)
  report_answer(fit, visits, est, control, var$warnings)
  on_user_scale(fit, var$var, visits, est)
}

# The fit itself, with a native routine's failure explained where the data
# or the start explain it.
estimate <- function(visits, est, start, control) {
  run <- function(start) est$fit(visits, start, control)
  tryCatch(
    run(start),
    voskam_native_error = function(e) {
      # A start far from the answer can overflow where the default start
      # does not: then the start, not the covariates, is the cause.
      if ((!is.null(start$beta) || !is.null(start$lambda)) &&
          !is.null(tryCatch(suppressWarnings(run(NULL)), error = function(e) NULL))) {
        e$message <- sprintf(paste0(
          "The fit from `start` failed (%s); without `start` it does not: give a start nearer ",
          "the estimates, or none."), lower_first(sub("\\.$", "", sub(";.*", "", e$message))))
        stop(e)
      }
      # A singular fit is most often a coefficient the baseline absorbs:
      # say which, if so; otherwise the routine's own message stands.
      est$explain(visits)
      info <- est$information_at_zero(visits)
      check_identified(info$Omega, visits, info$weight)
      stop(e)
    })
}

lower_first <- function(text) paste0(tolower(substr(text, 1L, 1L)), substring(text, 2L))

# The fit on the user's scale: coefficients, increments, the baseline mean
# function (at covariates 0) and the variance; the internal point is kept
# so that another variance of this fit starts from the very same point.
on_user_scale <- function(fit, var, visits, est) {
  fit$internal <- list(beta = fit$coefficients, lambda = fit$lambda, mean = fit$baseline_mean)
  user <- to_user(visits, fit$coefficients, fit$lambda)
  names <- rownames(visits$x)
  fit$coefficients <- stats::setNames(user$beta, names)
  fit$lambda <- user$lambda
  fit$baseline <- data.frame(time = visits$grid,
                             mean = to_user_baseline(visits, fit$baseline_mean, user$beta))
  fit$baseline$mean[visits$grid >= fit$unknown_from] <- NA_real_
  fit$baseline_mean <- NULL
  fit$var <- to_user_variance(var, visits$scale)
  dimnames(fit$var) <- list(names, names)
  fit$n_events <- est$events(visits)
  fit[c("Omega", "S", "cells", "segments", "drift", "warnings", "tied_directions", "ratio",
        "stacked")] <- NULL
  fit
}
