#' Methods for voskam fits
#'
#' Printing, summaries and the usual extractors of a fit made by [voskam()].
#' `confint()` gives Wald intervals from `coef()` and `vcov()`, or
#' percentile intervals of the subject bootstrap.
#'
#' @md
#' @param object,x A fit made by [voskam()].
#' @param type For `vcov()`: which variance estimate; by default the one the
#'   fit was made with, otherwise `"sandwich"`, `"profile"` or `"bootstrap"`
#'   (the subject bootstrap; see [voskam()]), computed anew from the fit.
#' @param control Settings from [voskam_control()] for a variance computed
#'   anew: `small_sample` for the sandwich, `h` and the `profile_` settings
#'   for the profile variance, `bootstrap` (the number of resamples) and
#'   `cores` for a bootstrap that the fit does not hold already; by default
#'   those of the fit. `vcov(fit, type = "sandwich", control =
#'   voskam_control(small_sample = FALSE))` gives the sandwich without its
#'   small-sample correction.
#' @param parm Coefficients, by name or number; by default all.
#' @param level Confidence level.
#' @param method For `confint()`: `"wald"`, estimate plus or minus a normal
#'   quantile times the standard error from `vcov()`, or `"bootstrap"`,
#'   percentile intervals of the resampled coefficients (those of the fit
#'   when it was made with `variance = "bootstrap"`, otherwise a bootstrap
#'   made now). These need at least 2 usable resamples (an error
#'   otherwise), and at level `L` at least `(1 + L) / (1 - L)` of them (39 at
#'   95%, 199 at 99%), below which even the range of the resamples covers a
#'   new one with probability under `L`: fewer give a warning that the
#'   intervals are too narrow.
#' @param digits Significant digits to print.
#' @param ... For `print()`, ignored; for the others unused, and an argument
#'   given there (a misspelt `type`, say) is an error rather than ignored.
#' @return `coef()` the coefficients; `vcov()` their variance matrix;
#'   `logLik()` the maximised log-likelihood (`method = "mle"` only), with
#'   the coefficients alone as its degrees of freedom (the baseline's
#'   increments, one per distinct visit time, are not counted: they are the
#'   same in every model of the same visits) and the subjects as its number
#'   of observations, which [AIC()] and [BIC()] use;
#'   `nobs()` the number of subjects; `summary()` an object of class
#'   `"summary.voskam"` whose `coefficients` element is the table of
#'   estimates, standard errors, z statistics and p-values.
#' @name voskam-methods
#' @examples
#' set.seed(2)
#' visits <- data.frame(id = rep(1:30, each = 2), time = rep(c(1, 3), 30),
#'                      x = rnorm(60))
#' visits$count <- rpois(60, exp(0.3 * visits$x))
#' fit <- voskam(Panel(time, count) ~ x, data = visits, id = id)
#' coef(fit)
#' vcov(fit)
#' vcov(fit, type = "profile")
#' confint(fit)
#' logLik(fit)
NULL

# A fit made by an earlier version of the package, given what this one
# reads of it: its counts under their present names, whether its visit
# table holds running totals, and its bootstrap's baselines under theirs.
# Every method that reads a fit starts here.
current_fit <- function(object) {
  if (is.null(object$n_subjects)) object$n_subjects <- object$n
  if (is.null(object$n_visits)) object$n_visits <- object$nobs
  if (is.null(object$evaluations) && identical(object$algorithm, "support-newton")) {
    object$evaluations <- object$passes
    object$passes <- NULL
  }
  # What another version computed and kept is not this version's answer.
  if (is.environment(object$cache) &&
      !identical(object$cache$version, utils::packageVersion("voskam"))) {
    object$cache <- new_cache()
  }
  if (!is.null(object$visits) && is.null(object$visits$on_totals)) {
    object$visits$on_totals <- estimator(object$method)$on_totals
  }
  boot <- object$bootstrap
  if (!is.null(boot) && is.null(boot$internal_baseline) && !is.null(boot$baseline)) {
    object$bootstrap$internal_baseline <- boot$baseline
  }
  object
}

#' @rdname voskam-methods
#' @method print voskam
#' @export
print.voskam <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  x <- current_fit(x)
  cat("Call:\n")
  print(x$call)
  cat("\n")
  print_fit_size(c(x, list(missing = x$visits$missing)))
  if (length(x$coefficients)) {
    cat("\nCoefficients:\n")
    print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  } else {
    cat("\nNo coefficients: the baseline alone was fitted.\n")
  }
  if (!is.na(x$loglik)) cat("\nLog-likelihood:", format(x$loglik, digits = digits + 3L), "\n")
  if (!x$converged) cat("\nThe fit did not converge.\n")
  left_out_note(bootstrap_counts(x$bootstrap))
  invisible(x)
}

# The bootstrap's resamples: drawn, used, failed, not converged.
bootstrap_counts <- function(b) {
  if (is.null(b)) return(NULL)
  c(B = b$B, used = b$converged, failed = sum(b$status == "failed"),
    unconverged = sum(b$status == "not converged"))
}

# Resamples left out make the bootstrap one of the resamples that could be
# fitted (those where a rare factor level appears, say): said wherever the
# fit is shown, not only in the warning when it was made.
left_out_note <- function(counts) {
  if (is.null(counts) || counts[["used"]] == counts[["B"]]) return(invisible())
  cat("\n")
  say(sprintf(paste0("%d of the %d bootstrap resamples were left out (%d failed, %d did not ",
                     "converge; see `fit$bootstrap$status`): the variance is that of the ",
                     "resamples that could be fitted."),
              counts[["B"]] - counts[["used"]], counts[["B"]], counts[["failed"]],
              counts[["unconverged"]]))
}

print_fit_size <- function(x) {
  what <- estimator(x$method)$title(x)
  cat(sprintf("Panel count model fitted by %s:\n%d subjects, %d visits, %s events.\n",
              what, if (is.null(x$n_subjects)) x$n else x$n_subjects,
              if (is.null(x$n_visits)) x$nobs else x$n_visits, format(x$n_events)))
  if (!is.null(x$time_unit)) cat(sprintf("Times are in %s.\n", x$time_unit))
  # The fit's warning told the whole story of the missing values; a line
  # here keeps them in sight.
  if (!is.null(x$missing)) {
    n <- length(x$missing$rows) + length(x$missing$later)
    cat(sprintf("Missing values affect %s of %d subject%s; see `fit$na.action`.\n", n_visits(n),
                x$missing$n_subjects, if (x$missing$n_subjects == 1L) "" else "s"))
  }
}

# Prose of print() and summary() within 80 columns.
say <- function(...) cat(strwrap(paste0(...), width = 80), sep = "\n")

