# Model frame -> one visit table.
#
# The table is made once per fit and is the one source of subject order,
# grid positions, counts and covariates for everything after it: the cell
# expansion, the starting values, the fits, the variances and the methods.
# It holds every visit whose time is known, sorted by subject and time:
#
#   row        the row of the model frame the visit comes from
#   subject    1..n_subjects
#   time       visit time
#   value      count since the previous visit in the table, or the running
#              total with `cumulative`; NA where unknown
#   x          covariates, p x visits, on the user's scale (NA where unknown)
#   used       whether the visit enters the fit
#   method, on_totals
#              the estimator's method, and whether it fits the running
#              totals at the visits (else the counts between them)
#   panel      likelihood only: the panel interval whose count covers the
#              segment from the previous visit to this one, NA for a gap
#   total      fits on running totals only: the running total at the visit
#   grid, pos  the grid of the method (the times that bound what is fitted)
#              and each visit's position on it (NA off the grid)
#   prev_pos   likelihood only: grid position of the previous visit of the
#              subject (0 at the first), where a segment starts
#   centre, scale, z  what the covariates are centred and divided by inside
#              the fit, and the covariates of the used visits so changed
#
# Missing values are treated so that a removed row never changes what another
# row means: an interval whose count or covariates are unknown is a gap in
# follow-up (the next interval still starts at its visit); a visit whose time
# is unknown has its count merged with the next visit's, which then covers
# both intervals exactly; an unknown running total merges its interval into
# the next one. See the section on missing values in ?voskam.
#
# A row at time 0 with count 0 marks the start of follow-up, which is at 0
# anyway: no interval ends there, so it is kept out of the table (in
# `origin`, with its covariates in `origin_x` for the per-row results).

# Counts above this are not whole numbers in double precision; far above it
# the expected counts overflow.
max_count <- 2^53

