#' Response for panel count data
#'
#' Builds the left-hand side of a [voskam()] formula from the visit times and
#' the numbers of events counted at each visit.
#'
#' Each row of the data is one visit of one subject. `count` is the number of
#' events since the subject's previous visit (or since time 0 for the first
#' visit); for running totals, give `cumulative = TRUE` to [voskam()]. The
#' subject is given by the `id` argument of [voskam()]. Missing values are
#' allowed here; [voskam()] decides what a visit with a missing time or
#' count means (see its section on missing values).
#'
#' **Time 0.** Follow-up starts at time 0 for every subject. A row at time 0
#' with count 0 (a baseline row, as many data sets have) is accepted as that
#' start: no interval ends there, so it is no visit of the fit, and the fit
#' is the same as without it. Its covariates are not used (those of a row
#' apply to the interval that ends at it), so they may differ from the next
#' visit's or be unknown without being a missing value. It is not reported
#' as left out, and per-row results keep it: [fitted()] and [residuals()] are
#' 0 there (the expected number of events in \[0, 0\] is exactly 0), as is
#' `predict(type = "mean")`; `predict(type = "lp")` and `"risk"` use its
#' covariates. A row at time 0 with any other count (or an unknown one) is an
#' error, since events counted before follow-up started belong to no
#' interval; so is a second row at time 0 of one subject. Negative times are
#' errors.
#'
#' @md
#' @param time Visit times since the start of follow-up: finite and not
#'   negative. A time of 0 is accepted only with a count of 0, as the start
#'   of follow-up.
#' @param count Number of events since the previous visit (or the running
#'   total): finite and non-negative.
#' @return A two-column numeric matrix of class `"Panel"` with columns
#'   `time` and `count`.
#' @seealso [voskam()]
#' @examples
#' Panel(c(2, 5, 9), c(1, 0, 3))
#' # A baseline row at time 0, the start of follow-up.
#' Panel(c(0, 2, 5, 9), c(0, 1, 0, 3))
#' @export
Panel <- function(time, count) {
  # A column of NA alone reads as logical.
  unknown <- function(v) is.logical(v) && all(is.na(v))
  if (!(is.numeric(time) || unknown(time)) || !is.null(dim(time))) {
    stop("`time` must be a numeric vector.", call. = FALSE)
  }
  if (!(is.numeric(count) || unknown(count)) || !is.null(dim(count))) {
    stop("`count` must be a numeric vector.", call. = FALSE)
  }
  if (length(time) != length(count)) {
    stop(sprintf("`time` has %d values but `count` has %d; they must have one per visit.",
                 length(time), length(count)), call. = FALSE)
  }
  # Whether the counts came as integers: then they need no check for
  # whole numbers later.
  structure(cbind(time = as.double(time), count = as.double(count)), class = "Panel",
            whole_counts = is.integer(count))
}

# Keeps the class through the row selections of subset and na.action.
#' @export
`[.Panel` <- function(x, i, j, drop = TRUE) {
  # x[i] indexes the values, as for any matrix.
  if (nargs() == 2L) return(unclass(x)[i])
  if (missing(j)) {
    whole <- attr(x, "whole_counts")
    x <- unclass(x)[i, , drop = FALSE]
    attr(x, "whole_counts") <- whole
    class(x) <- "Panel"
    x
  } else {
    unclass(x)[i, j, drop = drop]
  }
}

#' @method print Panel
#' @export
print.Panel <- function(x, ...) {
  shown <- unclass(x)
  attr(shown, "whole_counts") <- NULL
  print(shown, ...)
  invisible(x)
}
