#' Settings of a voskam fit
#'
#' The settings that [voskam()] takes as `control`: how far the fit
#' iterates and when it stops, the algorithm of the likelihood fit, the
#' subject bootstrap (number of resamples, cores) and the progress shown.
#' The defaults suit almost every analysis; the section on convergence
#' says what a converged fit has shown.
#'
#' @md
#' @param max_iter Largest number of iterations of the EM algorithm or the
#'   Newton-Raphson iteration.
#' @param tol Convergence tolerance on the relative change of the
#'   coefficients (and, for EM, of the baseline increments). The default,
#'   1e-6, gives coefficients that agree with a far stricter fit to many
#'   digits more than their standard errors carry; EM steps shrink slowly
#'   near the maximum, so each factor of ten costs extra iterations.
#'   Whatever stops an iteration, the fit is called converged only where
#'   the conditions of a maximum hold at its end (see the section on
#'   convergence below).
#' @param loglik_tol The EM algorithm also stops when ten iterations raise
#'   the log-likelihood by less than `loglik_tol` times (|log-likelihood| +
#'   0.1), as [stats::glm()] does with the deviance. Where the data leave some
#'   baseline increments barely determined (many grid times, few visits at
#'   each), EM keeps nudging those increments long after the log-likelihood
#'   and the coefficients have settled, and `tol` alone would take thousands
#'   of iterations. `0` stops on `tol` only. The Newton fit on irregular
#'   visit times needs both: no step and no new support time may promise a
#'   rise of more than `loglik_tol / 100` times (|log-likelihood| + 0.1).
#' @param algorithm How the likelihood of `method = "mle"` is maximised
#'   where the visit times are not one common schedule: `"newton"` (Newton
#'   steps on the times where the baseline rises; see [voskam()]) or `"em"`
#'   (the EM algorithm).
#' @param accelerate Whether the EM algorithm uses squared extrapolation.
#' @param h Step of the forward differences of the profile log-likelihood
#'   (`variance = "profile"`); `NULL` takes one over the square root of the
#'   number of subjects. It is a step in the coefficient of each covariate
#'   as the fit sees it: centred, and divided by its standard deviation
#'   where that is below 0.01 or above 100.
#' @param profile_max_iter,profile_tol Iteration limit and tolerance of each
#'   re-estimation of the baseline behind the profile log-likelihood.
#' @param bootstrap Number of resamples of the subject bootstrap
#'   (`variance = "bootstrap"`, `vcov(fit, type = "bootstrap")`,
#'   `confint(fit, method = "bootstrap")`), at least 2; a few hundred for
#'   standard errors, a thousand or more for percentile intervals.
#' @param small_sample Whether the sandwich variance gets its small-sample
#'   correction (Mancl & DeRouen 2001; see [voskam()]): `FALSE` gives the
#'   uncorrected sandwich.
#' @param knots The number of knots of the baseline's shape in `method =
#'   "frailty"`, the first at 0 and the last at the last visit, the others
#'   at quantiles of the ends of intervals with events (each of them such an
#'   end, and fewer knots where those quantiles tie); `NULL` takes `round(3 * n^(1/3)) + 2` for `n`
#'   subjects. More knots follow a curved baseline more closely and cost
#'   variance; 2 makes the baseline a straight line.
#' @param cores Number of cores the bootstrap runs on (forked workers of
#'   package parallel; 1 on Windows). `NULL` takes `getOption("mc.cores")`,
#'   or else 1. More cores than the machine has run on those it has, with a
#'   warning. The result does not depend on it.
#' @details In an interactive session a fit that runs for more than a couple
#'   of seconds shows its progress (EM iterations and log-likelihood, or
#'   bootstrap resamples) through package cli; `options(voskam.progress =
#'   FALSE)` turns that off, and `TRUE` turns it on outside interactive use.
#'   A long EM fit is run in rounds of about half a second, so that an
#'   interrupt (Ctrl-C) ends it promptly.
#' @section Convergence:
#' The Newton fit on visits at other times than one schedule stops when
#' neither a step nor a new time where the baseline rises can raise the
#' log-likelihood by more than `loglik_tol / 100` times its size and the
#' coefficients have settled to `tol`; EM stops on `tol` or `loglik_tol`,
#' as their entries above say. No iteration goes past `max_iter`.
#'
#' A fit is called converged (`fit$converged`) only where the conditions of
#' a maximum hold at the point it returns, whatever the algorithm: no
#' baseline increment held at 0 would raise the likelihood, a Newton step
#' would raise it by no more than about 1e-6 (in log-likelihood units, which
#' do not depend on the units of the covariates), and the information in the
#' coefficients, with the baseline profiled out, is positive definite. For
#' `method = "mean"`, which has no objective, the Newton step left must be
#' below a thousandth of a standard error. `fit$certificate` holds the
#' figures, and a fit that does not meet them warns, saying which condition
#' failed. An EM fit that stops short of the maximum (EM creeps near it and
#' never moves an increment it has brought to 0) goes on by Newton steps on
#' the support of the baseline (`fit$newton_steps` of them).
#'
#' The pseudo-likelihood, and the likelihood on a common schedule, are
#' concave in the coefficients; the likelihood on visits at other times is
#' not, and with few subjects, or counts far more variable than Poisson
#' counts, it can have more than one maximum. Where it may (fewer than 50
#' subjects; Pearson's dispersion above 10 with at most 500 subjects; a
#' fit that stalled), the fit is repeated from other starts (zero, the
#' estimating equation's estimates, and each coefficient moved by 1 and 3
#' standard deviations of its covariate either way, each followed for at
#' most 200 Newton steps) and the highest certified maximum is kept.
#' `fit$starts` lists the starts and where each ended; a warning says so
#' where they ended at different maxima.
#'
#' @return A list of the settings.
#' @examples
#' voskam_control(tol = 1e-10)
#' @export
voskam_control <- function(max_iter = 1000, tol = 1e-6, loglik_tol = 1e-8,
                           accelerate = TRUE, h = NULL, profile_max_iter = 5000,
                           profile_tol = 1e-8, bootstrap = 200, cores = NULL,
                           algorithm = c("newton", "em"), small_sample = TRUE,
                           knots = NULL) {
  check_control(list(max_iter = max_iter, tol = tol, loglik_tol = loglik_tol,
                     accelerate = accelerate, algorithm = match.arg(algorithm),
                     h = h, profile_max_iter = profile_max_iter,
                     profile_tol = profile_tol, bootstrap = bootstrap, cores = cores,
                     small_sample = small_sample, knots = knots))
}

