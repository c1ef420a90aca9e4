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
#' **Units.** A `difftime` time is taken in days
#' (`as.numeric(time, units = "days")`); the fit then says so when printed,
#' keeps `"days"` as `fit$time_unit`, and its baseline times are in days, as
#' is the `time` of `predict(type = "mean")`, which may also be given as a
#' `difftime`. A `Date` (or date-time) is refused: it is a calendar date,
#' while the model's time is the time since the subject's follow-up started.
#' Give that instead, e.g. `Panel(visit_date - entry_date, count)`, a
#' `difftime`.
#'
#' @md
#' @param time Visit times since the start of follow-up: finite and not
#'   negative, numeric or a `difftime` (taken in days). A time of 0 is
#'   accepted only with a count of 0, as the start of follow-up.
#' @param count Number of events since the previous visit (or the running
#'   total): finite and non-negative.
#' @return A two-column numeric matrix of class `"Panel"` with columns
#'   `time` and `count`, and attribute `"time_unit"` (`"days"`) where the
#'   times were a `difftime`.
#' @seealso [voskam()]
#' @examples
#' Panel(c(2, 5, 9), c(1, 0, 3))
#' # A baseline row at time 0, and times as differences of dates.
#' entry <- as.Date("2024-03-01")
#' visit <- as.Date(c("2024-03-01", "2024-03-15", "2024-04-12"))
#' Panel(visit - entry, c(0, 2, 1))
#' @export
Panel <- function(time, count) {
  # A column of NA alone reads as logical.
  unknown <- function(v) is.logical(v) && all(is.na(v))
  if (inherits(time, c("Date", "POSIXt"))) {
    stop(paste0("`time` is a calendar date, but the model's time is the time since the ",
                "subject's follow-up started: give that, e.g. Panel(visit_date - entry_date, ",
                "count), a difftime taken in days."), call. = FALSE)
  }
  unit <- NULL
  if (inherits(time, "difftime")) {
    time <- as.numeric(time, units = "days")
    unit <- "days"
  }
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
            whole_counts = is.integer(count), time_unit = unit)
}

# `time` of a prediction on the scale of the fit's visit times.
fit_time <- function(object, time) {
  if (!inherits(time, "difftime")) return(time)
  if (is.null(object$time_unit)) {
    stop(paste0("`time` is a difftime, but the visit times of the fit were plain numbers, ",
                "of no known unit: give `time` as a number on their scale."), call. = FALSE)
  }
  as.numeric(time, units = object$time_unit)
}

# Keeps the class through the row selections of subset and na.action.
#' @export
`[.Panel` <- function(x, i, j, drop = TRUE) {
  # x[i] indexes the values, as for any matrix.
  if (nargs() == 2L) return(unclass(x)[i])
  if (missing(j)) {
    whole <- attr(x, "whole_counts")
    unit <- attr(x, "time_unit")
    x <- unclass(x)[i, , drop = FALSE]
    attr(x, "whole_counts") <- whole
    attr(x, "time_unit") <- unit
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
  attr(shown, "time_unit") <- NULL
  print(shown, ...)
  if (!is.null(attr(x, "time_unit"))) cat(sprintf("(times in %s)\n", attr(x, "time_unit")))
  invisible(x)
}
