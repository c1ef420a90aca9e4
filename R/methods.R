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
  print_fit_size(x)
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
  what <- if (x$method == "mle") "maximum likelihood (EM)" else "estimating equation"
  cat(sprintf("Panel count model fitted by %s: %d subjects, %d visits, %s events.\n",
              what, x$n, x$nobs, format(x$n_events)))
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
                 iterations = object$iterations, passes = object$passes,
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
    cat(sprintf("\nCoefficients (%s variance):\n", x$variance))
    stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE,
                        has.Pvalue = TRUE, cs.ind = c(1L, 3L), tst.ind = 4L,
                        na.print = "NA")
  } else {
    cat("\nNo coefficients: the baseline alone was fitted.\n")
  }
  if (!is.na(x$loglik)) cat("\nLog-likelihood:", format(x$loglik, digits = digits + 3L), "\n")
  passes <- if (is.null(x$passes)) "" else sprintf(" (%d EM passes)", x$passes)
  cat(sprintf("%s after %d iteration%s%s.\n",
              if (!x$converged) "Did NOT converge"
              else if (identical(x$stopped_by, "loglik")) "Log-likelihood converged"
              else "Converged",
              x$iterations, if (x$iterations == 1L) "" else "s", passes))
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
  v <- panel_variance(object, add_cells(object$panel), type, object$control)
  dimnames(v) <- list(names(object$coefficients), names(object$coefficients))
  v
}

#' @rdname voskam-methods
#' @export
logLik.voskam <- function(object, ...) {
  if (object$method != "mle") {
    stop("The estimating-equation fit has no likelihood; refit with method = \"mle\".",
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
#'   model was fitted to, in their original order.
#' @param type `"lp"` for the linear predictor, `"risk"` for its exponential
#'   (the rate relative to the baseline), `"mean"` for the expected number of
#'   events by `time`.
#' @param time For `type = "mean"`: times, one per row of `newdata` or a
#'   single one for all rows. By default the visit times of the fitted data.
#'   The baseline is a step function of the grid times, 0 at time 0 and
#'   unknown after the last grid time (`NA`).
#' @param ... Unused.
#' @return A numeric vector, one value per row.
#' @examples
#' set.seed(4)
#' visits <- data.frame(id = rep(1:30, each = 2), time = rep(c(1, 3), 30),
#'                      x = rep(0:1, 30))
#' visits$count <- rpois(60, exp(0.4 * visits$x))
#' fit <- voskam(Panel(time, count) ~ x, data = visits, id = id)
#' predict(fit, newdata = data.frame(x = 0:1), type = "mean", time = 2)
#' @export
predict.voskam <- function(object, newdata, type = c("lp", "risk", "mean"),
                           time = NULL, ...) {
  type <- match.arg(type)
  if (missing(newdata) || is.null(newdata)) {
    x <- object$panel$visit_x[order(object$panel$visit_order), , drop = FALSE]
    if (type == "mean" && is.null(time)) {
      time <- object$panel$visit_time[order(object$panel$visit_order)]
    }
  } else {
    if (!is.data.frame(newdata)) stop("`newdata` must be a data frame.", call. = FALSE)
    tt <- stats::delete.response(object$terms)
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass,
                             xlev = object$xlevels)
    x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  }
  lp <- drop(x %*% object$coefficients)
  if (length(lp) == 0L) lp <- numeric(nrow(x))
  if (type == "lp") return(lp)
  if (type == "risk") return(exp(lp))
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
  b <- object$baseline
  base <- stats::approx(c(0, b$time), c(0, b$mean), xout = time, method = "constant",
                        f = 0, rule = 1, ties = "ordered")$y
  base * exp(lp)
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