#' @rdname voskam-methods
#' @method summary voskam
#' @export
summary.voskam <- function(object, ...) {
  object <- current_fit(object)
  no_dots(...)
  est <- object$coefficients
  se <- sqrt(diag(object$var))
  z <- est / se
  table <- cbind(Estimate = est, `exp(Estimate)` = exp(est), `Std. Error` = se,
                 `z value` = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  rownames(table) <- names(est)
  structure(list(call = object$call, coefficients = table, method = object$method,
                 variance = object$variance, correction = object$var_correction,
                 n_subjects = object$n_subjects, n_visits = object$n_visits,
                 # Deprecated names, as in the fit.
                 n = object$n_subjects, nobs = object$n_visits,
                 n_events = object$n_events, loglik = object$loglik,
                 missing = object$visits$missing, time_unit = object$time_unit,
                 iterations = object$iterations, passes = object$passes,
                 algorithm = object$algorithm, pseudo_loglik = object$pseudo_loglik,
                 support = sum(object$lambda > 0), n_grid = length(object$lambda),
                 knots = length(object$shape$knots), rate_iterations = object$rate_iterations,
                 floored = object$shape$floored,
                 bootstrap = bootstrap_counts(object$bootstrap),
                 converged = object$converged, stopped_by = object$stopped_by,
                 newton_steps = object$newton_steps, starts = object$starts),
            class = "summary.voskam")
}

#' @rdname voskam-methods
#' @method print summary.voskam
#' @export
print.summary.voskam <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n")
  print_fit_size(x)
  if (nrow(x$coefficients)) {
    cat(if (x$variance == "none") "\nCoefficients (no variance computed):\n"
        else if (!is.null(x$bootstrap)) {
          sprintf("\nCoefficients (subject bootstrap variance, %d resamples%s):\n",
                  x$bootstrap[["B"]], if (x$bootstrap[["used"]] < x$bootstrap[["B"]])
                    sprintf(", %d used", x$bootstrap[["used"]]) else "")
        }
        else sprintf("\nCoefficients (%s variance%s):\n", x$variance, correction_note(x$correction)))
    stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE,
                        has.Pvalue = TRUE, cs.ind = c(1L, 3L), tst.ind = 4L,
                        na.print = "NA")
  } else {
    cat("\nNo coefficients: the baseline alone was fitted.\n")
  }
  if (!is.na(x$loglik)) cat("\nLog-likelihood:", format(x$loglik, digits = digits + 3L), "\n")
  if (!is.null(x$pseudo_loglik)) {
    cat("\nPseudo-log-likelihood:", format(x$pseudo_loglik, digits = digits + 3L), "\n")
  }
  how <- if (identical(x$algorithm, "em")) {
    paste0(sprintf(" EM iteration%s (%d passes)", if (x$iterations == 1L) "" else "s", x$passes),
           if (isTRUE(x$newton_steps > 0L)) {
             sprintf(", then %d Newton step%s on the support of the baseline", x$newton_steps,
                     if (x$newton_steps == 1L) "" else "s")
           })
  } else if (identical(x$algorithm, "pava-newton")) {
    sprintf(" Newton step%s on the profile pseudo-likelihood", if (x$iterations == 1L) "" else "s")
  } else if (identical(x$algorithm, "sieve-newton")) {
    sprintf(paste0(" Newton step%s on the conditional likelihood of the baseline's shape (%d ",
                   "knots) and %d on the rate equation"), if (x$iterations == 1L) "" else "s",
            x$knots, x$rate_iterations)
  } else if (identical(x$algorithm, "support-newton")) {
    sprintf(" Newton step%s (baseline on %d of %d visit times)", if (x$iterations == 1L) "" else "s",
            x$support, x$n_grid)
  } else {
    sprintf(" Newton-Raphson iteration%s", if (x$iterations == 1L) "" else "s")
  }
  say(sprintf("%s after %d%s.", if (!x$converged) "Did NOT converge" else "Converged",
              x$iterations, how))
  if (!is.null(x$starts)) {
    ll <- x$starts$loglik
    best <- max(ll, na.rm = TRUE)
    # The same maximum, to the precision of the fits' stopping rule.
    same <- sum(abs(ll - best) <= 1e-6 * max(1, abs(best)), na.rm = TRUE)
    say(if (same == length(ll)) {
      sprintf("All %d starts reached the same maximum (see `fit$starts`).", length(ll))
    } else {
      sprintf(paste("The highest of the maxima reached from %d starts, %d of which reached",
                    "it (see `fit$starts`)."), length(ll), same)
    })
  }
  if (isTRUE(x$floored > 0)) {
    one <- x$floored == 1L
    say(sprintf(paste0(
      "%d subject%s with events left follow-up before the fitted shape of the baseline reached ",
      "one over the number of subjects; %s total%s divided by that instead, and the ",
      "coefficients lean heavily on %s."), x$floored, if (one) "" else "s",
      if (one) "its" else "their", if (one) " was" else "s were", if (one) "it" else "them"))
  }
  left_out_note(x$bootstrap)
  invisible(x)
}

#' @rdname voskam-methods
#' @export
vcov.voskam <- function(object, type = NULL, control = NULL, ...) {
  object <- current_fit(object)
  no_dots(...)
  if (is.null(type)) type <- object$variance
  if (identical(type, object$variance) && (is.null(control) || type == "none")) {
    return(object$var)
  }
  type <- match.arg(type, c("sandwich", "profile", "bootstrap"))
  if (type == "profile" && !estimator(object$method)$has_likelihood) {
    stop("The profile variance needs a likelihood fit (method = \"mle\").", call. = FALSE)
  }
  user_call <- sys.call()
  if (type == "bootstrap") return(bootstrap_of(object, control, user_call)$var)
  control <- if (is.null(control)) object$control else check_control(control)
  key <- paste(c("vcov", type, deparse(control)), collapse = " ")
  with_user_call(user_call, cached(object, key, function() refit_variance(object, type, control)))
}

