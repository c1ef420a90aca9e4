#' Methods for voskam fits
#'
#' Printing, summaries and the usual extractors of a fit made by [voskam()].
#' `confint()` works through the default method, from `coef()` and `vcov()`.
#'
#' @md
#' @param object,x A fit made by [voskam()].
#' @param type For `vcov()`: which variance estimate; by default the one the
#'   fit was made with, otherwise `"sandwich"` or `"profile"`, computed anew
#'   from the fit.
#' @param digits Significant digits to print.
#' @param ... Passed on, or ignored.
#' @return `coef()` the coefficients; `vcov()` their variance matrix;
#'   `logLik()` the maximised log-likelihood (`method = "mle"` only);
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

#' @rdname voskam-methods
#' @export
print.voskam <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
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
  invisible(x)
}

print_fit_size <- function(x) {
  what <- if (x$method == "mean") "estimating equation" else if (x$method == "pseudo")
    "maximum pseudo-likelihood" else
    sprintf("maximum likelihood (%s)", if (identical(x$algorithm, "em")) "EM" else "Newton-Raphson")
  cat(sprintf("Panel count model fitted by %s: %d subjects, %d visits, %s events.\n",
              what, x$n, x$nobs, format(x$n_events)))
  if (!is.null(x$missing)) {
    cat(strwrap(missing_message(x$missing), prefix = "  "), sep = "\n")
  }
}

#' @rdname voskam-methods
#' @export
summary.voskam <- function(object, ...) {
  est <- object$coefficients
  se <- sqrt(diag(object$var))
  z <- est / se
  table <- cbind(Estimate = est, `exp(Estimate)` = exp(est), `Std. Error` = se,
                 `z value` = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  rownames(table) <- names(est)
  structure(list(call = object$call, coefficients = table, method = object$method,
                 variance = object$variance, n = object$n, nobs = object$nobs,
                 n_events = object$n_events, loglik = object$loglik,
                 missing = object$visits$missing,
                 iterations = object$iterations, passes = object$passes,
                 algorithm = object$algorithm,
                 converged = object$converged, stopped_by = object$stopped_by),
            class = "summary.voskam")
}

#' @rdname voskam-methods
#' @export
print.summary.voskam <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n")
  print_fit_size(x)
  if (nrow(x$coefficients)) {
    cat(if (x$variance == "none") "\nCoefficients (no variance computed):\n"
        else sprintf("\nCoefficients (%s variance):\n", x$variance))
    stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE,
                        has.Pvalue = TRUE, cs.ind = c(1L, 3L), tst.ind = 4L,
                        na.print = "NA")
  } else {
    cat("\nNo coefficients: the baseline alone was fitted.\n")
  }
  if (!is.na(x$loglik)) cat("\nLog-likelihood:", format(x$loglik, digits = digits + 3L), "\n")
  how <- if (identical(x$algorithm, "em")) {
    sprintf(" EM iteration%s (%d passes)", if (x$iterations == 1L) "" else "s", x$passes)
  } else {
    sprintf(" Newton-Raphson iteration%s", if (x$iterations == 1L) "" else "s")
  }
  cat(sprintf("%s after %d%s.\n",
              if (!x$converged) "Did NOT converge"
              else if (identical(x$stopped_by, "loglik")) "Log-likelihood converged"
              else "Converged",
              x$iterations, how))
  invisible(x)
}

#' @rdname voskam-methods
#' @export
vcov.voskam <- function(object, type = NULL, ...) {
  if (is.null(type) || identical(type, object$variance)) return(object$var)
  type <- match.arg(type, c("sandwich", "profile"))
  if (type == "profile" && object$method != "mle") {
    stop("The profile variance needs a likelihood fit (method = \"mle\").", call. = FALSE)
  }
  user_call <- sys.call()
  tryCatch(refit_variance(object, type), voskam_native_error = function(e) {
    e$call <- user_call
    stop(e)
  })
}