# The visit table of estimator `est` (see estimator()): the estimating
# equation and the pseudo-likelihood work on the running totals at the
# visits (`on_totals`), the likelihood on the counts between them.
visit_table <- function(mf, est, cumulative, na_kind) {
  method <- est$method
  terms <- attr(mf, "terms")
  y <- stats::model.response(mf)
  if (!inherits(y, "Panel")) {
    stop("The left-hand side of the formula must be Panel(time, count).", call. = FALSE)
  }
  if (!is.null(attr(terms, "offset"))) {
    stop(paste0("Offsets are not supported: the baseline mean function already carries ",
                "the length of each interval between visits; give another known factor of ",
                "the rate, such as log(exposure), as a covariate."), call. = FALSE)
  }
  id <- mf[["(id)"]]
  if (NROW(id) != NROW(y) || !is.null(dim(id))) {
    stop("`id` must be a vector with one value per visit.", call. = FALSE)
  }
  if (NROW(y) == 0L) stop("There are no visits to fit.", call. = FALSE)
  if (anyNA(id)) {
    stop(sprintf("The subject of %s is unknown (`id` is NA); every visit needs its subject.",
                 name_rows(which(is.na(id)), mf)), call. = FALSE)
  }
  covariates <- covariate_matrix(terms, mf)
  x <- covariates$x
  check_covariates_finite(x, mf)
  n_rows <- NROW(y)
  # .subset(): the columns without a copy of the whole response first.
  time <- .subset(y, seq_len(n_rows))
  value <- .subset(y, n_rows + seq_len(n_rows))
  check_values(time, value, mf, cumulative)
  origin <- origin_rows(time, value, id, mf, cumulative)
  if (length(origin) == n_rows) {
    stop("There are no visits to fit: every row is at time 0, where follow-up starts.",
         call. = FALSE)
  }

  # The usual case, nothing missing, is found without a pass that allocates.
  any_missing <- anyNA(time) || anyNA(value) || anyNA(x)
  miss <- if (any_missing) {
    list(time = is.na(time), value = is.na(value),
         x = if (nrow(x) && anyNA(x)) colSums(is.na(x)) > 0 else logical(n_rows))
  } else {
    none <- logical(n_rows)
    list(time = none, value = none, x = none)
  }
  # Covariates at time 0 enter no interval: unknown there, nothing is lost.
  if (any_missing && length(origin) && any(miss$x[origin])) {
    miss$x[origin] <- FALSE
    any_missing <- any(miss$time) || any(miss$value) || any(miss$x)
  }
  if (any_missing && na_kind == "fail") {
    stop("There are missing values in the visits, and `na.action = na.fail` stops on them.",
         call. = FALSE)
  }
  if (any_missing && na_kind == "pass") {
    stop("The fit cannot pass missing values on: use `na.action = na.omit` (the default) ",
         "or `na.exclude`; see the section on missing values in ?voskam.", call. = FALSE)
  }

  # A visit of unknown time cannot be placed; with counts since the previous
  # visit, its count belongs to the next visit's interval.
  merged <- NULL
  segment_x_ok <- NULL
  if (!cumulative && any(miss$time)) {
    merged <- merge_unplaced(id, time, value, x, mf, origin)
    value <- merged$value
    segment_x_ok <- merged$segment_x_ok
  }

  if ((any_missing && any(miss$time)) || length(origin)) {
    placed <- !miss$time
    placed[origin] <- FALSE
    placed <- which(placed)
    ord <- placed[order(id[placed], time[placed], method = "radix")]
  } else {
    ord <- order(id, time, method = "radix")
  }
  # Data sorted by subject and time already need no reordering copies.
  in_order <- length(ord) == n_rows && !is.unsorted(ord)
  sid <- if (in_order) id else id[ord]
  stime <- if (in_order) time else time[ord]
  n <- length(ord)
  first <- if (n) c(TRUE, sid[-1L] != sid[-n]) else logical(0)
  x_known <- if (any_missing) !miss$x[ord] else rep.int(TRUE, n)
  visits <- list(
    row = ord,
    subject = cumsum(first),
    first = first,
    time = stime,
    value = if (in_order) value else value[ord],
    x = if (in_order) x else x[, ord, drop = FALSE],
    x_ok = if (is.null(segment_x_ok)) x_known else x_known & segment_x_ok[ord],
    x_known = x_known
  )
  visits$contrasts <- covariates$contrasts
  visits$assign <- covariates$assign
  visits$n_subjects <- if (n) visits$subject[n] else 0L
  visits$method <- method
  visits$on_totals <- est$on_totals
  visits$cumulative <- cumulative

  visits <- if (visits$on_totals) mean_visits(visits, cumulative, mf) else
    likelihood_visits(visits, cumulative, mf)
  if (!any(visits$used)) {
    stop(if (any_missing) "There are no visits to fit: every visit has a missing value or follows one."
         else "There are no visits to fit.", call. = FALSE)
  }
  if (any_missing || length(origin)) {
    refit <- drop_unfitted_levels(mf, visits)
    if (!is.null(refit)) {
      mf <- refit
      covariates <- covariate_matrix(terms, mf)
      visits$x <- covariates$x[, ord, drop = FALSE]
      visits$contrasts <- covariates$contrasts
      visits$assign <- covariates$assign
    }
  }
  visits$xlevels <- stats::.getXlevels(terms, mf)
  visits$origin <- origin
  if (length(origin)) visits$origin_x <- covariates$x[, origin, drop = FALSE]
  visits <- place_on_grid(visits)
  check_repeated_visits(visits, mf)
  events <- if (visits$on_totals) visits$total[visits$used] else visits$panel_count
  if (sum(events) == 0) {
    stop("No events were observed, so the model cannot be estimated.", call. = FALSE)
  }
  visits <- standardise(visits)
  visits$missing <- if (any_missing) missing_report(visits, miss, merged, cumulative, id, mf)
  visits$row_names <- kept_row_names(mf)
  visits$whole_counts <- isTRUE(attr(y, "whole_counts"))
  visits$n_rows <- n_rows
  visits$time_unit <- attr(y, "time_unit")
  visits
}

# Covariates, p x visits, as model.matrix() codes them. The baseline plays
# the part of the intercept: factors are coded as if there were one (so
# `- 1` changes nothing), and its column is dropped. Plain numeric
# covariates are stacked directly, which saves a copy and a transpose of the
# largest object of the fit.
covariate_matrix <- function(terms, mf) {
  for (v in names(mf)[-1L]) {
    if (v == "(id)" || !(is.factor(mf[[v]]) || is.character(mf[[v]]))) next
    # model.frame() has dropped the levels that no row takes.
    levels_seen <- if (is.factor(mf[[v]])) levels(mf[[v]]) else unique(mf[[v]][!is.na(mf[[v]])])
    if (length(levels_seen) < 2L) {
      stop(sprintf(paste0("`%s` takes only one value (%s) among the visits; ",
                          "a covariate needs two or more: drop it from the formula."),
                   v, if (length(levels_seen)) levels_seen else "none"), call. = FALSE)
    }
  }
  labels <- attr(terms, "term.labels")
  plain <- length(labels) > 0L && all(labels %in% names(mf)) &&
    all(vapply(labels, function(v) {
      column <- mf[[v]]
      (is.double(column) || is.integer(column)) && is.null(dim(column)) && !is.object(column)
    }, logical(1)))
  if (plain) {
    x <- do.call(rbind, unname(as.list(mf)[labels]))
    storage.mode(x) <- "double"
    dimnames(x) <- list(labels, NULL)
    return(list(x = x, contrasts = NULL, assign = seq_along(labels)))
  }
  attr(terms, "intercept") <- 1L
  x <- stats::model.matrix(terms, mf)
  keep <- colnames(x) != "(Intercept)"
  contrasts <- attr(x, "contrasts")
  assign <- attr(x, "assign")[keep]
  x <- t(x[, keep, drop = FALSE])
  storage.mode(x) <- "double"
  dimnames(x) <- list(rownames(x), NULL)
  list(x = x, contrasts = contrasts, assign = assign)
}