#' @rdname voskam-methods
#' @export
confint.voskam <- function(object, parm, level = 0.95, method = c("wald", "bootstrap"),
                           control = NULL, ...) {
  object <- current_fit(object)
  no_dots(...)
  method <- match.arg(method)
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    stop("`level` must be a single number between 0 and 1.", call. = FALSE)
  }
  est <- object$coefficients
  if (missing(parm)) parm <- names(est)
  if (is.numeric(parm)) parm <- names(est)[parm]
  if (anyNA(parm) || !all(parm %in% names(est))) {
    stop("`parm` names coefficients that the fit does not have.", call. = FALSE)
  }
  a <- (1 - level) / 2
  labels <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  if (method == "wald") {
    require_variance(object, "Wald intervals", positive = TRUE)
    se <- sqrt(diag(object$var))[parm]
    ci <- est[parm] + outer(se, stats::qnorm(c(a, 1 - a)))
  } else {
    if (!estimator(object$method)$percentile) {
      warn_percentile("Percentile intervals", paste0(
        "Wald intervals hold it, with the bootstrap variance too (confint(fit) on a fit made ",
        "with variance = \"bootstrap\")."))
    }
    boot <- bootstrap_of(object, control, sys.call())
    ok <- usable_resamples(boot, level, "Bootstrap percentile intervals")
    draws <- boot$coefficients[ok, parm, drop = FALSE]
    ci <- t(apply(draws, 2L, stats::quantile, probs = c(a, 1 - a), na.rm = TRUE, names = FALSE))
  }
  dimnames(ci) <- list(parm, labels)
  ci
}

# The fit's bootstrap, or a new one.
bootstrap_of <- function(object, control, user_call) {
  if (!is.null(object$bootstrap) && is.null(control)) return(object$bootstrap)
  control <- if (is.null(control)) object$control else check_control(control)
  with_user_call(user_call, fit_bootstrap(object, object$visits, object$method, control))
}

#' @rdname voskam-methods
#' @export
logLik.voskam <- function(object, ...) {
  object <- current_fit(object)
  no_dots(...)
  est <- estimator(object$method)
  if (!est$has_likelihood) {
    stop(sprintf("A fit by %s has no likelihood; refit with method = \"mle\".",
                 est$title(object)), call. = FALSE)
  }
  structure(object$loglik, df = length(object$coefficients), nobs = object$n_subjects,
            class = "logLik")
}

#' @rdname voskam-methods
#' @export
nobs.voskam <- function(object, ...) current_fit(object)$n_subjects

#' Mean functions of a fit
#'
#' The estimated expected number of events by each grid time (the distinct
#' visit times) of a subject with given covariates, with pointwise
#' confidence intervals if asked: of each row of `newdata`, or, without
#' `newdata`, of a reference subject.
#'
#' The reference is stated, as for [survival::survfit.coxph()]: by default
#' (`reference = "sample"`) every column of the model matrix at its mean
#' over the visits fitted, so a numeric covariate at its mean, a term such
#' as `log(age)` at the mean of `log(age)`, and a factor's indicator at the
#' share of visits at that level (not a real subject, but a typical one);
#' `reference = "zero"` sets every column to 0, the model's own baseline,
#' which can lie far outside the data (an age of 1 year, with `log(age)`).
#' Attribute `"reference"` gives the values used. The linear predictor and
#' risk of [predict.voskam()] are relative to the same reference.
#' `fit$baseline` stores the mean function at `reference = "zero"`.
#'
#' For `method = "mean"` the mean function is the isotonic regression of
#' the estimating equation's ratio at each time, weighted by the summed risk
#' of the subjects seen there (see [voskam()]), so that it never decreases.
#'
#' The intervals come from the subject bootstrap when the fit has one
#' (`variance = "bootstrap"`): percentiles of the resampled baselines.
#' As for [confint()], fewer than 2 usable resamples give an error, and
#' fewer than `(1 + level) / (1 - level)` a warning that the band is too
#' narrow; at a time that fewer than 2 resamples reach (a resample has no
#' baseline before its own first visit) the band is `NA`, with a warning.
#' Otherwise they come by the delta method from the joint sandwich variance
#' of the coefficients and the baseline, without the small-sample
#' correction and whatever variance the fit reports for the coefficients:
#' the baseline at each distinct visit time (each
#' flat stretch of a non-decreasing baseline of running totals, as of
#' `method = "pseudo"` and `"mean"`) is one parameter, and a step estimated
#' as 0 is held at 0, as is a level of 0 where no subject seen so far has
#' had an event. They are formed on the log scale and so are
#' never negative. Where subjects share a few visit times this is the usual
#' large-sample interval; where every visit time is distinct the baseline
#' is estimated at a slower rate, and the bootstrap's band is the better
#' guide. Attribute `"band"` says which was used.
#'
#' @md
#' @param object A fit made by [voskam()].
#' @param newdata `NULL` for the reference subject, or a data frame of
#'   covariate patterns, one mean function per row (`NA` for a row with a
#'   missing covariate).
#' @param level `NULL` for the estimate alone, or the confidence level of
#'   pointwise intervals.
#' @param reference Without `newdata`: `"sample"` for the covariates at
#'   their means in the data, `"zero"` for all covariates 0.
#' @param ... Unused; anything given here is an error.
#' @return A data frame with columns `time` (the distinct visit times) and
#'   `mean`, with `lower` and `upper` when `level` is given, and with
#'   `newdata` a first column `pattern` (the row name of `newdata`);
#'   attribute `"reference"` holds the model matrix of the patterns (a
#'   named vector for the reference subject).
#' @examples
#' fit <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'               data = epilepsy_panel, id = id)
#' baseline(fit)
#' attr(baseline(fit), "reference")
#' # The two arms at the median number of seizures at entry and median age
#' arms <- data.frame(treatment = c("placebo", "progabide"), base = 22, age = 28)
#' baseline(fit, newdata = arms, level = 0.95)
#' @export
baseline <- function(object, ...) UseMethod("baseline")

#' @rdname baseline
#' @export
baseline.voskam <- function(object, newdata = NULL, level = NULL,
                            reference = c("sample", "zero"), ...) {
  object <- current_fit(object)
  no_dots(...)
  chosen <- !missing(reference)
  reference <- match.arg(reference)
  if (!is.null(level)) check_level(level)
  grid <- object$visits$grid
  if (is.null(newdata)) {
    x <- reference_row(object, reference)
    if (reference == "zero" && is.null(level)) {
      return(structure(object$baseline, reference = drop(x)))
    }
    value <- pattern_means(object, x, grid, level)
    return(structure(value, reference = drop(x)))
  }
  if (chosen) {
    stop("`reference` is the subject drawn without `newdata`; with `newdata` its rows are ",
         "the subjects.", call. = FALSE)
  }
  x <- newdata_matrix(object, newdata)
  value <- pattern_means(object, x, grid, level)
  pattern <- rownames(newdata)
  if (is.null(pattern)) pattern <- as.character(seq_len(nrow(newdata)))
  value <- cbind(pattern = rep(pattern, each = length(grid)), value)
  structure(value, reference = x)
}

# The model matrix row of the reference subject: the columns' means over
# the visits fitted (the centre the fit works about), or zeros.
reference_row <- function(object, reference) {
  centre <- object$visits$centre
  values <- if (reference == "sample") centre else 0 * centre
  matrix(values, nrow = 1L, dimnames = list(NULL, names(centre)))
}

