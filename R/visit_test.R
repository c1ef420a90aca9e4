#' Do the visits depend on the patient?
#'
#' A Wald test of the difference between the coefficients of the frailty
#' method (`method = "frailty"`) and of the likelihood fit (`method =
#' "mle"`) on the same visits, with the variance of the difference from the
#' subject bootstrap.
#'
#' Where when and how often a subject is seen says nothing about their event
#' rate beyond the covariates, both methods estimate the same coefficients,
#' and their difference is noise. Where the visits, or the end of
#' follow-up, depend on a frailty that also drives the events (sicker
#' patients seen more often, or leaving earlier), the likelihood fit is
#' biased and the frailty method is not, and the difference grows with the
#' number of subjects. The test compares them in the manner of Hausman
#' (1978, Econometrica 46, 1251-1271). Neither fit is efficient under the
#' other's assumptions, so no formula gives the variance of the
#' difference: each resample of subjects is fitted by both methods, and the
#' variance is that of the resampled differences.
#'
#' Where every subject is followed to the same time (one schedule without
#' drop-out, say), the two fits are the same estimator, resting on the
#' subjects' totals alone, and the function says so instead of testing:
#' visits between the first and the last cannot bias either fit there.
#'
#' A small p-value says that the visits carry information on the event
#' rate: prefer the frailty method, or model the visit process. A large one
#' does not show that they do not; it says that these data cannot tell the
#' two fits apart. Only what a frailty shared by the events and the visits
#' does is looked for: visits that depend on the past events themselves
#' (a visit called by an event) are outside both methods' models.
#'
#' @md
#' @param object A fit made by [voskam()], with covariates fixed per
#'   subject, and with its model frame (`model = TRUE`, the default) or its
#'   data still where the call can find them.
#' @param bootstrap Number of resamples of subjects, at least 2.
#' @param cores Cores for the resamples, as in [voskam_control()].
#' @return An object of class `"htest"`: `statistic` (the Wald chi-squared),
#'   `parameter` (its degrees of freedom, the number of coefficients),
#'   `p.value`, `estimate` (the differences, frailty method less likelihood
#'   fit), and `coefficients` (both fits' coefficients, a row each), `var`
#'   (the bootstrap variance of the differences) and `resamples` (drawn and
#'   used).
#' @seealso [voskam()] for what each method assumes about the visits.
#' @examples
#' fit <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'               data = epilepsy_panel, id = id)
#' set.seed(1)
#' visit_test(fit, bootstrap = 50)
#' @export
visit_test <- function(object, bootstrap = 200, cores = NULL) {
  if (!inherits(object, "voskam")) stop("`object` must be a fit made by voskam().", call. = FALSE)
  object <- current_fit(object)
  control <- check_control(utils::modifyList(object$control,
                                             list(bootstrap = bootstrap, cores = cores)))
  user_call <- sys.call()
  # Every row, those with missing values too: the visit tables treat them.
  mf <- if (!is.null(object$model)) object$model else
    panel_frame(object$call, environment(object$formula))
  fits <- with_user_call(user_call, lapply(c(frailty = "frailty", mle = "mle"), function(method) {
    visits <- visit_table(mf, estimator(method), object$cumulative, "omit")
    list(visits = visits, fit = fit_visits(visits, method, "none", NULL, control))
  }))
  # The resamples draw the same subjects from both visit tables: both are
  # sorted by subject, and hold the same ones.
  ids <- lapply(fits, function(f) mf[["(id)"]][f$visits$row[f$visits$first]])
  if (!identical(ids$frailty, ids$mle)) {
    stop("The two fits' visit tables hold different subjects.", call. = FALSE)
  }
  names <- names(fits$frailty$fit$coefficients)
  if (!length(names)) stop("The fit has no coefficients to compare.", call. = FALSE)
  difference <- fits$frailty$fit$coefficients - fits$mle$fit$coefficients
  # Where every subject is followed to the same time the two estimators
  # are one: both solve the Poisson score equation of the subjects' totals
  # over the whole follow-up (the likelihood's baseline profiled out), and
  # the visits between cannot bias either. They then differ by the
  # tolerances of their fits alone.
  size <- max(1, abs(fits$mle$fit$coefficients))
  if (same_end(fits) || max(abs(difference)) <= 1e-8 * size) {
    stop("The two fits agree to rounding, as they do where ",
         "every subject is followed to the same time: then both rest on the subjects' totals ",
         "alone, which the visits between cannot bias, and there is nothing to test.",
         call. = FALSE)
  }
  boot <- with_user_call(user_call, paired_bootstrap(fits, control))
  ok <- boot$status == "ok"
  if (sum(ok) <= length(names)) {
    stop(sprintf(paste0(
      "Only %d of the %d resamples were fitted by both methods, too few for the variance of %d ",
      "differences."), sum(ok), control$bootstrap, length(names)), call. = FALSE)
  }
  D <- boot$difference[ok, , drop = FALSE]
  if (!all(ok)) {
    warning(sprintf(paste0("%d of the %d resamples could not be fitted by both methods; the ",
                           "variance uses the other %d."), sum(!ok), control$bootstrap, sum(ok)),
            call. = FALSE)
  }
  V <- stats::cov(D)
  dimnames(V) <- list(names, names)
  statistic <- tryCatch(sum(difference * solve(V, difference)), error = function(e) {
    stop("The bootstrap variance of the differences is singular.", call. = FALSE)
  })
  p <- length(names)
  structure(list(
    statistic = c(`Wald chi-squared` = statistic), parameter = c(df = p),
    p.value = stats::pchisq(statistic, p, lower.tail = FALSE), estimate = difference,
    method = sprintf(paste0("Wald test of visits independent of the event rate: frailty method ",
                            "against likelihood fit (subject bootstrap, %d resamples)"), sum(ok)),
    data.name = paste(deparse(object$formula), collapse = " "),
    coefficients = rbind(frailty = fits$frailty$fit$coefficients,
                         mle = fits$mle$fit$coefficients),
    var = V, resamples = c(drawn = control$bootstrap, used = sum(ok))),
    class = "htest")
}