# A factor level that only visits left out of the fit take would be a
# column of zeros: as lm() does after na.omit, such levels are dropped.
# Gives the model frame with those levels dropped, or NULL if none is.
drop_unfitted_levels <- function(mf, visits) {
  fitted_rows <- visits$row[visits$used]
  changed <- FALSE
  for (v in names(mf)[-1L]) {
    column <- mf[[v]]
    if (v == "(id)" || !(is.factor(column) || is.character(column))) next
    seen <- unique(as.character(column[fitted_rows]))
    all_levels <- if (is.factor(column)) levels(column) else unique(column[!is.na(column)])
    if (all(all_levels %in% seen)) next
    mf[[v]] <- factor(column, levels = all_levels[all_levels %in% seen])
    changed <- TRUE
  }
  if (changed) mf else NULL
}

# The row names of a model frame worth keeping: NULL when they are 1..n.
# rownames() would turn a million integer names into a million strings,
# which every later garbage collection has to walk.
kept_row_names <- function(mf) {
  names <- .row_names_info(mf, type = 0L)
  if (is.integer(names) && (length(names) == 0L || (length(names) == 2L && is.na(names[1L])) ||
                            identical(names, seq_along(names)))) {
    return(NULL)
  }
  names
}

# The names of some rows of a model frame, as strings.
row_names_at <- function(mf, rows) {
  names <- kept_row_names(mf)
  as.character(if (is.null(names)) rows else names[rows])
}

# Row names of the model frame for messages: the first few.
name_rows <- function(rows, mf, what = "row") {
  sprintf("%d %s%s (%s)", length(rows), what, if (length(rows) == 1L) "" else "s",
          first_names(row_names_at(mf, rows)))
}

# The first five names, and "..." where there are more.
first_names <- function(names) {
  shown <- paste(utils::head(names, 5L), collapse = ", ")
  if (length(names) > 5L) paste0(shown, ", ...") else shown
}

check_values <- function(time, value, mf, cumulative) {
  # The usual case costs one pass over each column.
  range_ok <- function(v, low, high) {
    if (length(v) == 0L || (anyNA(v) && all(is.na(v)))) return(TRUE)
    min(v, na.rm = TRUE) >= low && max(v, na.rm = TRUE) < high
  }
  if (range_ok(time, 0, Inf) && range_ok(value, 0, max_count)) {
    return(invisible())
  }
  bad <- which(!is.na(time) & (!is.finite(time) | time < 0))
  if (length(bad)) {
    stop(sprintf("Visit times must be finite and not negative (follow-up starts at time 0), but %s %s.",
                 name_rows(bad, mf), if (length(bad) == 1L) "is not" else "are not"),
         call. = FALSE)
  }
  what <- if (cumulative) "Running totals" else "Event counts"
  bad <- which(!is.na(value) & (!is.finite(value) | value < 0))
  if (length(bad)) {
    stop(sprintf("%s must be finite and non-negative, but %s %s.", what,
                 name_rows(bad, mf), if (length(bad) == 1L) "is not" else "are not"),
         call. = FALSE)
  }
  bad <- which(!is.na(value) & value >= max_count)
  if (length(bad)) {
    stop(sprintf(paste0("%s must be below 2^53 (about 9e15), the largest whole number a double ",
                        "holds exactly, but %s %s (the largest is %s)."), what,
                 name_rows(bad, mf), if (length(bad) == 1L) "is not" else "are not",
                 format(max(value[bad]))), call. = FALSE)
  }
}