# The mean functions of the patterns `x` (model matrix rows, the user's
# scale) at grid times, stacked pattern after pattern; with `conf_level`, their
# bands, from one joint variance. A pattern with a missing covariate is NA
# throughout.
pattern_means <- function(object, x, grid, conf_level) {
  n <- nrow(x)
  K <- length(grid)
  known <- rowSums(is.na(x)) == 0
  z <- internal_pattern(object, x[known, , drop = FALSE])
  rows <- rep(seq_len(nrow(z)), each = K)
  times <- rep(grid, nrow(z))
  cols <- if (is.null(conf_level)) "mean" else c("mean", "lower", "upper")
  out <- matrix(NA_real_, n * K, length(cols), dimnames = list(NULL, cols))
  at <- rep(known, each = K)
  band <- NULL
  if (any(known)) {
    zr <- z[rows, , drop = FALSE]
    if (is.null(conf_level)) {
      beta <- object$internal$beta
      risk <- if (length(beta)) exp(drop(zr %*% beta)) else 1
      out[at, "mean"] <- known_mean(object, times, baseline_at(object, times)) * risk
    } else {
      ci <- mean_interval(object, zr, times, conf_level)
      out[at, ] <- ci
      band <- attr(ci, "band")
    }
  }
  structure(data.frame(time = rep(grid, n), out), band = band)
}

# Model matrix rows on the fit's internal scale (centred and scaled).
internal_pattern <- function(object, x) {
  v <- object$visits
  if (!ncol(x)) return(x)
  t(to_internal_x(v, t(x)))
}

#' Predictions from a voskam fit
#'
#' The linear predictor or relative rate of covariate patterns, relative to
#' the reference subject of [baseline()], or their expected number of events
#' by given times (the mean function), with standard errors or pointwise
#' confidence intervals; also for a new subject whose covariates change over
#' time.
#'
#' @md
#' @param object A fit made by [voskam()].
#' @param newdata A data frame of covariates; by default the visits the
#'   model was fitted to, in their original order (with `na.exclude`, `NA`
#'   at the rows with missing values).
#' @param type `"lp"` for the linear predictor, `"risk"` for its exponential
#'   (the rate relative to the reference subject), `"mean"` for the expected number of
#'   events by `time`, or `"response"` for the expected response of each
#'   visit fitted (the count since the previous visit, or the running total),
#'   as [fitted()] gives it; `"response"` needs the visits of a subject in
#'   turn, and so takes no `newdata`.
#' @param time For `type = "mean"` only: times, one per row of `newdata`, a
#'   single one for all rows, or several for a `newdata` of one row (its
#'   mean function at those times). Without `newdata`, by default the visit
#'   times of the fitted data (0 at rows at time 0). A `difftime` is taken
#'   in the fit's unit where its times were a `difftime` (days). Where
#'   `time` is not given and `newdata` has the fit's time column (and its
#'   `id` column), each row is a time of a new subject whose covariates may
#'   change: the expected number of events by that time, each interval
#'   since the subject's previous row taking the covariates of the row that
#'   ends it, as in the fit. The baseline is a step function of the grid
#'   times, 0 at time 0 and unknown after the last grid time (`NA`).
#' @param se.fit Whether to return standard errors too (for `"lp"` and
#'   `"risk"`, by the delta method from `vcov(object)`).
#' @param interval `"confidence"` for pointwise confidence intervals: for
#'   `"lp"` and `"risk"` from `vcov(object)`, for `"mean"` as for the
#'   baseline (see [baseline()]: the subject bootstrap when the fit has one,
#'   otherwise the delta method from the joint sandwich variance of the
#'   coefficients and the baseline).
#' @param level Confidence level of the intervals.
#' @param reference For `"lp"` and `"risk"`: what they are relative to.
#'   `"sample"` (the default) is the reference subject of [baseline()],
#'   every column of the model matrix at its mean over the visits fitted,
#'   so that the linear predictor is `(x - colMeans) %*% coef(object)` and
#'   the reference has risk 1, as [survival::predict.coxph()] does;
#'   `"zero"` gives `x %*% coef(object)`, relative to all covariates 0.
#' @param ... Unused; anything given here is an error.
#' @return A numeric vector, one value per row; with `se.fit = TRUE` a list
#'   with `fit` and `se.fit`; with `interval = "confidence"` a matrix with
#'   columns `fit`, `lwr` and `upr`, as [stats::predict.lm()] gives (with
#'   attribute `"band"` for `"mean"`, saying how it was made). For one row
#'   of `newdata` at several times, a matrix with a first column `time` and
#'   a row per time, named by the row of `newdata`.
#' @examples
#' fit <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'               data = epilepsy_panel, id = id)
#' arms <- data.frame(treatment = c("placebo", "progabide"), base = 22, age = 28,
#'                    row.names = c("placebo", "progabide"))
#' # Expected seizures by week 8, with confidence intervals
#' predict(fit, newdata = arms, type = "mean", time = 8, interval = "confidence")
#' # The rate of each arm relative to the reference subject (covariate means)
#' predict(fit, newdata = arms, type = "risk", se.fit = TRUE)
#' # One arm's mean function over the visits
#' predict(fit, newdata = arms[1, ], type = "mean", time = c(2, 4, 6, 8))
#' # A patient who starts progabide after week 4
#' switched <- data.frame(id = 1, time = c(2, 4, 6, 8), base = 22, age = 28,
#'                        treatment = c("placebo", "placebo", "progabide", "progabide"))
#' predict(fit, newdata = switched, type = "mean", interval = "confidence")
#' @export
predict.voskam <- function(object, newdata, type = c("lp", "risk", "mean", "response"),
                           time = NULL, se.fit = FALSE, interval = c("none", "confidence"),
                           level = 0.95, reference = c("sample", "zero"), ...) {
  object <- current_fit(object)
  no_dots(...)
  type <- match.arg(type)
  interval <- match.arg(interval)
  chosen <- !missing(reference)
  reference <- match.arg(reference)
  check_flag(se.fit, "se.fit")
  if (chosen && type %in% c("mean", "response")) {
    stop(sprintf("`reference` is for type = \"lp\" and \"risk\": type = \"%s\" is an ",
                 type), "expected number of events, which needs none.", call. = FALSE)
  }
  time <- fit_time(object, time)
  if (type == "response") {
    if (!missing(newdata) && !is.null(newdata)) {
      stop("type = \"response\" is the expected response of each visit fitted, which ",
           "needs the subject's earlier visits: it takes no `newdata`. For new covariates ",
           "use type = \"mean\" with `time`.", call. = FALSE)
    }
    if (!is.null(time) || se.fit || interval != "none") {
      stop("type = \"response\" takes no `time`, `se.fit` or `interval`.", call. = FALSE)
    }
    return(stats::fitted(object))
  }
  if (interval == "confidence" && se.fit) {
    stop("Ask for either `se.fit` or `interval`, not both.", call. = FALSE)
  }
  if (!is.null(time) && type != "mean") {
    stop("`time` is used only with type = \"mean\": the linear predictor and the risk ",
         "do not depend on time.", call. = FALSE)
  }
  if (se.fit && type == "mean") {
    stop("`se.fit` is not available for type = \"mean\", which needs the variance of the ",
         "baseline as well; it works for type = \"lp\" and \"risk\".", call. = FALSE)
  }
  fitted_rows <- missing(newdata) || is.null(newdata)
  # New subjects followed over time: their times and subjects in newdata.
  if (type == "mean" && !fitted_rows && is.null(time) && is.data.frame(newdata)) {
    path <- newdata_paths(object, newdata)
    if (!is.null(path)) return(predict_paths(object, newdata, path, interval, level))
  }
  if (fitted_rows) {
    x <- stats::model.matrix(object)
    if (type == "mean" && is.null(time)) {
      keep <- fitted_visits(object)
      time <- unname(named_by_row(object, object$visits$time[keep], keep))
    }
  } else {
    x <- newdata_matrix(object, newdata)
  }
  # One pattern at several times: its mean function, a row per time.
  curve <- type == "mean" && !fitted_rows && nrow(x) == 1L && length(time) > 1L
  if (curve) x <- x[rep.int(1L, length(time)), , drop = FALSE]
  pad <- function(value) if (fitted_rows) stats::napredict(object$na.action, value) else value
  if (type == "mean") {
    lp <- linear_predictor(x, object)
    if (interval == "none") {
      value <- pad(predict_mean(object, lp, time))
      return(if (curve) cbind(time = time, fit = value) else value)
    }
    check_time(time, length(lp))
    ci <- mean_interval(object, internal_pattern(object, x), rep_len(time, nrow(x)), level)
    band <- attr(ci, "band")
    ci <- pad(ci)
    rownames(ci) <- if (fitted_rows) names(pad(lp)) else rownames(x)
    if (curve) ci <- cbind(time = time, ci)
    return(structure(ci, band = band))
  }
  # Relative to the reference subject, as baseline() draws it.
  if (ncol(x)) x <- sweep(x, 2L, reference_row(object, reference))
  lp <- linear_predictor(x, object)
  value <- if (type == "lp") lp else exp(lp)
  if (!se.fit && interval == "none") return(pad(value))
  if (interval == "confidence" || se.fit) {
    require_variance(object, "Standard errors and intervals", positive = TRUE)
  }
  se <- sqrt(rowSums((x %*% object$var) * x))
  if (interval == "confidence") {
    check_level(level)
    q <- stats::qnorm(1 - (1 - level) / 2)
    ci <- cbind(fit = lp, lwr = lp - q * se, upr = lp + q * se)
    if (type == "risk") ci <- exp(ci)
    rownames(ci) <- rownames(x)
    return(pad(ci))
  }
  if (type == "risk") se <- value * se
  list(fit = pad(value), se.fit = pad(se))
}