#' @rdname voskam-methods
#' @export
logLik.voskam <- function(object, ...) {
  if (object$method != "mle") {
    stop(sprintf("The %s fit has no likelihood; refit with method = \"mle\".",
                 if (object$method == "mean") "estimating-equation" else "pseudo-likelihood"),
         call. = FALSE)
  }
  structure(object$loglik, df = length(object$coefficients), nobs = object$n,
            class = "logLik")
}

#' @rdname voskam-methods
#' @export
nobs.voskam <- function(object, ...) object$n

#' Baseline mean function of a fit
#'
#' The estimated expected number of events by each grid time of a subject
#' whose covariates are all 0.
#'
#' @md
#' @param object A fit made by [voskam()].
#' @param ... Unused.
#' @return A data frame with columns `time` (the distinct visit times) and
#'   `mean`.
#' @examples
#' set.seed(3)
#' visits <- data.frame(id = rep(1:20, each = 2), time = rep(c(1, 2), 20))
#' visits$count <- rpois(40, 2)
#' baseline(voskam(Panel(time, count) ~ 1, data = visits, id = id))
#' @export
baseline <- function(object, ...) UseMethod("baseline")

#' @rdname baseline
#' @export
baseline.voskam <- function(object, ...) object$baseline

#' Predictions from a voskam fit
#'
#' @md
#' @param object A fit made by [voskam()].
#' @param newdata A data frame of covariates; by default the visits the
#'   model was fitted to, in their original order (with `na.exclude`, `NA`
#'   at the rows with missing values).
#' @param type `"lp"` for the linear predictor, `"risk"` for its exponential
#'   (the rate relative to the baseline), `"mean"` for the expected number of
#'   events by `time`.
#' @param time For `type = "mean"` only: times, one per row of `newdata` or
#'   a single one for all rows. By default the visit times of the fitted
#'   data. The baseline is a step function of the grid times, 0 at time 0
#'   and unknown after the last grid time (`NA`).
#' @param se.fit Whether to return standard errors too (for `"lp"` and
#'   `"risk"`, by the delta method from `vcov(object)`).
#' @param ... Unused; anything given here is an error.
#' @return A numeric vector, one value per row; with `se.fit = TRUE` a list
#'   with `fit` and `se.fit`.
#' @examples
#' set.seed(4)
#' visits <- data.frame(id = rep(1:30, each = 2), time = rep(c(1, 3), 30),
#'                      x = rep(0:1, each = 30))
#' visits$count <- rpois(60, exp(0.4 * visits$x))
#' fit <- voskam(Panel(time, count) ~ x, data = visits, id = id)
#' predict(fit, newdata = data.frame(x = 0:1), type = "mean", time = 2)
#' predict(fit, newdata = data.frame(x = 0:1), se.fit = TRUE)
#' @export
predict.voskam <- function(object, newdata, type = c("lp", "risk", "mean"),
                           time = NULL, se.fit = FALSE, ...) {
  no_dots(...)
  type <- match.arg(type)
  check_flag(se.fit, "se.fit")
  if (!is.null(time) && type != "mean") {
    stop("`time` is used only with type = \"mean\": the linear predictor and the risk ",
         "do not depend on time.", call. = FALSE)
  }
  if (se.fit && type == "mean") {
    stop("`se.fit` is not available for type = \"mean\", which needs the variance of the ",
         "baseline as well; it works for type = \"lp\" and \"risk\".", call. = FALSE)
  }
  fitted_rows <- missing(newdata) || is.null(newdata)
  if (fitted_rows) {
    x <- stats::model.matrix(object)
    if (type == "mean" && is.null(time)) time <- object$visits$time[fitted_visits(object)]
  } else {
    x <- newdata_matrix(object, newdata)
  }
  lp <- drop(x %*% object$coefficients)
  if (length(lp) == 0L) lp <- numeric(nrow(x))
  pad <- function(value) if (fitted_rows) stats::napredict(object$na.action, value) else value
  if (type == "mean") return(pad(predict_mean(object, lp, time)))
  value <- if (type == "lp") lp else exp(lp)
  if (!se.fit) return(pad(value))
  se <- sqrt(rowSums((x %*% object$var) * x))
  if (type == "risk") se <- value * se
  list(fit = pad(value), se.fit = pad(se))
}