# The rows at time 0, where follow-up starts: each must have count (or
# running total) 0, since events counted before follow-up started belong to
# no interval, and a subject can start only once.
origin_rows <- function(time, value, id, mf, cumulative) {
  # The usual case, every time positive, costs a pass that allocates nothing.
  if (!length(time) || (anyNA(time) && all(is.na(time))) || min(time, na.rm = TRUE) > 0) {
    return(integer(0))
  }
  rows <- which(time == 0)
  bad <- rows[is.na(value[rows]) | value[rows] != 0]
  if (length(bad)) {
    k <- bad[1L]
    what <- if (cumulative) "running total" else "count"
    first <- sprintf("row %s, of subject %s, has %s %s", row_names_at(mf, k), format(id[k]),
                     what, format(value[k]))
    stop(sprintf(paste0(
      "A visit at time 0 must have %s 0: follow-up starts at 0, so no events can have been ",
      "counted before it, but %s.%s"),
      what, if (length(bad) == 1L) first else sprintf("%s do not: %s", name_rows(bad, mf), first),
      if (all(is.na(value[bad]))) {
        " A row at time 0 only marks the start of follow-up: give it 0, or leave it out."
      } else {
        paste0(" Counts from before follow-up can enter as a covariate instead. ",
               "(The response is Panel(time, count): the time comes first.)")
      }), call. = FALSE)
  }
  twice <- duplicated(id[rows])
  if (any(twice)) {
    who <- id[rows][twice][1L]
    stop(sprintf("Subject %s has two visits at time 0 (%s); each (id, time) pair must be unique.",
                 format(who), name_rows(rows[id[rows] == who], mf)), call. = FALSE)
  }
  rows
}

# An infinite covariate is no missing value (NaN is, as everywhere in R):
# it is an error in the data, named with its rows.
check_covariates_finite <- function(x, mf) {
  # The usual case costs a pass without allocating (an x all NA gives
  # min() = Inf, and the slow way).
  if (!length(x) || suppressWarnings(is.finite(min(x, na.rm = TRUE)) &&
                                     is.finite(max(x, na.rm = TRUE)))) {
    return(invisible())
  }
  bad <- lapply(seq_len(nrow(x)), function(j) which(is.infinite(x[j, ])))
  has <- lengths(bad) > 0L
  if (!any(has)) return(invisible())
  stop(sprintf("Covariates must be finite (or NA where unknown), but %s.",
               paste(sprintf("`%s` is infinite in %s", rownames(x)[has],
                             vapply(bad[has], name_rows, character(1), mf = mf)),
                     collapse = "; ")), call. = FALSE)
}

# With counts since the previous visit, each visit of unknown time is merged
# into the next visit of its subject (in the order of the rows): the two
# counts together cover the interval from the visit before to that next
# visit, exactly. The merged interval has one set of covariates only if the
# visits agree on them; otherwise it is a gap for the likelihood. A visit of
# unknown time after a subject's last known visit covers nothing that is
# fitted and is dropped.
merge_unplaced <- function(id, time, value, x, mf, origin = integer(0)) {
  n <- length(time)
  by_subject <- order(id, method = "radix")  # stable: row order within subject
  known <- !is.na(time[by_subject])
  i <- seq_len(n)
  nxt <- rev(cummin(rev(ifelse(known, i, n + 1L))))
  sid <- id[by_subject]
  ok <- !known & nxt <= n
  ok[ok] <- sid[nxt[ok]] == sid[ok]
  # Placing a visit by row order is sound only where the known visits of
  # its subject are in time order.
  unplaced_subjects <- unique(sid[!known])
  check <- known & sid %in% unplaced_subjects
  ts <- time[by_subject][check]
  ss <- sid[check]
  k <- length(ts)
  if (k > 1L) {
    back <- which(ss[-1L] == ss[-k] & ts[-1L] <= ts[-k])
    if (length(back)) {
      stop(sprintf(paste0("Subject %s has a visit of unknown time, and its other visits are not ",
                          "in time order in the data, so that visit cannot be placed. Sort the ",
                          "rows of each subject by time."), format(ss[back[1L]])), call. = FALSE)
    }
  }
  from <- by_subject[ok]
  to <- by_subject[nxt[ok]]
  # The row order puts such a visit before the start of follow-up.
  early <- to %in% origin
  if (any(early)) {
    stop(sprintf(paste0("Subject %s has a visit of unknown time before its row at time 0 in the ",
                        "data, that is before follow-up started, so that visit cannot be placed."),
                 format(id[from[early][1L]])), call. = FALSE)
  }
  merged_value <- value
  if (length(from)) {
    add <- rowsum(value[from], to, reorder = FALSE)
    targets <- as.integer(rownames(add))
    merged_value[targets] <- merged_value[targets] + add[, 1L]
  }
  segment_x_ok <- rep.int(TRUE, n)
  if (length(from) && nrow(x)) {
    same <- x[, from, drop = FALSE] == x[, to, drop = FALSE]
    differ <- colSums(is.na(same) | !same) > 0
    segment_x_ok[to[differ]] <- FALSE
  }
  list(value = merged_value, segment_x_ok = segment_x_ok, dropped = by_subject[!known & !ok])
}