# The times and subjects of the rows of `newdata`, where it has the fit's
# time column (and its id column): NULL where it has no times.
newdata_paths <- function(object, newdata) {
  expr <- object$formula[[2L]]
  if (!is.call(expr) || length(expr) < 2L) return(NULL)
  used <- all.vars(expr[[2L]])
  if (!length(used) || !all(used %in% names(newdata))) return(NULL)
  time <- fit_time(object, eval(expr[[2L]], newdata, environment(object$formula)))
  if (!is.numeric(time) || length(time) != nrow(newdata)) {
    stop("The time column of `newdata` must be numeric, one time per row.", call. = FALSE)
  }
  id <- object$call$id
  name <- if (is.name(id)) as.character(id) else if (is.character(id)) id
  subject <- if (length(name) == 1L && name %in% names(newdata)) newdata[[name]] else
    seq_len(nrow(newdata))
  if (anyNA(subject)) stop("The id column of `newdata` has missing values.", call. = FALSE)
  list(time = time, subject = subject)
}

predict_paths <- function(object, newdata, path, interval, conf_level) {
  check_time(path$time, length(path$time))
  if (anyNA(path$time)) stop("The time column of `newdata` has missing values.", call. = FALSE)
  x <- newdata_matrix(object, newdata)
  o <- order(match(path$subject, unique(path$subject)), path$time)
  first <- !duplicated(path$subject[o])
  z <- internal_pattern(object, x[o, , drop = FALSE])
  value <- path_interval(object, z, path$time[o], first,
                         if (interval == "confidence") conf_level)
  back <- order(o)
  if (interval == "none") return(stats::setNames(value[back], rownames(x)))
  ci <- value[back, , drop = FALSE]
  rownames(ci) <- rownames(x)
  structure(ci, band = attr(value, "band"))
}

linear_predictor <- function(x, object) {
  lp <- drop(x %*% object$coefficients)
  if (length(lp) == 0L) numeric(nrow(x)) else lp
}

# NA where the fit does not determine the mean function.
known_mean <- function(object, time, value) {
  value[!is.na(time) & time >= unknown_from(object)] <- NA_real_
  value
}

predict_mean <- function(object, lp, time) {
  check_time(time, length(lp))
  # On the fit's internal scale, where neither factor can overflow.
  mean <- baseline_at(object, time) * exp(lp - sum(object$visits$centre * object$coefficients))
  mean <- known_mean(object, rep_len(time, length(mean)), mean)
  # Nothing has happened by time 0, whatever the covariates.
  mean[rep_len(time, length(mean)) %in% 0] <- 0
  mean
}

check_time <- function(time, n) {
  if (is.null(time)) {
    stop("`time` is required for type = \"mean\" with `newdata`, unless `newdata` has the ",
         "fit's time column.", call. = FALSE)
  }
  if (is.logical(time) && all(is.na(time))) {
    stop("`time` is NA: give the times at which to predict the mean.", call. = FALSE)
  }
  if (!is.numeric(time)) stop("`time` must be numeric.", call. = FALSE)
  if (!(length(time) %in% c(1L, n))) {
    stop(if (n == 1L) "`time` must be a single number for a single row of covariates."
         else sprintf("`time` must be numeric, of length 1 or %d (one per row).", n),
         call. = FALSE)
  }
  if (any(time < 0, na.rm = TRUE)) stop("`time` must not be negative.", call. = FALSE)
}

# The baseline mean function at `time` on the fit's internal scale (that of
# centred covariates): a step function of the grid times, 0 before the first
# and unknown after the last.
baseline_at <- function(object, time) {
  stats::approx(c(0, object$visits$grid), c(0, internal_baseline(object)), xout = time,
                method = "constant", f = 0, rule = 1, ties = "ordered")$y
}