predict_mean <- function(object, lp, time) {
  if (is.null(time)) {
    stop("`time` is required for type = \"mean\" with `newdata`.", call. = FALSE)
  }
  if (!is.numeric(time)) stop("`time` must be numeric.", call. = FALSE)
  if (!(length(time) %in% c(1L, length(lp)))) {
    stop(if (length(lp) == 1L) "`time` must be a single number for a single row of covariates."
         else sprintf("`time` must be numeric, of length 1 or %d (one per row).", length(lp)),
         call. = FALSE)
  }
  if (any(time < 0, na.rm = TRUE)) stop("`time` must not be negative.", call. = FALSE)
  # On the fit's internal scale, where neither factor can overflow.
  baseline_at(object, time) * exp(lp - sum(object$visits$centre * object$coefficients))
}

# The baseline mean function at `time` on the fit's internal scale (that of
# centred covariates): a step function of the grid times, 0 before the first
# and unknown after the last.
baseline_at <- function(object, time) {
  stats::approx(c(0, object$visits$grid), c(0, cumsum(object$internal$lambda)), xout = time,
                method = "constant", f = 0, rule = 1, ties = "ordered")$y
}

# Model matrix of new data, coded as in the fit.
newdata_matrix <- function(object, newdata) {
  if (!is.data.frame(newdata)) stop("`newdata` must be a data frame.", call. = FALSE)
  tt <- stats::delete.response(object$terms)
  mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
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
#' where its baseline decreases. `residuals()` are the response minus the
#' fitted value (`"response"`), or that divided by the square root of the
#' fitted value (`"pearson"`; 0 where both are 0, `NA` where the fitted value
#' is not positive otherwise). Visits whose count merged with that of a
#' visit of unknown time have that merged count as their response. Rows
#' with missing values are left out, or are `NA` with `na.action =
#' na.exclude`. An expected running total needs the covariates of every
#' interval before it, so after a visit with unknown covariates it is `NA`
#' (for running totals, and for the counts of `method = "mean"`).
#'
#' @md
#' @param object A fit made by [voskam()].
#' @param type `"response"` or `"pearson"`.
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
  no_dots(...)
  keep <- fitted_visits(object)
  stats::naresid(object$na.action, named_by_row(object, visit_expectation(object)[keep], keep))
}

# Values of the visits `keep` of the table, named by their rows, as lm()'s.
named_by_row <- function(object, value, keep) {
  v <- object$visits
  names(value) <- if (is.null(v$row_names)) v$row[keep] else v$row_names[v$row[keep]]
  value
}

#' @rdname voskam-fitted
#' @export
residuals.voskam <- function(object, type = c("response", "pearson"), ...) {
  no_dots(...)
  type <- match.arg(type)
  keep <- fitted_visits(object)
  mu <- visit_expectation(object)[keep]
  r <- object$visits$value[keep] - mu
  if (type == "pearson") {
    # A zero expectation with a zero response is no deviation; with any
    # other response, or a negative expectation (the estimating
    # equation's baseline need not increase), there is no Poisson scale.
    r <- ifelse(mu > 0, r / sqrt(pmax(mu, 0)), ifelse(mu == 0 & r == 0, 0, NA_real_))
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
  if (on_totals(object$method)) {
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

#' Plot the baseline mean function
#'
#' Draws the estimated baseline mean function as a step function of time.
#'
#' @md
#' @param x A fit made by [voskam()].
#' @param xlab,ylab,main Axis labels and title.
#' @param ... Passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(5)
#' visits <- data.frame(id = rep(1:20, each = 3), time = rep(1:3, 20))
#' visits$count <- rpois(60, 1)
#' plot(voskam(Panel(time, count) ~ 1, data = visits, id = id))
#' @export
plot.voskam <- function(x, xlab = "Time", ylab = "Baseline mean",
                        main = "Baseline mean function", ...) {
  b <- x$baseline
  graphics::plot(c(0, b$time), c(0, b$mean), type = "s", xlab = xlab, ylab = ylab,
                 main = main, ...)
  invisible(x)
}
