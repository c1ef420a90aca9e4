#' Do the visits depend on the patient?
#'
#' A Wald test of the difference between the coefficients of the frailty
#' method (`method = "frailty"`) and of the likelihood fit (`method =
#' "mle"`) on the same visits, its p-value from the subject bootstrap.
#'
#' Where when and how often a subject is seen says nothing about their event
#' rate beyond the covariates, both methods estimate the same coefficients,
#' and their difference is noise. Where the visits, or the end of
#' follow-up, depend on a frailty that also drives the events (sicker
#' patients seen more often, or leaving earlier), the likelihood fit is
#' biased and the frailty method is not, and the difference grows with the
#' number of subjects. The test compares them in the manner of Hausman
#' (1978, Econometrica 46, 1251-1271). Neither fit is efficient under the
#' other's assumptions, so the variance of the difference is not the
#' difference of their variances: it is the sandwich of each subject's
#' influence on the one fit less its influence on the other (without a
#' small-sample correction), and the statistic is the difference in it.
#'
#' Each subject's total over the fitted shape is heavy-tailed, so in samples
#' of a few hundred subjects that variance is often too small and the
#' chi-squared distribution rejects too often (11% at the 5% level, with 200
#' subjects and counts overdispersed by a gamma frailty of variance 1, in
#' `bench/visit_test.R` of the sources). The p-value comes instead from the
#' statistic's distribution over resamples of subjects, each fitted by both
#' methods and the statistic of its difference about the data's formed in
#' its own variance (the bootstrap-t of Davison & Hinkley 1997, Bootstrap
#' Methods and their Application, section 4.4): that distribution carries
#' the variance's own error. Its p-value is a multiple of 1 / (B + 1) for
#' B resamples; `p.chisq` gives the chi-squared one.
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
#' @param bootstrap Number of resamples of subjects, at least 19 (for a
#'   p-value that can fall below 0.05); the default 200 gives p-values to
#'   about 0.005.
#' @param cores Cores for the resamples, as in [voskam_control()].
#' @return An object of class `"htest"`: `statistic` (the Wald chi-squared),
#'   `parameter` (its degrees of freedom, the number of coefficients),
#'   `p.value`, `estimate` (the differences, frailty method less likelihood
#'   fit), and `coefficients` (both fits' coefficients, a row each), `var`
#'   (the sandwich variance of the differences), `p.chisq` (the p-value of
#'   the statistic against the chi-squared distribution) and `resamples`
#'   (drawn, and used: fitted by both methods).
#' @seealso [voskam()] for what each method assumes about the visits.
#' @examples
#' # Visits recorded at recurrences (the fit warns of 3 unknown counts, as
#' # it should): the statistic is large against the chi-squared
#' # distribution (p.chisq), less so against its bootstrap (p.value).
#' fit <- voskam(Panel(time, count) ~ treatment + number + size,
#'               data = bladder_panel, id = id)
#' set.seed(1)
#' visit_test(fit, bootstrap = 100)
#' @export
visit_test <- function(object, bootstrap = 200, cores = NULL) {
  if (!inherits(object, "voskam")) stop("`object` must be a fit made by voskam().", call. = FALSE)
  object <- current_fit(object)
  # A p-value of B resamples is a multiple of 1 / (B + 1).
  if (!is.numeric(bootstrap) || length(bootstrap) != 1L || is.na(bootstrap) ||
      bootstrap < 19 || bootstrap != round(bootstrap) || bootstrap > .Machine$integer.max) {
    stop("`bootstrap` must be a single whole number, at least 19 resamples (for a p-value ",
         "that can fall below 0.05; a few hundred for one to trust).", call. = FALSE)
  }
  control <- check_control(utils::modifyList(object$control,
                                             list(bootstrap = bootstrap, cores = cores)))
  user_call <- sys.call()
  # Every row, those with missing values too: the visit tables treat them.
  mf <- if (!is.null(object$model)) object$model else tryCatch(
    panel_frame(object$call, environment(object$formula)), error = function(e) {
      stop(sprintf(paste0("The fit keeps no model frame (model = FALSE), and its data cannot ",
                          "be read again here (%s): refit with model = TRUE."),
                   conditionMessage(e)), call. = FALSE)
    })
  fits <- with_user_call(user_call, lapply(c(frailty = "frailty", mle = "mle"), function(method) {
    visits <- visit_table(mf, estimator(method), object$cumulative, "omit")
    fit <- fit_visits(visits, method, "none", NULL, control)
    list(visits = visits, fit = fit,
         internal = list(coefficients = fit$internal$beta, lambda = fit$internal$lambda,
                         shape = fit$shape))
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
  observed <- with_user_call(user_call, difference_of(
    lapply(fits, function(f) list(fit = f$internal, visits = f$visits))))
  if (is.null(observed)) {
    stop("The variance of the difference of the two fits is singular.", call. = FALSE)
  }
  boot <- with_user_call(user_call, paired_bootstrap(fits, observed$difference, control))
  ok <- boot$status == "ok"
  if (sum(ok) < 2L) {
    stop(sprintf("Only %d of the %d resamples were fitted by both methods, too few for a test.",
                 sum(ok), control$bootstrap), call. = FALSE)
  }
  if (!all(ok)) {
    warning(sprintf(paste0("%d of the %d resamples could not be fitted by both methods; the ",
                           "test uses the other %d."), sum(!ok), control$bootstrap, sum(ok)),
            call. = FALSE)
  }
  statistic <- observed$statistic
  p <- length(names)
  V <- observed$var
  dimnames(V) <- list(names, names)
  structure(list(
    statistic = c(`Wald chi-squared` = statistic), parameter = c(df = p),
    p.value = (1 + sum(boot$statistic[ok] >= statistic)) / (1 + sum(ok)),
    estimate = difference,
    method = sprintf(paste0("Wald test of visits independent of the event rate: frailty method ",
                            "against likelihood fit (p-value from %d subject bootstrap ",
                            "resamples of the statistic)"), sum(ok)),
    data.name = paste(deparse(object$formula), collapse = " "),
    coefficients = rbind(frailty = fits$frailty$fit$coefficients,
                         mle = fits$mle$fit$coefficients),
    var = V, p.chisq = stats::pchisq(statistic, p, lower.tail = FALSE),
    resamples = c(drawn = control$bootstrap, used = sum(ok))),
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

# The difference of the two fits' coefficients (frailty less likelihood,
# user scale), its sandwich variance from the subjects' influence on each
# (the frailty method's stacked estimating functions, the likelihood's
# scores with the baseline profiled out; the sum over subjects of the
# outer product of their difference), and the Wald statistic, about
# `centre` (by default 0); NULL where that variance is singular. `pair`
# holds each fit (internal scale) with its visit table.
difference_of <- function(pair, centre = 0) {
  fa <- pair$frailty
  fb <- pair$mle
  N <- fa$visits$n_subjects
  influence <- to_user_beta(fa$visits, frailty_influence(fa$fit, fa$visits, N)) -
    to_user_beta(fb$visits, likelihood_influence(fb$fit, fb$visits))
  difference <- to_user_beta(fa$visits, fa$fit$coefficients) -
    to_user_beta(fb$visits, fb$fit$coefficients)
  V <- tcrossprod(influence)
  away <- difference - centre
  statistic <- tryCatch(sum(away * solve(V, away)), error = function(e) NA_real_)
  if (!is.finite(statistic)) return(NULL)
  list(difference = difference, var = V, statistic = statistic)
}

# Both fits of each resample of subjects, the same subjects for both, and
# the Wald statistic of the resample's difference about the data's
# (`centre`) in the resample's own variance: its distribution over the
# resamples is that of the statistic about the truth, the variance's own
# error in samples of this size included (the bootstrap-t of Davison &
# Hinkley 1997, ch. 4).
paired_bootstrap <- function(fits, centre, control) {
  B <- control$bootstrap
  N <- fits$frailty$visits$n_subjects
  draws <- matrix(sample.int(N, N * B, replace = TRUE), N, B)
  blocks <- lapply(fits, function(f) subject_blocks(f$visits))
  starts <- lapply(fits, function(f) list(beta = f$fit$coefficients, lambda = f$fit$lambda))
  refit <- function(method, b) {
    v0 <- fits[[method]]$visits
    v <- resample_visits(v0, draws[, b], blocks[[method]])
    est <- estimator(method)
    total <- if (est$on_totals) sum(v$total[v$used]) else sum(v$panel_count)
    if (total == 0) stop("no events in the resample", call. = FALSE)
    check_empty_levels(v)
    fit <- suppressWarnings(est$refit(v, v0, starts[[method]], control))
    check_bounded(fit$coefficients, v, est$solution)
    if (!isTRUE(fit$converged)) stop("not converged", call. = FALSE)
    list(fit = fit, visits = v)
  }
  one <- function(b) {
    tryCatch({
      pair <- lapply(c(frailty = "frailty", mle = "mle"), refit, b = b)
      at <- difference_of(pair, centre)
      if (is.null(at)) stop("singular variance", call. = FALSE)
      list(status = "ok", statistic = at$statistic)
    }, error = function(e) list(status = "failed", message = conditionMessage(e)))
  }
  progress <- show_progress()
  old <- options(voskam.progress = FALSE)
  on.exit(options(old), add = TRUE)
  results <- run_resamples(B, one, bootstrap_cores(control$cores), progress)
  status <- vapply(results, function(r) if (is.list(r) && !is.null(r$status)) r$status else
    "failed", "")
  statistic <- rep(NA_real_, B)
  statistic[status == "ok"] <- vapply(results[status == "ok"], `[[`, 0, "statistic")
  list(status = status, statistic = statistic)
}