# Model matrix of new data, coded as in the fit.
newdata_matrix <- function(object, newdata) {
  if (!is.data.frame(newdata)) stop("`newdata` must be a data frame.", call. = FALSE)
  tt <- stats::delete.response(object$terms)
  mf <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass,
                                    xlev = object$xlevels),
                 error = function(e) {
                   stop(sprintf("`newdata` does not match the fitted data: %s.",
                                sub("\\.$", "", conditionMessage(e))), call. = FALSE)
                 })
  classes <- attr(tt, "dataClasses")
  if (!is.null(classes)) {
    tryCatch(stats::.checkMFClasses(classes, mf), error = function(e) {
      stop(sprintf("`newdata` does not match the fitted data: %s", conditionMessage(e)),
           call. = FALSE)
    })
  }
  attr(tt, "intercept") <- 1L
  x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  x[, colnames(x) != "(Intercept)", drop = FALSE]
}

# The visits of the table that a fitted value belongs to: those with no
# missing value, in the order of the rows of the data.
fitted_visits <- function(object) {
  v <- object$visits
  keep <- !(v$row %in% v$missing$rows)
  which(keep)[order(v$row[keep])]
}

#' Fitted values, residuals and model matrix of a voskam fit
#'
#' `fitted()` gives the expected value of each visit's response: the
#' expected number of events since the subject's previous visit, or, for
#' running totals (`cumulative = TRUE`), the expected running total. For the
#' likelihood fit each interval takes the covariates of the visit that ends
#' it; for `method = "mean"` the expected running total at a visit is the
#' baseline mean there times the visit's relative rate, and the expected
#' count is its difference from the previous visit's, which can be negative
#' where the covariates change to a lower rate. `residuals()` are the response minus the
#' fitted value (`"response"`), or that divided by the square root of the
#' fitted value (`"pearson"`; 0 where both are 0, `NA` where the fitted value
#' is not positive otherwise), or the signed square root of the visit's
#' Poisson deviance (`"deviance"`, as [stats::glm()] gives it, with the same
#' edge cases). Visits whose count merged with that of a
#' visit of unknown time have that merged count as their response. Rows
#' with missing values are left out, or are `NA` with `na.action =
#' na.exclude`. An expected running total needs the covariates of every
#' interval before it, so after a visit with unknown covariates it is `NA`
#' (for running totals, and for the counts of `method = "mean"`). A row at
#' time 0 with count 0, the start of follow-up (see [Panel()]), has fitted
#' value and residuals 0, exactly, and in `model.matrix()` its covariates.
#'
#' @md
#' @param object A fit made by [voskam()].
#' @param type `"response"`, `"pearson"` or `"deviance"`.
#' @param ... Unused; anything given here is an error.
#' @return A numeric vector with one value per visit, or (`model.matrix()`)
#'   the covariates of the fitted visits, one row each.
#' @examples
#' set.seed(6)
#' visits <- data.frame(id = rep(1:30, each = 3), time = rep(1:3, 30),
#'                      x = rnorm(90))
#' visits$count <- rpois(90, exp(0.3 * visits$x))
#' fit <- voskam(Panel(time, count) ~ x, data = visits, id = id)
#' head(cbind(visits, fitted = fitted(fit), residual = residuals(fit)))
#' head(model.matrix(fit))
#' @name voskam-fitted
NULL

#' @rdname voskam-fitted
#' @export
fitted.voskam <- function(object, ...) {
  object <- current_fit(object)
  no_dots(...)
  keep <- fitted_visits(object)
  stats::naresid(object$na.action, named_by_row(object, visit_expectation(object)[keep], keep))
}

# Values of the visits `keep` of the table, named by their rows, as lm()'s;
# the rows at time 0, outside the table, take `at_origin`, in row order.
named_by_row <- function(object, value, keep, at_origin = 0) {
  v <- object$visits
  rows <- v$row[keep]
  if (length(v$origin)) {
    rows <- c(rows, v$origin)
    o <- order(rows)
    rows <- rows[o]
    value <- c(value, rep_len(at_origin, length(v$origin)))[o]
  }
  names(value) <- if (is.null(v$row_names)) rows else v$row_names[rows]
  value
}

#' @rdname voskam-fitted
#' @export
residuals.voskam <- function(object, type = c("response", "pearson", "deviance"), ...) {
  object <- current_fit(object)
  no_dots(...)
  type <- match.arg(type)
  keep <- fitted_visits(object)
  mu <- visit_expectation(object)[keep]
  r <- object$visits$value[keep] - mu
  if (type == "pearson") {
    # A zero expectation with a zero response is no deviation; with any
    # other response, or a negative expectation (the estimating
    # equation's, where covariates change to a lower rate), there is no
    # Poisson scale.
    r <- ifelse(mu > 0, r / sqrt(pmax(mu, 0)), ifelse(mu == 0 & r == 0, 0, NA_real_))
  } else if (type == "deviance") {
    # The signed square root of each visit's Poisson deviance, as glm()'s;
    # the same edge cases as the Pearson residual.
    y <- object$visits$value[keep]
    ok <- mu > 0
    d <- rep(NA_real_, length(mu))
    d[ok] <- sign(r[ok]) * sqrt(pmax(stats::poisson()$dev.resids(y[ok], mu[ok], 1), 0))
    d[mu == 0 & r == 0] <- 0
    r <- d
  }
  stats::naresid(object$na.action, named_by_row(object, r, keep))
}

#' @rdname voskam-fitted
#' @export
model.matrix.voskam <- function(object, ...) {
  no_dots(...)
  v <- object$visits
  keep <- fitted_visits(object)
  x <- t(v$x[, keep, drop = FALSE])
  if (length(v$origin)) x <- rbind(x, t(v$origin_x))[order(c(v$row[keep], v$origin)), , drop = FALSE]
  rownames(x) <- names(named_by_row(object, keep, keep))
  attr(x, "contrasts") <- object$contrasts
  x
}

# Expected response of every visit of the table, on the scale of the
# response: counts since the previous visit, or running totals.
visit_expectation <- function(object) {
  v <- object$visits
  risk <- exp(drop(crossprod(standardised_x(v, TRUE), object$internal$beta)))
  if (nrow(v$x) == 0L) risk <- rep.int(1, length(v$time))
  base <- baseline_at(object, v$time)
  # The value at each subject's previous visit, 0 at the first.
  at_previous <- function(value) {
    out <- c(0, value[-length(value)])
    out[v$first] <- 0
    out
  }
  if (v$on_totals) {
    total <- base * risk
    return(if (v$cumulative) total else total - at_previous(total))
  }
  count <- (base - at_previous(base)) * risk
  if (v$cumulative) subject_cumsum(count, v$first) else count
}

