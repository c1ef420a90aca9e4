#' Response for panel count data
#'
#' Builds the left-hand side of a [voskam()] formula from the visit times and
#' the numbers of events counted at each visit.
#'
#' Each row of the data is one visit of one subject. `count` is the number of
#' events since the subject's previous visit (or since time 0 for the first
#' visit); for running totals, give `cumulative = TRUE` to [voskam()]. The
#' subject is given by the `id` argument of [voskam()].
#'
#' @md
#' @param time Visit times: finite and positive; follow-up starts at 0.
#' @param count Number of events since the previous visit (or the running
#'   total): finite and non-negative.
#' @return A two-column numeric matrix of class `"Panel"` with columns
#'   `time` and `count`.
#' @seealso [voskam()]
#' @examples
#' Panel(c(2, 5, 9), c(1, 0, 3))
#' @export
Panel <- function(time, count) {
  if (!is.numeric(time) || !is.null(dim(time))) {
    stop("`time` must be a numeric vector.", call. = FALSE)
  }
  if (!is.numeric(count) || !is.null(dim(count))) {
    stop("`count` must be a numeric vector.", call. = FALSE)
  }
  if (length(time) != length(count)) {
    stop(sprintf("`time` has %d values but `count` has %d; they must have one per visit.",
                 length(time), length(count)), call. = FALSE)
  }
  # NA stays allowed here: the fit's na.action decides what to do with it.
  structure(cbind(time = as.double(time), count = as.double(count)), class = "Panel")
}

# Keeps the class through the row selections of subset and na.action.
#' @export
`[.Panel` <- function(x, i, j, drop = TRUE) {
  if (missing(j)) {
    x <- unclass(x)[i, , drop = FALSE]
    class(x) <- "Panel"
    x
  } else {
    unclass(x)[i, j, drop = drop]
  }
}

#' @export
print.Panel <- function(x, ...) {
  print(unclass(x), ...)
  invisible(x)
}

# Checks the visit data of one fit; NAs are gone by now.
check_visits <- function(id, time, count) {
  if (length(time) == 0L) stop("There are no visits to fit.", call. = FALSE)
  if (any(!is.finite(time)) || any(time <= 0)) {
    stop("Visit times must be finite and greater than 0 (follow-up starts at time 0).",
         call. = FALSE)
  }
  if (any(!is.finite(count)) || any(count < 0)) {
    stop("Event counts must be finite and non-negative.", call. = FALSE)
  }
  subject <- match(id, unique(id))
  ord <- order(subject, time)
  # Sorted by subject and time, a repeated visit sits next to its twin.
  if (any(diff(subject[ord]) == 0 & diff(time[ord]) == 0)) {
    stop("A subject has two visits at the same time; each (id, time) pair must be unique.",
         call. = FALSE)
  }
  if (sum(count) == 0) {
    stop("No events were observed, so the model cannot be estimated.", call. = FALSE)
  }
  invisible(TRUE)
}

# Long visit data -> the zero-based expanded form of the native routines.
#
# The common grid is the set of distinct visit times; grid interval j runs
# from the previous grid time to grid[j]. A panel interval (previous visit,
# this visit] covers the grid intervals after the previous visit's grid
# position up to this visit's, one cell each, with the covariates of the
# visit that closes it. `x` has one row per visit, in the order of `id`.
expand_panel <- function(id, time, count, x, cells = TRUE) {
  subject <- match(id, unique(id))
  ord <- order(subject, time)
  subject <- subject[ord]
  time <- time[ord]
  x <- x[ord, , drop = FALSE]
  grid <- sort(unique(time))
  panel <- list(
    panel_count = count[ord],
    panel_subject = subject - 1L,
    n_subjects = max(subject),
    n_grid = length(grid),
    grid = grid,
    visit_order = ord,
    visit_subject = subject,
    visit_time = time,
    visit_x = x
  )
  if (cells) add_cells(panel) else panel
}

# The cells of the panel intervals of visit-level data (as expand_panel()
# makes it): what the likelihood routines work on. Built column by column
# from the transposed visit covariates, so X exists once, as p x cells, and
# the indices are integers: at millions of cells these are the big objects.
add_cells <- function(panel) {
  subject <- panel$visit_subject
  pos <- match(panel$visit_time, panel$grid)
  first <- c(TRUE, subject[-1L] != subject[-length(subject)])
  prev_pos <- c(0L, pos[-length(pos)])
  prev_pos[first] <- 0L
  covered <- pos - prev_pos
  cell_panel <- rep.int(seq_along(pos), covered)
  covariates <- t(panel$visit_x)
  colnames(covariates) <- NULL
  panel$X <- covariates[, cell_panel, drop = FALSE]
  panel$cell_subject <- subject[cell_panel] - 1L
  panel$cell_grid <- sequence(covered, from = prev_pos + 1L) - 1L
  panel$cell_panel <- cell_panel - 1L
  panel
}

# Visit-level part of a panel, which a fit keeps (the cells are rebuilt when
# a variance is asked for later).
drop_cells <- function(panel) {
  panel[setdiff(names(panel), c("X", "cell_subject", "cell_grid", "cell_panel"))]
}

# The same visits as cumulative counts at each visit, one cell per visit and
# the grid position of its time: the form of the estimating equation.
cumulative_cells <- function(panel) {
  X <- t(panel$visit_x)
  colnames(X) <- NULL
  list(
    X = X,
    cell_subject = panel$visit_subject - 1L,
    cell_grid = match(panel$visit_time, panel$grid) - 1L,
    cell_count = running_totals(panel$panel_count, panel$visit_subject, panel$n_subjects)
  )
}

# Running totals of `count` within each subject; `subject` is 1..n, sorted,
# as in expand_panel(). The factor is built directly: as.factor() would sort
# and deduplicate a million ids again.
running_totals <- function(count, subject, n) {
  f <- structure(subject, levels = as.character(seq_len(n)), class = "factor")
  unlist(lapply(split(count, f), cumsum), use.names = FALSE)
}