# The likelihood works on panel intervals: the segments between consecutive
# visits whose counts are known. With running totals, a count is the
# difference of two known totals and may span several segments, each keeping
# its own covariates. An interval with unknown covariates is a gap.
likelihood_visits <- function(visits, cumulative, mf) {
  n <- length(visits$time)
  value <- visits$value
  if (!cumulative) {
    used <- if (anyNA(value)) !is.na(value) & visits$x_ok else visits$x_ok
    if (all(used)) {
      panel <- seq_len(n)
      visits$panel_count <- value
      visits$panel_subject <- visits$subject - 1L
    } else {
      panel <- rep.int(NA_integer_, n)
      panel[used] <- seq_len(sum(used))
      visits$panel_count <- value[used]
      visits$panel_subject <- visits$subject[used] - 1L
    }
  } else {
    known <- !is.na(value)
    kk <- which(known)
    subj <- visits$subject[kk]
    step <- total_steps(visits, mf)
    # Each segment belongs to the panel that ends at the next known total
    # of its subject.
    i <- seq_len(n)
    end <- rev(cummin(rev(ifelse(known, i, n + 1L))))
    has_end <- end <= n
    has_end[has_end] <- visits$subject[end[has_end]] == visits$subject[has_end]
    end[!has_end] <- NA_integer_
    bad_end <- unique(end[has_end & !visits$x_ok])
    panel_ok <- !(kk %in% bad_end)
    panel_of_end <- rep.int(NA_integer_, n)
    panel_of_end[kk[panel_ok]] <- seq_len(sum(panel_ok))
    panel <- panel_of_end[end]
    used <- !is.na(panel)
    visits$panel_count <- step[panel_ok]
    visits$panel_subject <- subj[panel_ok] - 1L
    visits$has_end <- has_end
  }
  visits$panel <- panel
  visits$used <- used
  visits
}

# The steps between consecutive known running totals of each subject (from
# 0 at time 0), one per known total; totals cannot decrease.
total_steps <- function(visits, mf) {
  value <- visits$value
  kk <- which(!is.na(value))
  subj <- visits$subject[kk]
  m <- length(kk)
  prev_total <- c(0, value[kk][-m])
  if (m) prev_total[c(TRUE, subj[-1L] != subj[-m])] <- 0
  step <- value[kk] - prev_total
  if (any(step < 0)) {
    k <- which(step < 0)[1L]
    stop(sprintf(paste0(
      "With `cumulative = TRUE` the counts are running totals and cannot decrease ",
      "within a subject, but subject %s goes from %s to %s at time %s."),
      format(mf[["(id)"]][visits$row[kk[k]]]), format(prev_total[k]),
      format(value[kk[k]]), format(visits$time[kk[k]])), call. = FALSE)
  }
  step
}

# The running total at each visit: the counts as given with `cumulative =
# TRUE`, else their sums over each subject's visits so far (NA from an
# unknown count on).
running_totals <- function(visits) {
  if (visits$cumulative) visits$value else subject_cumsum(visits$value, visits$first)
}

# The visits whose running totals are known and whose covariates are, on
# the grid: what a method on running totals fits of a likelihood's visits.
known_totals <- function(visits, total) !is.na(total) & visits$x_known & !is.na(visits$pos)

# The estimating equation works on the running total at each visit. After
# an unknown count the later totals are unknown, so those visits are left
# out; with running totals given, only the visits whose own total or
# covariates are unknown are.
mean_visits <- function(visits, cumulative, mf) {
  if (cumulative) total_steps(visits, mf)
  total <- running_totals(visits)
  visits$total <- total
  visits$used <- if (anyNA(total)) !is.na(total) & visits$x_known else visits$x_known
  visits
}

# Running sums within subjects (rows sorted by subject); NA from the first
# unknown value on.
subject_cumsum <- function(value, first) {
  start <- which(first)
  len <- diff(c(start, length(value) + 1L))
  if (!anyNA(value)) {
    cs <- cumsum(value)
    return(cs - rep.int(c(0, cs)[start], len))
  }
  unknown <- is.na(value)
  cs <- cumsum(ifelse(unknown, 0, value))
  offset <- rep.int(c(0, cs)[start], len)
  n_unknown <- cumsum(unknown)
  seen <- n_unknown - rep.int(c(0L, n_unknown)[start], len)
  out <- cs - offset
  out[seen > 0L] <- NA_real_
  out
}

# Sorted by subject and time, a repeated visit sits next to its twin. With
# every visit on the grid, (subject, grid position) as one number then
# increases strictly, which one pass can tell.
check_repeated_visits <- function(visits, mf) {
  n <- length(visits$time)
  if (n < 2L) return(invisible())
  clean <- !anyNA(visits$pos) &&
    !is.unsorted(visits$subject * (visits$n_grid + 1) + visits$pos, strictly = TRUE)
  if (!clean) {
    tie <- which(visits$time[-1L] == visits$time[-n] & !visits$first[-1L])
    if (length(tie)) {
      k <- tie[1L] + 1L
      stop(sprintf(paste0(
        "Subject %s has two visits at time %s (%s); each (id, time) pair must be unique. ",
        "The response is Panel(time, count): the time comes first."),
        format(mf[["(id)"]][visits$row[k]]), format(visits$time[k]),
        name_rows(visits$row[c(k - 1L, k)], mf)), call. = FALSE)
    }
  }
}