no_dots <- function(...) {
  if (...length()) {
    names <- names(list(...))
    if (is.null(names)) names <- character(...length())
    names[names == ""] <- "(unnamed)"
    stop(sprintf("Unknown argument%s: %s.", if (...length() == 1L) "" else "s",
                 paste(names, collapse = ", ")), call. = FALSE)
  }
}

#' Plot the mean function of a fit
#'
#' Draws the estimated mean functions of covariate patterns (a row of
#' `newdata` each), or without `newdata` that of the reference subject of
#' [baseline()] (every covariate at its mean in the data), as step
#' functions of time with shaded pointwise confidence bands. `lines()`, or
#' `plot(add = TRUE)`, adds the curves of another fit or pattern to a plot.
#'
#' The estimate is known at the visit times: the curve holds each value
#' until the next time where it can change, and the value and band at the
#' last visit time are marked by a point and a bar. The bands are those of
#' [baseline()] and [predict.voskam()]: from the subject bootstrap when the
#' fit has one, otherwise by the delta method from the joint sandwich
#' variance; the kind is written under the title. A fit made with
#' `variance = "none"` is drawn without bands. The covariates that all the
#' curves share are said in the legend's title (for the reference subject,
#' under the plot).
#'
#' @md
#' @param x A fit made by [voskam()].
#' @param newdata `NULL` for the reference subject, or a data frame of
#'   covariate patterns, one curve per row.
#' @param level Confidence level of the bands, or `NULL` for none.
#' @param col Colours of the curves, recycled; by default a palette that
#'   colour-blind readers can tell apart.
#' @param labels Legend labels, one per row of `newdata`; by default made
#'   from the covariates that differ between the rows.
#' @param legend Where the legend goes (see [graphics::legend()]), or `NULL`
#'   for none.
#' @param xlab,ylab,main Axis labels and title; `xlab` says the unit where
#'   the fit's times came as a `difftime`.
#' @param xlim,ylim Ranges of the axes; by default from 0 to the last visit
#'   time, and from 0 to the highest point drawn within `xlim`.
#' @param add `TRUE` to draw on the current plot (as `lines()` does), with
#'   no new axes, title or legend unless `legend` is given. The axes stay
#'   those of the first plot: give it a `ylim` that holds the curves added,
#'   and a `legend` (or [graphics::legend()]) that names them.
#' @param lty,lwd Line type and width of the curves.
#' @param ... Passed to [graphics::plot()] (for `lines()`, to `plot()`).
#' @return `x`, invisibly.
#' @examples
#' fit <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'               data = epilepsy_panel, id = id)
#' plot(fit)
#' arms <- data.frame(treatment = c("placebo", "progabide"), base = 22, age = 28)
#' plot(fit, newdata = arms)
#' # Another fit over it: the pseudo-likelihood's mean functions, dashed
#' pseudo <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'                  data = epilepsy_panel, id = id, method = "pseudo")
#' lines(pseudo, newdata = arms)
#' @export
plot.voskam <- function(x, newdata = NULL, level = 0.95, col = NULL, labels = NULL,
                        legend = "topleft", xlab = NULL, ylab = "Expected number of events",
                        main = NULL, xlim = NULL, ylim = NULL, add = FALSE, lty = 1,
                        lwd = 2, ...) {
  x <- current_fit(x)
  check_flag(add, "add")
  if (grepl("y", paste0("", list(...)$log), fixed = TRUE)) {
    stop("A mean function starts at 0 at time 0, which a log scale of y cannot show; plot ",
         "the values of baseline() on a log scale yourself, from the first visit time on.",
         call. = FALSE)
  }
  if (is.null(xlab)) {
    xlab <- if (is.null(x$time_unit)) "Time" else paste0("Time (", x$time_unit, ")")
  }
  keep <- drawn_times(x)
  grid <- x$visits$grid[keep]
  if (!is.null(level)) check_level(level)
  subtitle <- NULL
  title <- NULL
  if (is.null(newdata)) {
    z <- reference_row(x, "sample")
    if (is.null(main)) main <- "Mean function"
    if (is.null(labels)) labels <- "Reference subject"
    if (missing(legend)) legend <- NULL
    subtitle <- reference_text(z)
  } else {
    if (!is.data.frame(newdata) || nrow(newdata) == 0L) {
      stop("`newdata` must be a data frame with a row per covariate pattern.", call. = FALSE)
    }
    z <- newdata_matrix(x, newdata)
    # A pattern that cannot be drawn is said before anything is drawn.
    unknown <- which(rowSums(is.na(z)) > 0)
    if (length(unknown)) {
      vars <- intersect(all.vars(stats::delete.response(x$terms)), names(newdata))
      vars <- vars[vapply(vars, function(v) anyNA(newdata[[v]][unknown]), logical(1))]
      stop(sprintf("No mean function can be drawn for row%s %s of `newdata`: %s %s missing.",
                   if (length(unknown) == 1L) "" else "s", paste(unknown, collapse = ", "),
                   paste0("`", vars, "`", collapse = ", "),
                   if (length(vars) == 1L) "is" else "are"), call. = FALSE)
    }
    if (is.null(main)) main <- "Mean functions"
    named <- pattern_labels(x, newdata)
    if (is.null(labels)) labels <- named$labels
    title <- named$title
    if (length(labels) != nrow(newdata)) {
      stop("`labels` must have one label per row of `newdata`.", call. = FALSE)
    }
  }
  curves <- pattern_curves(x, z, grid, level)
  if (is.null(col)) {
    col <- if (length(curves) <= 8L) {
      grDevices::palette.colors(8L, "Okabe-Ito")[c(1L, 2L, 3L, 4L, 6L, 7L, 8L, 5L)]
    } else {
      grDevices::hcl.colors(length(curves), "Dark 3")
    }
    col <- unname(col[seq_along(curves)])
  }
  col <- rep_len(col, length(curves))
  col[is.na(col)] <- "black"
  lty <- rep_len(lty, length(curves))
  last <- grid[length(grid)]
  if (!add) {
    if (is.null(xlim)) xlim <- c(0, last)
    if (is.null(ylim)) {
      # The highest point drawn within xlim: the values at the times shown,
      # and the one in force at the left edge.
      shown <- grid <= xlim[2L] & c(grid[-1L], Inf) >= xlim[1L]
      top <- max(unlist(lapply(curves, function(cv) c(cv$mean[shown], cv$upper[shown]))),
                 0, na.rm = TRUE)
      ylim <- c(0, if (top > 0) top else 1)
    }
    graphics::plot(xlim, ylim, type = "n", xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab,
                   main = main, ...)
    if (!is.null(subtitle)) graphics::mtext(subtitle, side = 1, line = 3.9, cex = 0.8)
  }
  # Each band in light shading, its edges in thin dotted lines, so that
  # bands that overlap stay readable.
  for (i in seq_along(curves)) {
    cv <- curves[[i]]
    if (!is.null(cv$lower)) {
      lo <- step_xy(grid, cv$lower)
      up <- step_xy(grid, cv$upper)
      graphics::polygon(c(lo$x, rev(up$x)), c(lo$y, rev(up$y)), border = NA,
                        col = grDevices::adjustcolor(col[i], alpha.f = 0.12))
      if (length(curves) > 1L || add) {
        graphics::lines(lo$x, lo$y, col = col[i], lty = 3, lwd = 1)
        graphics::lines(up$x, up$y, col = col[i], lty = 3, lwd = 1)
      }
    }
  }
  # The last value holds from the last visit time on, where nothing more is
  # known: a point, and its band as a bar, side by side for several curves.
  K <- length(grid)
  dodge <- diff(graphics::par("usr")[1:2]) * 0.008 * (seq_along(curves) - (length(curves) + 1) / 2)
  for (i in seq_along(curves)) {
    cv <- curves[[i]]
    xy <- step_xy(grid, cv$mean)
    graphics::lines(xy$x, xy$y, col = col[i], lwd = lwd, lty = lty[i])
    at <- last + dodge[i]
    if (!is.null(cv$lower) && is.finite(cv$lower[K]) && cv$upper[K] > cv$lower[K]) {
      graphics::arrows(at, cv$lower[K], at, cv$upper[K], angle = 90, code = 3,
                       length = 0.04, col = col[i], lwd = 1)
    }
    graphics::points(at, cv$mean[K], pch = 19, col = col[i], cex = 0.8)
  }
  band <- attr(curves[[1L]], "band")
  if (!add && !is.null(band)) {
    graphics::mtext(sprintf("%g%% pointwise confidence bands: %s", 100 * level, band),
                    side = 3, line = 0.25, cex = 0.8)
  }
  if ((!add || !missing(legend)) && !is.null(legend) && length(curves)) {
    graphics::legend(legend, legend = labels, col = col, lwd = lwd, lty = lty, bty = "n",
                     inset = 0.02, title = title)
  }
  invisible(x)
}