# Whether both fits use every visit and every subject's last visit is at
# one time.
same_end <- function(fits) {
  v <- fits$frailty$visits
  if (!all(v$used) || !all(fits$mle$visits$used)) return(FALSE)
  last <- v$time[c(which(v$first)[-1L] - 1L, length(v$time))]
  all(last == last[1L])
}

# Both fits of each resample of subjects, the same subjects for both: the
# differences of their coefficients (user scale), a row per resample.
paired_bootstrap <- function(fits, control) {
  va <- fits$frailty$visits
  B <- control$bootstrap
  N <- va$n_subjects
  draws <- matrix(sample.int(N, N * B, replace = TRUE), N, B)
  blocks <- lapply(fits, function(f) subject_blocks(f$visits))
  starts <- lapply(fits, function(f) list(beta = f$fit$coefficients, lambda = f$fit$lambda))
  one <- function(b) {
    tryCatch({
      beta <- lapply(c(frailty = "frailty", mle = "mle"), function(method) {
        v <- fits[[method]]$visits
        resample <- resample_visits(v, draws[, b], blocks[[method]])
        r <- suppressWarnings(refit_resample(resample, v, method, starts[[method]], control,
                                             keep_baseline = FALSE))
        if (r$status != "ok") stop("not converged", call. = FALSE)
        r$beta
      })
      list(status = "ok", difference = beta$frailty - beta$mle)
    }, error = function(e) list(status = "failed", message = conditionMessage(e)))
  }
  progress <- show_progress()
  old <- options(voskam.progress = FALSE)
  on.exit(options(old), add = TRUE)
  results <- run_resamples(B, one, bootstrap_cores(control$cores), progress)
  status <- vapply(results, function(r) if (is.list(r) && !is.null(r$status)) r$status else
    "failed", "")
  p <- length(fits$frailty$fit$coefficients)
  difference <- matrix(NA_real_, B, p)
  if (any(status == "ok")) {
    difference[status == "ok", ] <- do.call(rbind, lapply(results[status == "ok"],
                                                          `[[`, "difference"))
  }
  list(status = status, difference = difference)
}