# The grid is the set of times that bound what is fitted: the ends of the
# segments used and, for the likelihood, where they start. Times that only
# bound gaps carry no information on the baseline and stay off the grid.
place_on_grid <- function(visits) {
  n <- length(visits$time)
  used <- visits$used
  all_used <- all(used)
  likelihood <- !visits$on_totals
  bounds <- if (all_used) visits$time else visits$time[used]
  if (likelihood && !all_used) {
    starts <- which(used & !visits$first) - 1L
    bounds <- c(bounds, visits$time[starts])
  }
  if (all_used) {
    # Every visit bounds a segment: one radix sort gives the grid and each
    # visit's place on it (a quarter of the time of sort(unique()) and
    # match() on a million continuous times).
    o <- order(bounds, method = "radix")
    sorted <- bounds[o]
    fresh <- c(TRUE, sorted[-1L] != sorted[-n])
    grid <- sorted[fresh]
    pos <- integer(n)
    pos[o] <- cumsum(fresh)
  } else {
    grid <- sort(unique(bounds))
    pos <- match(visits$time, grid)
  }
  visits$grid <- grid
  visits$n_grid <- length(grid)
  visits$pos <- pos
  # Where each segment starts: the position of the subject's previous visit.
  if (likelihood) {
    prev_pos <- c(0L, pos[-n])
    prev_pos[visits$first] <- 0L
    visits$prev_pos <- prev_pos
  }
  visits
}

# The two scales of the covariates. Inside the fit they are standardised
# (see standardise()): z = (x - centre) / scale, coefficients gamma = beta *
# scale, and a baseline at z = 0 is the user's (at x = 0) times
# exp(centre'beta), so that Lambda_z exp(z'gamma) = Lambda exp(x'beta).
# Every conversion between the two goes through these functions.
to_internal_beta <- function(visits, beta) beta * unname(visits$scale)

to_user_beta <- function(visits, gamma) gamma / unname(visits$scale)

# The covariates `x` (a column per visit) as the fit sees them.
to_internal_x <- function(visits, x) {
  if (nrow(x)) (x - visits$centre) / visits$scale else x
}

# A baseline (or its increments) at internal covariates 0, as the user's,
# for the user's coefficients `beta`; and back.
to_user_baseline <- function(visits, baseline, beta) {
  baseline * exp(-sum(visits$centre * beta))
}

to_internal_baseline <- function(visits, baseline, beta) {
  baseline * exp(sum(visits$centre * beta))
}

to_internal <- function(visits, beta, lambda = NULL) {
  if (!is.null(lambda)) lambda <- to_internal_baseline(visits, lambda, beta)
  list(beta = to_internal_beta(visits, beta), lambda = lambda)
}

to_user <- function(visits, gamma, lambda) {
  beta <- to_user_beta(visits, gamma)
  list(beta = beta, lambda = to_user_baseline(visits, lambda, beta))
}

# A variance of the internal coefficients on the user's scale, divided by
# one scale at a time: their product can overflow where a covariate's
# scale is beyond 1e154 either way.
to_user_variance <- function(var, scale) {
  scale <- unname(scale)
  var / scale / rep(scale, each = length(scale))
}