#' @rdname plot.voskam
#' @export
lines.voskam <- function(x, newdata = NULL, level = NULL, col = NULL, lty = 2, ...) {
  graphics::plot(x, newdata = newdata, level = level, col = col, lty = lty, add = TRUE, ...)
}

# "Covariates at their means in the data: ..." for the reference subject.
reference_text <- function(z) {
  if (!ncol(z)) return(NULL)
  values <- paste(colnames(z), "=", format(signif(drop(z), 3), trim = TRUE), collapse = ", ")
  text <- paste0("Covariates at their means in the data: ", values)
  if (nchar(text) > 110L) {
    text <- "Covariates at their means in the data (attr(baseline(fit), \"reference\"))"
  }
  text
}

# The mean function and band of each pattern (model matrix rows) at the
# drawn times, from one joint variance; without a band where the fit
# cannot give one.
pattern_curves <- function(x, z, grid, conf_level) {
  all <- if (is.null(conf_level)) NULL else tryCatch(pattern_means(x, z, grid, conf_level),
                                                error = function(e) {
    if (!identical(x$variance, "none")) {
      warning("No confidence band: ", conditionMessage(e), call. = FALSE)
    }
    NULL
  })
  if (is.null(all)) all <- pattern_means(x, z, grid, NULL)
  G <- length(grid)
  lapply(seq_len(nrow(z)), function(i) {
    at <- (i - 1L) * G + seq_len(G)
    structure(lapply(as.list(all[-1L]), `[`, at), band = attr(all, "band"))
  })
}

# The grid times where a curve of the plot can change: where the baseline
# rises (until it rises again, the mean of every pattern stays, and so does
# the baseline parameter a delta-method band rests on), and the last one,
# where the curves end. On continuous visit times that is the baseline's
# support, not every visit time. A bootstrap band (each resample rises at
# its own times) can change at every one.
drawn_times <- function(x) {
  # Only as far as the fit determines the mean function.
  K <- sum(x$visits$grid < unknown_from(x))
  if (K == 0L) {
    stop("The fit does not determine the mean function at any visit time: no interval ",
         "between visits fitted starts at time 0.", call. = FALSE)
  }
  if (K < 2L || !is.null(x$bootstrap$internal_baseline)) return(seq_len(K))
  sort(unique(c(which(c(TRUE, diff(internal_baseline(x)[seq_len(K)]) != 0)), K)))
}

# Points of a step function that is 0 up to grid[1] and value[k] from
# grid[k] on, up to the last grid time.
step_xy <- function(grid, value) {
  K <- length(grid)
  list(x = c(0, rep(grid, each = 2L)), y = c(0, c(rbind(c(0, value[-K]), value))))
}

# Legend labels from the covariates that differ between the rows
# ("treatment = progabide"), and a title from those they share.
pattern_labels <- function(x, newdata) {
  vars <- intersect(all.vars(stats::delete.response(x$terms)), names(newdata))
  shown <- function(v, value) {
    paste(v, "=", if (is.numeric(value)) format(value, trim = TRUE) else as.character(value))
  }
  varies <- vapply(vars, function(v) length(unique(newdata[[v]])) > 1L, logical(1))
  fixed <- vars[!varies]
  title <- if (length(fixed)) {
    paste(vapply(fixed, function(v) shown(v, newdata[[v]][1L]), ""), collapse = ", ")
  }
  if (!any(varies)) {
    if (nrow(newdata) == 1L && !is.null(title)) return(list(labels = title, title = NULL))
    return(list(labels = paste("Pattern", seq_len(nrow(newdata))), title = title))
  }
  parts <- lapply(vars[varies], function(v) shown(v, newdata[[v]]))
  list(labels = do.call(paste, c(parts, sep = ", ")), title = title)
}

# A variance of another type (or with other settings) for a finished fit:
# its estimates go back to the internal scale, and the result comes back to
# the user's.
refit_variance <- function(object, type, control = object$control) {
  visits <- object$visits
  internal <- object$internal
  fit <- list(coefficients = internal$beta, lambda = internal$lambda,
              baseline_mean = internal$mean, shape = object$shape)
  est <- estimator(object$method)
  fit <- est$matrices(fit, visits, object$control)
  v <- to_user_variance(panel_variance(fit, visits, type, control, est), visits$scale)
  attr(v, "Omega") <- NULL
  dimnames(v) <- list(names(object$coefficients), names(object$coefficients))
  v
}
