# The model frame of a voskam() call, and the checks of the call that it
# needs: the `na.action`, strata, and visits that `subset` leaves out.

# The model frame of a voskam() call with every row kept: which rows cannot
# be used, and what that means for the others, is the visit table's to say.
panel_frame <- function(call, env, warn_gaps = FALSE) {
  mf <- call[c(1L, match(c("formula", "data", "id", "subset"), names(call), 0L))]
  data <- if (is.null(mf$data)) NULL else eval(mf$data, env)
  # `id = "patient"`, or a variable that holds that string, names a column
  # of `data`.
  if (is.data.frame(data) && nrow(data) != 1L) {
    id <- tryCatch(eval(mf$id, data, env), error = function(e) NULL)
    if (is.character(id) && length(id) == 1L) {
      if (!id %in% names(data)) {
        stop(sprintf("`id` is the string \"%s\", which names no column of `data`.", id),
             call. = FALSE)
      }
      mf$id <- as.name(id)
    }
  }
  # `~ .` stands for the covariates: every column but the time, the count
  # and the subject's.
  if (is.data.frame(data) && is.name(mf$id) && as.character(mf$id) %in% names(data)) {
    f <- eval(mf$formula, env)
    if (inherits(f, "formula") && "." %in% all.vars(f[[length(f)]])) {
      others <- data[setdiff(names(data), as.character(mf$id))]
      mf$formula <- stats::formula(stats::terms(f, data = others))
    }
  }
  # A subset that is NA for a row leaves the row out, as lm() ends up doing,
  # instead of making a row of NAs.
  if (!is.null(mf$subset)) {
    keep <- eval(mf$subset, if (is.null(data)) env else data, env)
    if (is.logical(keep)) {
      keep[is.na(keep)] <- FALSE
      mf$subset <- keep
    }
    if (warn_gaps) warn_dropped_between(mf, data, env, keep)
  }
  mf$drop.unused.levels <- TRUE
  mf$na.action <- quote(stats::na.pass)
  mf[[1L]] <- quote(stats::model.frame)
  eval(mf, env)
}

# A visit that `subset` leaves out before a kept visit of its subject
# (between two, or before the first kept one) makes the next kept count
# cover its interval too, which that count was not counted over: said in
# a warning. Where the subjects or times cannot
# be read here, the model frame reports why.
warn_dropped_between <- function(mf, data, env, keep) {
  where <- if (is.null(data)) env else data
  got <- tryCatch(list(id = eval(mf$id, where, env),
                       y = eval(eval(mf$formula, env)[[2L]], where, env)),
                  error = function(e) NULL)
  if (is.null(got) || !inherits(got$y, "Panel")) return(invisible())
  id <- got$id
  time <- unclass(got$y)[, 1L]
  n <- length(time)
  if (length(id) != n || is.null(keep)) return(invisible())
  if (is.numeric(keep)) {
    idx <- keep[!is.na(keep)]
    keep <- if (all(idx <= 0)) !seq_len(n) %in% -idx else seq_len(n) %in% idx
  }
  if (!is.logical(keep) || length(keep) != n) return(invisible())
  o <- order(id, time, na.last = NA)
  if (!length(o)) return(invisible())
  k <- keep[o]
  first <- !duplicated(id[o])
  group <- cumsum(first)
  before <- cumsum(k) - k
  base <- before[first][group]
  total <- (before + k)[c(which(first)[-1L] - 1L, length(o))][group] - base
  # A left-out visit with a kept one after it: before the subject's first
  # kept visit as much as between two (a row at time 0 only marks the start).
  between <- !k & time[o] > 0 & total - (before - base) > 0
  if (any(between)) {
    rows <- sort(o[between])
    shown <- first_names(if (is.data.frame(data)) rownames(data)[rows] else rows)
    warning(sprintf(paste0(
      "`subset` leaves out %d visit%s before kept visits of the same subject (row%s %s): ",
      "the next kept visit's count is then taken to cover its interval too. To leave a ",
      "gap in follow-up instead, set the count of such a visit to NA."),
      length(rows), if (length(rows) == 1L) "" else "s", if (length(rows) == 1L) "" else "s",
      shown), call. = FALSE)
  }
  invisible()
}

# A stratified baseline, as coxph's strata() asks for, is another model
# than this one: said, rather than fitted as a covariate.
refuse_strata <- function(formula) {
  find <- function(e) {
    if (!is.call(e)) return(NULL)
    fn <- e[[1L]]
    if (identical(fn, quote(strata)) ||
        (is.call(fn) && identical(fn[[1L]], quote(`::`)) && identical(fn[[3L]], quote(strata)))) {
      return(e)
    }
    for (a in as.list(e)[-1L]) if (!is.null(hit <- find(a))) return(hit)
    NULL
  }
  hit <- find(formula[[length(formula)]])
  if (!is.null(hit)) {
    stop(sprintf(paste0("Strata are not supported: `%s` asks for a baseline for each stratum. ",
                        "Fit each stratum on its own (with `subset`), or give the stratum as ",
                        "a covariate."), paste(deparse(hit), collapse = " ")), call. = FALSE)
  }
}

# Which of the four standard na.action functions the user asked for.
na_action_kind <- function(na.action) {
  if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.character(na.action) && length(na.action) == 1L) {
    na.action <- tryCatch(match.fun(na.action), error = function(e) NULL)
  }
  kinds <- list(omit = stats::na.omit, exclude = stats::na.exclude,
                fail = stats::na.fail, pass = stats::na.pass)
  for (kind in names(kinds)) if (identical(na.action, kinds[[kind]])) return(kind)
  stop("`na.action` must be na.omit, na.exclude, na.fail or na.pass; ",
       "see the section on missing values in ?voskam.", call. = FALSE)
}