# Covariates are centred inside the fit, and divided by their standard
# deviation where that is far from 1, so that a shift or a change of units
# never decides whether the fit succeeds (the model is invariant to both;
# the estimates are transformed back). Constant and collinear covariates
# are found here, from the correlations.
#
# The centre is a value of the data plus the mean of the differences from
# it, and the spread is taken about that centre (two passes), so that a
# covariate shifted far from 0 keeps the variation doubles still hold.
# Covariates whose squares would overflow or underflow are first divided
# by a power of 2, which is exact.
standardise <- function(visits) {
  x <- visits$x
  p <- nrow(x)
  visits$centre <- numeric(p)
  visits$scale <- rep.int(1, p)
  all_used <- all(visits$used)
  if (p == 0L) {
    visits$z <- if (all_used) x else x[, visits$used, drop = FALSE]
    return(visits)
  }
  xu <- if (all_used) x else x[, visits$used, drop = FALSE]
  dimnames(xu) <- NULL
  unit <- rep.int(1, p)
  spread <- centred_moments(xu, unit)
  # Squares that overflow, or underflow to (nearly) 0, are redone on a
  # unit that fits; a covariate whose values are all equal is left as it is.
  redo <- which(!is.finite(diag(spread$moments)) | diag(spread$moments) < 2^-900)
  if (length(redo)) {
    equal <- logical(p)
    for (j in redo) {
      r <- range(xu[j, ])
      if (r[1L] == r[2L]) equal[j] <- TRUE else unit[j] <- 2^ceiling(log2(r[2L] / 2 - r[1L] / 2))
    }
    if (any(unit != 1)) spread <- centred_moments(xu, unit)
  }
  rm(xu)
  moments <- spread$moments
  dev <- spread$dev
  centre <- spread$centre * unit
  sd_unit <- sqrt(diag(moments))
  scale <- sd_unit * unit
  names(centre) <- names(scale) <- rownames(x)
  check_resolution(scale, centre, rownames(x))
  r <- moments / tcrossprod(sd_unit)
  q <- qr(r, tol = 1e-9)
  if (q$rank < p) {
    redundant <- rownames(x)[q$pivot[(q$rank + 1L):p]]
    stop(sprintf(paste0("The covariates are collinear: %s a linear combination of the others. ",
                        "Drop the redundant terms from the formula."),
                 quote_names(redundant, "is", "are")), call. = FALSE)
  }
  # Units only need changing far from 1: dividing costs a pass over the
  # largest object of the fit.
  scale[scale >= 1e-2 & scale <= 1e2] <- 1
  visits$centre <- centre
  visits$scale <- scale
  # Variance of each covariate as the fit sees it, the yardstick of its
  # information later.
  visits$z_var <- unname(diag(moments) * (unit / scale)^2)
  by <- unname(scale / unit)
  visits$z <- if (all(by == 1)) dev else dev / by
  visits
}

# The covariates (a row each) divided by `unit`, centred, and their second
# moments about the centres.
centred_moments <- function(xu, unit) {
  if (any(unit != 1)) xu <- xu / unit
  first <- xu[, 1L]
  dev <- xu - first
  shift <- rowMeans(dev)
  dev <- dev - shift
  list(dev = dev, centre = first + shift, moments = tcrossprod(dev) / ncol(dev))
}

# A covariate is constant in double precision when its values differ by no
# more than a few steps of the doubles near them: what variation it had
# was lost when the values were computed. With fewer than about a thousand
# such steps in its standard deviation, the estimate keeps fewer than three
# significant digits, which the user is told.
check_resolution <- function(scale, centre, names) {
  # The spacing of the doubles at the centre.
  step <- ifelse(centre == 0, 0, 2^(floor(log2(abs(centre))) - 52))
  constant <- !(scale > 16 * step)
  if (any(constant)) {
    k <- which(constant)
    # Where doubles are far apart the values may have varied before they
    # were rounded: that is the likely cause, and is said.
    rounded <- step[k] > 1e-8
    what <- ifelse(scale[k] == 0,
                   sprintf("every one has %s = %s", names[k], format_each(centre[k], 15)),
                   sprintf("the values of %s (about %s) differ by no more than rounding",
                           names[k], format_each(centre[k], 6)))
    what <- ifelse(rounded, sprintf(paste0(
      "%s, and doubles there are %s apart, so any smaller variation was lost before the fit"),
      what, format_each(step[k], 2)), what)
    stop(sprintf(paste0("%s constant%s among the visits fitted: %s. ",
                        "The baseline absorbs a constant: drop %s from the formula%s."),
                 quote_names(names[k], "is", "are"),
                 if (any(rounded | scale[k] > 0)) " in double precision" else "",
                 paste(what, collapse = "; "), if (length(k) == 1L) "it" else "them",
                 if (any(rounded)) ", or centre the covariate before adding a large constant" else ""),
         call. = FALSE)
  }
  # A coefficient is about 1 / scale on the user's scale: below this it
  # passes the largest double.
  tiny <- scale < 1e-300
  if (any(tiny)) {
    stop(sprintf(paste0("%s too small in absolute terms (standard deviation %s) for %s ",
                        "coefficient to be held in double precision: rescale %s."),
                 quote_names(names[tiny], "is", "are"),
                 paste(format_each(scale[tiny], 2), collapse = ", "),
                 if (sum(tiny) == 1L) "its" else "their", if (sum(tiny) == 1L) "it" else "them"),
         call. = FALSE)
  }
  coarse <- scale < 1000 * step
  for (j in which(coarse)) {
    warning(sprintf(paste0(
      "`%s` varies little for its size: its values are about %s with standard deviation %s, ",
      "and doubles there are %s apart, so its variation and its estimate keep only about %.1f ",
      "significant digits. Centre it before adding a large constant."),
      names[j], format(centre[[j]], digits = 6), format(scale[[j]], digits = 3),
      format(step[j], digits = 2), log10(scale[[j]] / step[j])), call. = FALSE)
  }
}