check_control <- function(control) {
  if (!is.list(control)) {
    stop("`control` must be a list, as made by voskam_control().", call. = FALSE)
  }
  # The settings and their defaults live in one place: voskam_control().
  defaults <- lapply(formals(voskam_control), eval)
  defaults$algorithm <- defaults$algorithm[1L]
  known <- names(defaults)
  if (length(control) && (is.null(names(control)) || any(names(control) == ""))) {
    stop("Every setting in `control` must be named, as voskam_control() names them.",
         call. = FALSE)
  }
  unknown <- setdiff(names(control), known)
  if (length(unknown)) {
    stop(sprintf("Unknown setting in `control`: %s.", paste(unknown, collapse = ", ")),
         call. = FALSE)
  }
  for (name in setdiff(known, names(control))) control[name] <- list(defaults[[name]])
  whole <- function(v, name) {
    # The native side counts in unsigned 32-bit integers.
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 0 || v != round(v) ||
        v > .Machine$integer.max) {
      stop(sprintf("`%s` must be a single whole number, 0 or more.", name), call. = FALSE)
    }
  }
  positive <- function(v, name) {
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0) {
      stop(sprintf("`%s` must be a single positive number.", name), call. = FALSE)
    }
  }
  whole(control$max_iter, "max_iter")
  whole(control$profile_max_iter, "profile_max_iter")
  positive(control$tol, "tol")
  positive(control$profile_tol, "profile_tol")
  if (!is.numeric(control$loglik_tol) || length(control$loglik_tol) != 1L ||
      !is.finite(control$loglik_tol) || control$loglik_tol < 0) {
    stop("`loglik_tol` must be a single number, 0 or more.", call. = FALSE)
  }
  if (!is.null(control$h)) positive(control$h, "h")
  whole(control$bootstrap, "bootstrap")
  if (control$bootstrap < 2) {
    stop("`bootstrap` must be at least 2 resamples, to estimate a variance.", call. = FALSE)
  }
  if (!is.null(control$cores)) {
    whole(control$cores, "cores")
    if (control$cores < 1) stop("`cores` must be at least 1.", call. = FALSE)
  }
  if (!is.character(control$algorithm) || length(control$algorithm) != 1L ||
      !control$algorithm %in% c("newton", "em")) {
    stop("`algorithm` must be \"newton\" or \"em\".", call. = FALSE)
  }
  if (!is.logical(control$accelerate) || length(control$accelerate) != 1L ||
      is.na(control$accelerate)) {
    stop("`accelerate` must be TRUE or FALSE.", call. = FALSE)
  }
  check_flag(control$small_sample, "small_sample")
  if (!is.null(control$knots)) {
    k <- control$knots
    if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 2 || k != round(k) ||
        k > .Machine$integer.max) {
      stop("`knots` must be a single whole number, at least 2 (the first and the last knot).",
           call. = FALSE)
    }
  }
  control[known]
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("`%s` must be TRUE or FALSE.", name), call. = FALSE)
  }
}

# Progress is shown in interactive sessions, unless the option
# voskam.progress says otherwise (the bootstrap's refits never show theirs).
show_progress <- function() isTRUE(getOption("voskam.progress", interactive()))

# EM runs in rounds so that the fit can also stop on the log-likelihood,
# compared every `loglik_every` iterations, and so that an interrupt and
# the progress display are never far off: where an iteration is slow the
# rounds are shortened to about `round_seconds`. Each round resumes exactly
# where the previous one ended (the native fit keeps nothing between
# iterations), so the path is the one a single call would take; only the
# stopping point differs.
loglik_every <- 10L

round_seconds <- 0.5
