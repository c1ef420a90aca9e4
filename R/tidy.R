#' Tidy summaries and the model pieces of a voskam fit
#'
#' `tidy()`, `glance()` and `augment()` follow the convention of the
#' generics and broom packages; they are registered when generics is
#' loaded, and voskam does not need it otherwise. `augment()` adds to the
#' data of each visit `.fitted`, its expected count (as [fitted()] gives
#' it), and `.resid`, its residual (as [residuals()] gives it). `formula()`, `terms()` and `model.frame()` give
#' the pieces of the fit, and [update()] refits with changed arguments.
#'
#' @md
#' @param x,formula A fit made by [voskam()].
#' @param data For `augment()`: the rows fitted (by default their model
#'   frame), or the data the fit was made from, whose rows with missing
#'   values get `NA`.
#' @param type.residuals For `augment()`: the type of [residuals()].
#' @param conf.int Whether to add Wald confidence limits (`conf.low`,
#'   `conf.high`) from the fit's variance.
#' @param conf.level Their level.
#' @param exponentiate Whether to give the estimates and confidence limits
#'   as rate ratios, `exp()` of the coefficients (the standard errors stay
#'   those of the coefficients).
#' @param ... Unused: an argument given here is an error, so that a
#'   misspelt one is not silently ignored.
#' @return `tidy()`: a data frame with one row per coefficient and columns
#'   `term`, `estimate`, `std.error`, `statistic` (z) and `p.value`.
#'   `glance()`: a data frame with one row: `nobs` (subjects, as [nobs()]
#'   gives), `visits` (visits fitted), `events`, `logLik`, `AIC`, `method`, `variance`, `converged`
#'   and `iterations`. `augment()`: `data` with the columns `.fitted` and
#'   `.resid`. `model.frame()`: the model frame of the fitted rows (the rows
#'   with missing values left out).
#' @examples
#' fit <- voskam(Panel(time, count) ~ treatment + log(base),
#'               data = epilepsy_panel, id = id)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE))
#'   print(generics::glance(fit))
#' }
#' formula(fit)
#' coef(update(fit, . ~ . - log(base)))
#' @name voskam-tidy
NULL

#' @rdname voskam-tidy
#' @exportS3Method generics::tidy
tidy.voskam <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...) {
  x <- current_fit(x)
  no_dots(...)
  check_flag(conf.int, "conf.int")
  check_level(conf.level, "conf.level")
  check_flag(exponentiate, "exponentiate")
  est <- x$coefficients
  se <- sqrt(diag(x$var))
  out <- data.frame(term = as.character(names(est)), estimate = unname(est),
                    std.error = unname(se),
                    statistic = unname(est / se),
                    p.value = unname(2 * stats::pnorm(-abs(est / se))),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    z <- stats::qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - z * out$std.error
    out$conf.high <- out$estimate + z * out$std.error
  }
  if (exponentiate) {
    cols <- intersect(c("estimate", "conf.low", "conf.high"), names(out))
    out[cols] <- lapply(out[cols], exp)
  }
  out
}

#' @rdname voskam-tidy
#' @exportS3Method generics::glance
glance.voskam <- function(x, ...) {
  x <- current_fit(x)
  no_dots(...)
  loglik <- if (estimator(x$method)$has_likelihood) x$loglik else NA_real_
  data.frame(nobs = x$n_subjects, visits = x$n_visits, events = x$n_events, logLik = loglik,
             AIC = -2 * loglik + 2 * length(x$coefficients), method = x$method,
             variance = x$variance, converged = x$converged, iterations = x$iterations,
             stringsAsFactors = FALSE)
}

#' @rdname voskam-tidy
#' @exportS3Method generics::augment
augment.voskam <- function(x, data = NULL, type.residuals = c("response", "pearson", "deviance"),
                           ...) {
  x <- current_fit(x)
  no_dots(...)
  type.residuals <- match.arg(type.residuals)
  fitted_rows <- stats::model.frame(x)
  # Every row of the model frame: those of unknown time and at time 0 are
  # outside the visit table.
  n_all <- x$visits$n_rows
  if (is.null(data)) data <- fitted_rows
  if (!is.data.frame(data)) stop("`data` must be a data frame.", call. = FALSE)
  rows <- nrow(data)
  fit <- stats::fitted(x)
  res <- stats::residuals(x, type = type.residuals)
  kept <- setdiff(seq_len(n_all), unclass(x$na.action))
  if (rows == n_all && length(fit) < n_all) {
    # The data the fit was made from, rows with missing values included:
    # those get NA, as na.exclude gives them.
    full <- rep(NA_real_, n_all)
    fit <- replace(full, kept, fit)
    res <- replace(full, kept, res)
  } else if (rows == length(kept) && length(fit) == n_all && rows < n_all) {
    # The rows fitted, of a fit whose fitted values na.exclude padded.
    fit <- fit[kept]
    res <- res[kept]
  } else if (rows != length(fit)) {
    stop(sprintf(paste0("`data` has %d rows; augment() needs the %d rows fitted or the %d ",
                        "rows the fit was made from."), rows, length(kept), n_all), call. = FALSE)
  }
  data$.fitted <- unname(fit)
  data$.resid <- unname(res)
  data
}

#' @rdname voskam-tidy
#' @export
formula.voskam <- function(x, ...) x$formula

#' @rdname voskam-tidy
#' @export
terms.voskam <- function(x, ...) x$terms

#' @rdname voskam-tidy
#' @export
model.frame.voskam <- function(formula, ...) {
  no_dots(...)
  mf <- if (!is.null(formula$model)) formula$model else
    panel_frame(formula$call, environment(formula$formula))
  rows <- formula$na.action
  if (length(rows)) mf[-rows, , drop = FALSE] else mf
}