format_each <- function(v, digits) {
  vapply(v, function(e) format(e, digits = digits), character(1), USE.NAMES = FALSE)
}

quote_names <- function(names, singular, plural) {
  sprintf("%s %s", paste0("`", names, "`", collapse = ", "),
          if (length(names) == 1L) singular else plural)
}

# Covariates of the visits on the scale the native routines see; those of
# the visits fitted were made once, by standardise().
standardised_x <- function(visits, which = NULL) {
  if (is.null(which) || identical(which, visits$used) || (isTRUE(which) && all(visits$used))) {
    return(visits$z)
  }
  x <- visits$x[, which, drop = FALSE]
  dimnames(x) <- NULL
  to_internal_x(visits, x)
}

# What was done with the visits that have missing values, for the warning,
# print() and summary(); `rows` becomes the fit's na.action.
missing_report <- function(visits, miss, merged, cumulative, id, mf) {
  rows <- which(miss$time | miss$value | miss$x)
  # Visits with nothing missing that are not fitted all the same: pulled
  # into a gap by a merge, or after an unknown count for the running totals.
  later <- visits$row[!visits$used & !(visits$row %in% rows)]
  if (!length(rows) && !length(later)) return(NULL)
  t_na <- which(miss$time)
  v_na <- which(!miss$time & miss$value)
  x_na <- which(!miss$time & !miss$value & miss$x)
  parts <- character(0)
  add <- function(n, text) if (n) parts <<- c(parts, sprintf(text, n_visits(n)))
  if (cumulative) {
    add(length(t_na), "%s of unknown time left out (the totals at the other visits are exact)")
  } else {
    dropped <- if (is.null(merged)) 0L else length(merged$dropped)
    add(length(t_na) - dropped, paste0("%s of unknown time merged with the next visit, ",
                                       "whose count then covers both intervals"))
    add(dropped, "%s of unknown time after its subject's last known visit dropped")
  }
  if (visits$on_totals) {
    add(length(v_na), if (cumulative) "%s with an unknown running total left out"
        else "%s with an unknown count, after which the running totals are unknown")
    add(length(x_na), "%s with unknown covariates left out")
    add(length(later), paste0("%s after an unknown count left out of the fit, since ",
                              "their running totals are unknown"))
  } else {
    if (cumulative) {
      # Merged where a later known total closes the interval; otherwise the
      # interval ends after the subject's last known total and is left out.
      closed <- visits$has_end[match(v_na, visits$row)]
      add(sum(closed), "%s with an unknown running total, whose interval is merged into the next one")
      add(sum(!closed), "%s with an unknown running total after their subject's last known one left out")
    } else {
      add(length(v_na), "%s with an unknown count, whose interval is left out as a gap in follow-up")
    }
    add(length(x_na), "%s with unknown covariates, whose interval is left out as a gap in follow-up")
    add(length(later), paste0(
      "%s with nothing missing whose interval is left out too: merged with that of a ",
      "visit of unknown time or running total, its count or covariates are unknown or differ"))
  }
  affected <- unique(c(rows, later))
  list(rows = rows, later = later, n_subjects = length(unique(id[affected])), parts = parts)
}

n_visits <- function(n) sprintf("%d visit%s", n, if (n == 1L) "" else "s")

missing_message <- function(report) {
  n <- length(report$rows) + length(report$later)
  sprintf("Missing values affect %s of %d subject%s: %s. No count is read as covering an interval it does not cover; see `na.action` in ?voskam.",
          n_visits(n), report$n_subjects, if (report$n_subjects == 1L) "" else "s",
          paste(report$parts, collapse = "; "))
}

# The na.action record of a fit, as lm() keeps it: the rows of the model
# frame with a missing value, named by their row names.
na_record <- function(report, mf, kind) {
  if (is.null(report) || !length(report$rows)) return(NULL)
  rows <- report$rows
  names(rows) <- row_names_at(mf, rows)
  class(rows) <- if (kind == "exclude") "exclude" else "omit"
  rows
}

# The events of a fit on running totals: the total at each subject's last
# visit fitted.
last_totals <- function(visits) {
  last <- if (all(visits$used)) {
    c(which(visits$first)[-1L] - 1L, length(visits$first))
  } else {
    used <- which(visits$used)
    used[!duplicated(visits$subject[used], fromLast = TRUE)]
  }
  sum(visits$total[last])
}

# rowsum() over groups 1..n, with a row of zeros for a group without rows.
rowsum_all <- function(x, group, n) {
  x <- as.matrix(x)
  out <- matrix(0, n, ncol(x))
  if (length(group) && ncol(x)) out[tabulate(group, n) > 0L, ] <- rowsum(x, group, reorder = TRUE)
  out
}
