#' Fit the proportional mean model to panel count data
#'
#' @description
#' Each subject is examined at a few times, and at each visit only the number
#' of events since the previous visit is known. The model says that the
#' expected number of events of a subject by time t is
#' \eqn{\Lambda(t) \exp(x^\top\beta)}{Lambda(t) exp(x'beta)}, with a
#' baseline mean function \eqn{\Lambda}{Lambda} of no assumed form.
#'
#' **Which method, which variance.**
#' \itemize{
#'   \item `method = "mle"` (the default) is the most efficient where the
#'     counts between visits are Poisson given the covariates, and its
#'     coefficients stay consistent when they are not; with the default
#'     sandwich variance its standard errors and tests hold their level
#'     under overdispersion too. It needs counts since the previous visit
#'     (or running totals with `cumulative = TRUE`).
#'   \item `method = "pseudo"` treats the visits of a subject as if they
#'     were independent: less efficient, but simple and fast at any visit
#'     pattern, and a check on the likelihood fit.
#'   \item `method = "mean"` needs visit times shared by many subjects (a
#'     schedule); its baseline is estimated at each time on its own, then
#'     made non-decreasing.
#'   \item `variance = "sandwich"` (the default) is robust to overdispersion
#'     and to dependence within a subject, with a small-sample correction;
#'     `"profile"` (likelihood only) is the profile-likelihood sandwich;
#'     `"bootstrap"` resamples subjects and assumes the least; `"none"`
#'     skips the variance.
#' }
#' All of them assume that when and how often a subject is seen says
#' nothing about their event rate beyond the covariates (see
#' [bladder_panel] for data where that fails).
#'
#' @details
#' The distinct visit times form a common grid, and \eqn{\Lambda}{Lambda} is
#' estimated by its increments over the grid intervals.
#'
#' `method = "mle"` maximises the likelihood in which the number of events
#' in each interval between visits is Poisson. Where every interval between
#' visits is one grid interval (all subjects seen on one schedule, perhaps
#' with drop-out or gaps), the likelihood is that of a Poisson regression
#' with one baseline parameter per grid interval, and its maximum is found
#' directly by Newton-Raphson on the score with the baseline profiled out
#' (`fit$algorithm` is then `"newton"`). Otherwise the baseline at the
#' maximum rises at a few of the visit times only, its increments elsewhere
#' being 0 (as for interval-censored data); the fit takes Newton steps in
#' the coefficients and the baseline at those times jointly, times joining
#' where the likelihood would rise and leaving where their increment falls
#' to 0, as the support reduction algorithm of Groeneboom, Jongbloed &
#' Wellner (2008, Scand. J. Statist.) does (`fit$algorithm` is
#' `"support-newton"`). It works on the intervals between visits, never on
#' each interval's share of every distinct visit time, so that its cost
#' grows with the number of visits, not with their product with the number
#' of distinct times. `voskam_control(algorithm = "em")`
#' uses the EM algorithm instead (`"em"`), accelerated by squared
#' extrapolation unless `control$accelerate` is `FALSE`. Counts that are not
#' whole numbers are fitted all the same, with a warning, as
#' [stats::glm()]'s Poisson family does.
#'
#' `method = "pseudo"` maximises the pseudo-likelihood of Zhang (2002,
#' Biometrika) and Wellner & Zhang (2007, Ann. Statist.): the running total at
#' each visit is taken as Poisson with mean
#' \eqn{\Lambda(t)\exp(x^\top\beta)}{Lambda(t) exp(x'beta)}, as if the visits
#' of a subject were independent, with \eqn{\Lambda}{Lambda} non-decreasing.
#' For given coefficients the baseline is the weighted isotonic regression
#' (pool adjacent violators) of the events over the risk at the visit times;
#' the coefficients are found by Newton steps on the pseudo-likelihood with
#' the baseline profiled out (`fit$algorithm` is `"pava-newton"`). It works
#' for any visit pattern, including times that no two subjects share, and
#' its sandwich variance comes from the subjects' estimating functions; the
#' maximised pseudo-log-likelihood is `fit$pseudo_loglik`. Like
#' `method = "mean"` it models the running total at each visit with that
#' visit's covariates.
#'
#' `method = "mean"` solves the estimating equation of the running totals:
#' the cumulative count at each visit has mean
#' \eqn{\Lambda(t)\exp(x^\top\beta)}{Lambda(t) exp(x'beta)}, with
#' \eqn{\Lambda}{Lambda} at each visit time replaced by its closed-form
#' estimate; it is solved by Newton-Raphson. It makes no Poisson assumption
#' about the counts, so counts that are not whole numbers are accepted
#' without a word. The equation's baseline at each visit time is a ratio of
#' its own, the running totals of the subjects seen there over their summed
#' risk \eqn{W_k = \sum \exp(x^\top\hat\beta)}{W_k = sum exp(x'beta)}, and
#' can fall from one time to the next; the mean function reported (in
#' `fit$baseline`, by [baseline()], [predict.voskam()], `fitted()` and
#' `plot()`, and in each bootstrap resample) is the isotonic
#' (non-decreasing) regression of these ratios weighted by \eqn{W_k}{W_k},
#' whose level on each block of times it pools solves the equation summed
#' over the block. The coefficients, and their sandwich, stay those of the
#' equation at each time. With covariates that change between the visits
#' of a subject it models the running total at each visit with that visit's
#' covariates, as if they had held since time 0; that is not the model of
#' the likelihood fit, in which each interval has its own covariates, and the
#' fit warns.
#'
#' The sandwich variance stays valid when the counts are more variable than
#' Poisson counts would be; so does the profile variance, a sandwich made of
#' the subjects' profile-likelihood scores (forward differences with the
#' baseline re-estimated) and the observed information of the profile
#' likelihood. The subject bootstrap (`variance = "bootstrap"`) assumes
#' least of all.
#'
#' Covariates may change between visits: the covariates of a row apply to
#' the interval that ends at that visit. The model has no intercept, which
#' the baseline absorbs. Inside the fit every covariate is centred, and
#' divided by its standard deviation where that is far from 1 (the model is
#' unchanged by both), so that neither a shift nor the units of a covariate
#' decide whether the fit succeeds; the coefficients, variances and baseline
#' reported are those of the covariates as given.
#'
#' @section Convergence:
#' A fit is called converged (`fit$converged`) only where the conditions of
#' a maximum hold at the point it returns; how each algorithm stops, what
#' `fit$certificate` holds and when other starts are tried (`fit$starts`)
#' is said in [voskam_control()].
#'
#' A fit that has no answer says so instead of printing one. Where the
#' likelihood (or pseudo-likelihood) keeps rising as coefficients grow
#' without bound (a level of a factor without events, or any covariate value
#' or combination whose visits have none), the fit stops and names the
#' terms, however many iterations it is given. Where the likelihood is as
#' high over a range of a coefficient, the fit stops naming it too: a
#' covariate that does not vary among the subjects seen at each visit time
#' (a function of the visit time, say) is absorbed by the baseline, and
#' with few subjects and no visit time in common the baseline can fit the
#' visits equally well for a range of coefficients. A variance that is
#' singular, as a sandwich resting on fewer subjects than coefficients is,
#' gives no standard errors, with a warning.
#'
#' @section Missing values:
#' A visit with a missing value is never simply dropped, since then the next
#' visit's count would be read as covering two intervals. With the default
#' `na.action = na.omit` (and with `na.exclude`):
#' * a visit whose count is unknown: its interval contributes nothing (a gap
#'   in follow-up), and the next interval still starts at that visit;
#' * a visit whose covariates are unknown: its interval is a gap in the same
#'   way; covariates are never carried over from another visit;
#' * a visit whose time is unknown cannot be placed: its count and the next
#'   visit's count (in the order of the rows of its subject) together cover
#'   the interval from the visit before to that next visit, and are fitted
#'   as one count if the two visits have the same covariates (otherwise the
#'   merged interval is a gap). After a subject's last known visit it is
#'   dropped;
#' * with running totals (`cumulative = TRUE`), a visit whose time is
#'   unknown is left out, and one whose total is unknown merges its interval
#'   into the next one, each part keeping its own covariates: both exact;
#' * with `method = "mean"` or `"pseudo"`, which work on the running
#'   totals, the totals after an unknown count are unknown, so the later
#'   visits of that subject are left out of the fit;
#' * an unknown `id` is an error.
#'
#' The fit warns once, saying how many visits of how many subjects were
#' affected and how each kind was treated, and `fit$na.action` records the
#' rows with a missing value as [stats::lm()] does: with `na.exclude`,
#' [predict()], [fitted()] and [residuals()] give `NA` for them. `na.fail`
#' stops at the first missing value; `na.pass` is refused, since the fit
#' cannot use a missing value.
#'
#' @section The subject bootstrap:
#' With `variance = "bootstrap"` the fit is repeated on `B =
#' control$bootstrap` resamples of whole subjects, drawn with replacement
#' (a subject drawn twice counts as two), each started from the estimates on
#' the data; the variance is that of the resampled coefficients. Resampling
#' subjects keeps whatever dependence there is between the visits of a
#' subject, so it assumes neither Poisson counts nor a form of
#' overdispersion. It runs on `control$cores` cores (one unless asked); the resamples are drawn
#' before any refit, so one [set.seed()] gives the same result on any number
#' of cores. A resample whose fit fails (a covariate constant in it, say) or
#' does not converge is counted, left out, and reported in a warning. The
#' fit keeps the resampled coefficients as `fit$bootstrap$coefficients` (a
#' row per resample, `NA` for those left out, with `fit$bootstrap$status`)
#' and the resampled baselines, which [confint.voskam()] and the confidence
#' bands of [baseline()] and [predict.voskam()] use.
#'
#' @section Starting values:
#' By default the likelihood fit of `method = "mle"` starts from the
#' `method = "pseudo"` fit to the visits whose running totals are known: its
#' coefficients, and its baseline (non-decreasing) at the grid times. Should
#' that fit fail, the `method = "mean"` fit takes its place, its mean
#' function made monotone by a regression weighted by the number of visits
#' at each time; should that fail too, the fit starts from zero coefficients
#' and a baseline that spreads the overall event rate evenly over time. The
#' Newton fit keeps the flat stretches of that baseline flat, adding a small
#' increment only where an interval with events would otherwise have a mean
#' of 0; EM, which can never move an increment of 0, gets a small positive
#' increment wherever the start is flat. The start that was used is
#' recorded in the fit as `start_method`: `"pseudo"`, `"mean"`, `"naive"`
#' or `"user"` (`"zero"` or `"user"` for `method = "mean"` and `"pseudo"`
#' and for a likelihood solved by Newton-Raphson on one schedule, which
#' start from zero coefficients and need no baseline start).
#'
#' Give your own start with `start`: either the coefficients alone, or a
#' list with elements `beta` (the coefficients) and `lambda` (the baseline
#' increments, one non-negative value per distinct visit time in increasing
#' order, as in `fit$lambda`; with EM an increment given as 0 stays 0); a part left
#' out is taken from the naive start. So
#' `start = list(beta = coef(old), lambda = old$lambda)` restarts from an
#' earlier fit `old` to the same visits, and `start = numeric(p)` with `p`
#' coefficients gives the naive start. With `method = "mean"` and `"pseudo"` only the
#' coefficients are used, and they start at 0 by default.
#'
#' @md
#' @param formula A formula `Panel(time, count) ~ covariates`; see [Panel()].
#'   `Panel(time, count) ~ 1` fits the baseline alone.
#' @param data A data frame with one row per visit; a row at time 0 with
#'   count 0 may mark the start of follow-up (see [Panel()]).
#' @param id Subject identifier, evaluated in `data` (or the name of a column
#'   of `data`, as a string): visits with the same value belong to one
#'   subject. Required.
#' @param subset As for [stats::lm()]; a row for which it is `NA` is left
#'   out. Leaving out a visit before a kept visit of a subject (between two
#'   kept visits, or before the first) makes the count of the next one cover
#'   the intervals of both, and a warning says so; to leave out a visit whose count is in doubt, set its count to `NA`
#'   instead (see the section on missing values).
#' @param na.action What to do with visits that have missing values:
#'   `na.omit` (the default, from `getOption("na.action")`) or `na.exclude`
#'   treat them as the section on missing values says; `na.fail` stops.
#' @param method `"mle"` (maximum likelihood, the default), `"mean"`
#'   (estimating equation for the mean function) or `"pseudo"` (maximum
#'   pseudo-likelihood).
#' @param variance How the variance of the coefficients is estimated:
#'   `"sandwich"` (with a small-sample correction: see the section on it),
#'   `"profile"` (the profile-likelihood sandwich, only for
#'   `"mle"`), `"bootstrap"` (the subject bootstrap: see the section on
#'   it) or `"none"`.
#' @param cumulative `FALSE` when the count of each visit is the number of
#'   events since the previous visit; `TRUE` when it is the running total of
#'   events since time 0, which then must not decrease within a subject.
#' @param start `NULL` for the default start, or starting coefficients (one
#'   per column of the model matrix, in order or by name), or a list with
#'   `beta` and/or `lambda`; see the section on starting values.
#' @param control Settings from [voskam_control()].
#' @param model Whether to keep the model frame in the result (as [lm()]
#'   does), so that `model.frame(fit)` gives the data fitted even after the
#'   data change or are out of sight; `FALSE` saves its memory, and
#'   `model.frame()` then reads the data again from the call.
#' @param weights Not supported: every subject counts once. Giving it is an
#'   error rather than an argument silently ignored.
#' @return An object of class `"voskam"`: a list with `coefficients`, `var`
#'   (their variance matrix), `baseline` (a data frame of the grid times and
#'   the estimated baseline mean there, at all covariates 0; [baseline()]
#'   gives it at a stated reference), `loglik` (`"mle"` only),
#'   `lambda` (the baseline increments over the grid), `iterations`,
#'   `passes` (EM passes, `"mle"` only), `converged` (the conditions of a
#'   maximum hold: see the section on convergence in [voskam_control()]), `certificate` (the
#'   figures behind it), `stopped_by` (`"mle"` only: what stopped the
#'   iteration: `"parameters"` when `tol` was met, `"loglik"` when
#'   `loglik_tol` was, `"none"` when neither), `start_method`, `starts`
#'   (where other starts were tried: each start, its log-likelihood,
#'   whether it ended at a certified maximum, and its coefficients), `n`
#'   (subjects), `nobs` (visits fitted), `na.action` (the rows with missing
#'   values, or `NULL`) and the pieces that the methods use.
#' @seealso [voskam_control()], [summary.voskam()], [predict.voskam()],
#'   [baseline()].
#' @examples
#' # Epileptic seizures counted at four fortnightly visits.
#' head(epilepsy_panel)
#' fit <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'               data = epilepsy_panel, id = id)
#' summary(fit)
#'
#' # The pseudo-likelihood and the estimating equation; and running totals,
#' # which give the same fit as the counts they add up.
#' fit_pseudo <- update(fit, method = "pseudo")
#' fit_mean <- update(fit, method = "mean")
#' cbind(mle = coef(fit), pseudo = coef(fit_pseudo), mean = coef(fit_mean))
#' totals <- epilepsy_panel
#' totals$total <- ave(totals$count, totals$id, FUN = cumsum)
#' coef(voskam(Panel(time, total) ~ treatment + log(base) + log(age),
#'             data = totals, id = id, cumulative = TRUE))
#'
#' # Visits with a missing count: see ?bladder_panel, whose fit says how it
#' # treats them.
#'
#' # Restart from an earlier fit.
#' again <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'                 data = epilepsy_panel, id = id,
#'                 start = list(beta = coef(fit), lambda = fit$lambda))
#' again$iterations
#' @export
voskam <- function(formula, data, id, subset, na.action,
                   method = c("mle", "mean", "pseudo"),
                   variance = c("sandwich", "profile", "bootstrap", "none"),
                   cumulative = FALSE, start = NULL, control = voskam_control(),
                   model = TRUE, weights) {
  user_call <- sys.call()
  if (!missing(weights)) {
    stop("Weights are not supported: every subject counts once.", call. = FALSE)
  }
  call <- match.call()
  method <- match.arg(method)
  variance <- match.arg(variance)
  if (method != "mle" && variance == "profile") {
    stop("`variance = \"profile\"` needs a likelihood; use it with `method = \"mle\"`.",
         call. = FALSE)
  }
  check_flag(cumulative, "cumulative")
  check_flag(model, "model")
  control <- check_control(control)
  if (missing(formula) || !inherits(formula, "formula")) {
    stop("`formula` must be a formula such as Panel(time, count) ~ x.", call. = FALSE)
  }
  refuse_strata(formula)
  if (missing(id)) {
    stop("`id` is required: it tells which visits belong to one subject.", call. = FALSE)
  }
  na_kind <- na_action_kind(if (missing(na.action)) NULL else na.action)

  # The chain: frame, visit table, fit, variance, object.
  mf <- panel_frame(call, parent.frame(), warn_gaps = !cumulative)
  # `~ .` is kept as the covariates it stands for, as lm() keeps it.
  if ("." %in% all.vars(formula[[length(formula)]])) formula <- stats::formula(attr(mf, "terms"))
  visits <- visit_table(mf, method, cumulative, na_kind)
  if (!is.null(visits$missing)) warning(missing_message(visits$missing), call. = FALSE)
  start <- check_start(start, rownames(visits$x), visits$n_grid)
  fit <- tryCatch(
    fit_visits(visits, method, if (variance == "bootstrap") "none" else variance, start,
               control),
    voskam_native_error = function(e) {
      e$call <- user_call
      stop(e)
    })
  if (variance == "bootstrap") {
    fit$bootstrap <- fit_bootstrap(fit, visits, method, control)
    fit$var <- fit$bootstrap$var
  }

  fit$method <- method
  fit$variance <- variance
  fit$cumulative <- cumulative
  fit$time_unit <- visits$time_unit
  fit$n <- if (all(visits$used)) visits$n_subjects else
    length(unique(visits$subject[visits$used]))
  fit$nobs <- sum(visits$used)
  fit$visits <- visits
  fit$na.action <- na_record(visits$missing, mf, na_kind)
  fit$control <- control
  fit$call <- call
  fit$formula <- formula
  fit$terms <- attr(mf, "terms")
  fit$xlevels <- visits$xlevels
  fit$contrasts <- visits$contrasts
  fit$assign <- visits$assign
  if (model) fit$model <- mf
  class(fit) <- "voskam"
  fit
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

lower_first <- function(text) paste0(tolower(substr(text, 1L, 1L)), substring(text, 2L))

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("`%s` must be TRUE or FALSE.", name), call. = FALSE)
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

# Fits one method on the visit table and reports on the user's scale.
fit_visits <- function(visits, method, variance, start, control) {
  if (method == "mle") check_whole_counts(visits)
  if (on_totals(method)) check_fixed_covariates(visits, method)
  if (method == "mean") check_shared_times(visits, nobody = TRUE)
  check_empty_levels(visits)
  run <- function(start) {
    switch(method, mle = fit_mle(visits, start, control), mean = fit_mean(visits, start, control),
           pseudo = fit_pseudo(visits, start, control))
  }
  fit <- tryCatch(
    run(start),
    voskam_native_error = function(e) {
      # A start far from the answer can overflow where the default start
      # does not: then the start, not the covariates, is the cause.
      if (!is.null(start) &&
          !is.null(tryCatch(suppressWarnings(run(NULL)), error = function(e) NULL))) {
        e$message <- sprintf(paste0(
          "The fit from `start` failed (%s); without `start` it does not: give a start nearer ",
          "the estimates, or none."), lower_first(sub("\\.$", "", sub(";.*", "", e$message))))
        stop(e)
      }
      # A singular fit is most often a coefficient the baseline absorbs:
      # say which, if so; otherwise the routine's own message stands.
      if (method == "mean") check_shared_times(visits)
      info <- information_at_zero(visits, method)
      check_identified(info$Omega, visits, info$weight)
      stop(e)
    })
  fit <- check_answer(fit, visits, method, control)
  fit$unknown_from <- undetermined_from(visits)
  # The variance's warnings wait until the fit stands: a fit without a
  # finite maximum stops with its reason, not after a warning about what
  # follows from it.
  deferred <- list()
  var <- withCallingHandlers(panel_variance(fit, visits, variance, control),
                             warning = function(w) {
                               deferred[[length(deferred) + 1L]] <<- w
                               invokeRestart("muffleWarning")
                             })
  attr(var, "Omega") <- NULL
  fit$var_correction <- variance_correction(variance, control)
  for (w in deferred) warning(w)
  for (w in fit$warnings) warning(w, call. = FALSE)
  if (!fit$converged) warning(convergence_warning(fit, method, control), call. = FALSE)
  if (method == "mean") check_shared_times(visits, few = TRUE)
  # Kept so that another variance of this fit starts from the very same point.
  fit$internal <- list(beta = fit$coefficients, lambda = fit$lambda, mean = fit$baseline_mean)
  user <- to_user(visits, fit$coefficients, fit$lambda)
  names <- rownames(visits$x)
  fit$coefficients <- stats::setNames(user$beta, names)
  fit$lambda <- user$lambda
  fit$baseline <- data.frame(time = visits$grid,
                             mean = fit$baseline_mean * exp(-sum(visits$centre * user$beta)))
  fit$baseline$mean[visits$grid >= fit$unknown_from] <- NA_real_
  fit$baseline_mean <- NULL
  fit$var <- to_user_variance(var, visits$scale)
  dimnames(fit$var) <- list(names, names)
  fit$n_events <- if (method == "mle") sum(visits$panel_count) else {
    # The running total at each subject's last visit fitted.
    last <- if (all(visits$used)) {
      c(which(visits$first)[-1L] - 1L, length(visits$first))
    } else {
      used <- which(visits$used)
      used[!duplicated(visits$subject[used], fromLast = TRUE)]
    }
    sum(visits$total[last])
  }
  fit[c("Omega", "S", "cells", "segments", "drift", "warnings", "tied_directions", "ratio")] <- NULL
  fit
}

# The likelihood sees the baseline only through its rise over each interval
# between visits fitted: over a stretch of the grid that no such interval
# covers (every count there unknown, or left out by `subset`), the rise is
# not determined, and neither is the mean function from its end on. The
# time from which it is unknown (Inf where it is known throughout), with a
# warning; the coefficients do not depend on it.
undetermined_from <- function(visits) {
  if (on_totals(visits$method)) return(Inf)
  used <- visits$used
  b <- if (all(used)) visits$prev_pos else visits$prev_pos[used]
  e <- if (all(used)) visits$pos else visits$pos[used]
  K <- visits$n_grid
  # Grid interval k runs from grid time k - 1 (time 0 for k = 1) to k.
  cover <- cumsum(tabulate(b + 1L, K + 1L) - tabulate(e + 1L, K + 1L))[seq_len(K)]
  open <- which(cover == 0L)
  if (!length(open)) return(Inf)
  k <- open[1L]
  from <- if (k == 1L) 0 else visits$grid[k - 1L]
  warning(sprintf(paste0(
    "No interval between visits fitted covers the time from %s to %s (every count there is ",
    "unknown, or left out): the baseline mean function is not determined from time %s on, ",
    "and is NA there. The coefficients do not depend on it."),
    format(from), format(visits$grid[k]), format(visits$grid[k])), call. = FALSE)
  visits$grid[k]
}

# A native routine's failure, with its condition kept as the parent; voskam()
# re-raises it with the user's call.
call_native <- function(routine, ...) {
  tryCatch(.Call(routine, ...), error = function(e) {
    stop(structure(class = c("voskam_native_error", "error", "condition"),
                   list(message = conditionMessage(e), call = NULL, parent = e)))
  })
}

#' Settings of a voskam fit
#'
#' The settings that [voskam()] takes as `control`: how far the fit
#' iterates and when it stops, the algorithm of the likelihood fit, the
#' subject bootstrap (number of resamples, cores) and the progress shown.
#' The defaults suit almost every analysis; the section on convergence
#' says what a converged fit has shown.
#'
#' @md
#' @param max_iter Largest number of iterations of the EM algorithm or the
#'   Newton-Raphson iteration.
#' @param tol Convergence tolerance on the relative change of the
#'   coefficients (and, for EM, of the baseline increments). The default,
#'   1e-6, gives coefficients that agree with a far stricter fit to many
#'   digits more than their standard errors carry; EM steps shrink slowly
#'   near the maximum, so each factor of ten costs extra iterations.
#'   Whatever stops an iteration, the fit is called converged only where
#'   the conditions of a maximum hold at its end (see the section on
#'   convergence below).
#' @param loglik_tol The EM algorithm also stops when ten iterations raise
#'   the log-likelihood by less than `loglik_tol` times (|log-likelihood| +
#'   0.1), as [stats::glm()] does with the deviance. Where the data leave some
#'   baseline increments barely determined (many grid times, few visits at
#'   each), EM keeps nudging those increments long after the log-likelihood
#'   and the coefficients have settled, and `tol` alone would take thousands
#'   of iterations. `0` stops on `tol` only. The Newton fit on irregular
#'   visit times needs both: no step and no new support time may promise a
#'   rise of more than `loglik_tol / 100` times (|log-likelihood| + 0.1).
#' @param algorithm How the likelihood of `method = "mle"` is maximised
#'   where the visit times are not one common schedule: `"newton"` (Newton
#'   steps on the times where the baseline rises; see [voskam()]) or `"em"`
#'   (the EM algorithm).
#' @param accelerate Whether the EM algorithm uses squared extrapolation.
#' @param h Step of the forward differences of the profile log-likelihood
#'   (`variance = "profile"`); `NULL` takes one over the square root of the
#'   number of subjects. It is a step in the coefficient of each covariate
#'   as the fit sees it: centred, and divided by its standard deviation
#'   where that is below 0.01 or above 100.
#' @param profile_max_iter,profile_tol Iteration limit and tolerance of each
#'   re-estimation of the baseline behind the profile log-likelihood.
#' @param bootstrap Number of resamples of the subject bootstrap
#'   (`variance = "bootstrap"`, `vcov(fit, type = "bootstrap")`,
#'   `confint(fit, method = "bootstrap")`), at least 2; a few hundred for
#'   standard errors, a thousand or more for percentile intervals.
#' @param small_sample Whether the sandwich variance gets its small-sample
#'   correction (Mancl & DeRouen 2001; see [voskam()]): `FALSE` gives the
#'   uncorrected sandwich.
#' @param cores Number of cores the bootstrap runs on (forked workers of
#'   package parallel; 1 on Windows). `NULL` takes `getOption("mc.cores")`,
#'   or else 1. More cores than the machine has run on those it has, with a
#'   warning. The result does not depend on it.
#' @details In an interactive session a fit that runs for more than a couple
#'   of seconds shows its progress (EM iterations and log-likelihood, or
#'   bootstrap resamples) through package cli; `options(voskam.progress =
#'   FALSE)` turns that off, and `TRUE` turns it on outside interactive use.
#'   A long EM fit is run in rounds of about half a second, so that an
#'   interrupt (Ctrl-C) ends it promptly.
#' @section Convergence:
#' The Newton fit on visits at other times than one schedule stops when
#' neither a step nor a new time where the baseline rises can raise the
#' log-likelihood by more than `loglik_tol / 100` times its size and the
#' coefficients have settled to `tol`; EM stops on `tol` or `loglik_tol`,
#' as their entries above say. No iteration goes past `max_iter`.
#'
#' A fit is called converged (`fit$converged`) only where the conditions of
#' a maximum hold at the point it returns, whatever the algorithm: no
#' baseline increment held at 0 would raise the likelihood, a Newton step
#' would raise it by no more than about 1e-6 (in log-likelihood units, which
#' do not depend on the units of the covariates), and the information in the
#' coefficients, with the baseline profiled out, is positive definite. For
#' `method = "mean"`, which has no objective, the Newton step left must be
#' below a thousandth of a standard error. `fit$certificate` holds the
#' figures, and a fit that does not meet them warns, saying which condition
#' failed. An EM fit that stops short of the maximum (EM creeps near it and
#' never moves an increment it has brought to 0) goes on by Newton steps on
#' the support of the baseline (`fit$newton_steps` of them).
#'
#' The pseudo-likelihood, and the likelihood on a common schedule, are
#' concave in the coefficients; the likelihood on visits at other times is
#' not, and with few subjects, or counts far more variable than Poisson
#' counts, it can have more than one maximum. Where it may (fewer than 50
#' subjects; Pearson's dispersion above 10 with at most 500 subjects; a
#' fit that stalled), the fit is repeated from other starts (zero, the
#' estimating equation's estimates, and each coefficient moved by 1 and 3
#' standard deviations of its covariate either way, each followed for at
#' most 200 Newton steps) and the highest certified maximum is kept.
#' `fit$starts` lists the starts and where each ended; a warning says so
#' where they ended at different maxima.
#'
#' @return A list of the settings.
#' @examples
#' voskam_control(tol = 1e-10)
#' @export
voskam_control <- function(max_iter = 1000, tol = 1e-6, loglik_tol = 1e-8,
                           accelerate = TRUE, h = NULL, profile_max_iter = 5000,
                           profile_tol = 1e-8, bootstrap = 200, cores = NULL,
                           algorithm = c("newton", "em"), small_sample = TRUE) {
  check_control(list(max_iter = max_iter, tol = tol, loglik_tol = loglik_tol,
                     accelerate = accelerate, algorithm = match.arg(algorithm),
                     h = h, profile_max_iter = profile_max_iter,
                     profile_tol = profile_tol, bootstrap = bootstrap, cores = cores,
                     small_sample = small_sample))
}

check_control <- function(control) {
  if (!is.list(control)) {
    stop("`control` must be a list, as made by voskam_control().", call. = FALSE)
  }
  # The settings and their defaults live in one place: voskam_control().
  defaults <- lapply(formals(voskam_control), eval)
  defaults$algorithm <- defaults$algorithm[1L]
  known <- names(defaults)
  if (length(control) && (is.null(names(control)) || any(names(control) == ""))) {
    stop("Every setting in `control` must be named, as voskam_control() names them.",
         call. = FALSE)
  }
  unknown <- setdiff(names(control), known)
  if (length(unknown)) {
    stop(sprintf("Unknown setting in `control`: %s.", paste(unknown, collapse = ", ")),
         call. = FALSE)
  }
  for (name in setdiff(known, names(control))) control[name] <- list(defaults[[name]])
  whole <- function(v, name) {
    # The native side counts in unsigned 32-bit integers.
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 0 || v != round(v) ||
        v > .Machine$integer.max) {
      stop(sprintf("`%s` must be a single whole number, 0 or more.", name), call. = FALSE)
    }
  }
  positive <- function(v, name) {
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0) {
      stop(sprintf("`%s` must be a single positive number.", name), call. = FALSE)
    }
  }
  whole(control$max_iter, "max_iter")
  whole(control$profile_max_iter, "profile_max_iter")
  positive(control$tol, "tol")
  positive(control$profile_tol, "profile_tol")
  if (!is.numeric(control$loglik_tol) || length(control$loglik_tol) != 1L ||
      !is.finite(control$loglik_tol) || control$loglik_tol < 0) {
    stop("`loglik_tol` must be a single number, 0 or more.", call. = FALSE)
  }
  if (!is.null(control$h)) positive(control$h, "h")
  whole(control$bootstrap, "bootstrap")
  if (control$bootstrap < 2) {
    stop("`bootstrap` must be at least 2 resamples, to estimate a variance.", call. = FALSE)
  }
  if (!is.null(control$cores)) {
    whole(control$cores, "cores")
    if (control$cores < 1) stop("`cores` must be at least 1.", call. = FALSE)
  }
  if (!is.character(control$algorithm) || length(control$algorithm) != 1L ||
      !control$algorithm %in% c("newton", "em")) {
    stop("`algorithm` must be \"newton\" or \"em\".", call. = FALSE)
  }
  if (!is.logical(control$accelerate) || length(control$accelerate) != 1L ||
      is.na(control$accelerate)) {
    stop("`accelerate` must be TRUE or FALSE.", call. = FALSE)
  }
  check_flag(control$small_sample, "small_sample")
  control[known]
}

# Progress is shown in interactive sessions, unless the option
# voskam.progress says otherwise (the bootstrap's refits never show theirs).
show_progress <- function() isTRUE(getOption("voskam.progress", interactive()))

# EM runs in rounds so that the fit can also stop on the log-likelihood,
# compared every `loglik_every` iterations, and so that an interrupt and
# the progress display are never far off: where an iteration is slow the
# rounds are shortened to about `round_seconds`. Each round resumes exactly
# where the previous one ended (the native fit keeps nothing between
# iterations), so the path is the one a single call would take; only the
# stopping point differs.
loglik_every <- 10L
round_seconds <- 0.5

# The likelihood fit on the internal (standardised) scale. Whatever the
# algorithm, the point it ends at is certified (see certificate.R) before it
# is called converged; an EM fit that stops short of a maximum hands over to
# the Newton fit on the support. Where the likelihood may have several
# maxima, other starts are tried (`search`, see search_starts()).
fit_mle <- function(visits, start, control, search = TRUE) {
  sg <- likelihood_segments(visits)
  if (sg$single && all(sg$e - sg$b == 1L)) {
    return(fit_mle_direct(visits, user_beta(visits, start), control))
  }
  if (control$algorithm == "em") {
    init <- mle_start(visits, start, control)
    fit <- tryCatch(fit_em(likelihood_cells(visits), init$beta, init$lambda, control),
                    voskam_native_error = function(e) e)
    if (!inherits(fit, "error")) return(finish_mle(settle_em(fit, visits, control, sg),
                                                   init, visits, control, sg, search))
    # EM fails where its coefficient step overflows or its information is
    # singular, as it is on the way to a maximum at infinity: the Newton
    # fit from the same start either finds the maximum or says why there is
    # none.
    init <- support_start(visits, start, control, sg)
    fit <- fit_segments(visits, init$beta, init$lambda, control, sg)
    fit$warnings <- paste0(
      "The EM algorithm failed: its coefficient step overflowed or its information was ",
      "singular", if (!is.null(start)) ", as from a start far from the maximum",
      ". The Newton fit on the support of the baseline took its place, from the same start.")
  } else {
    init <- support_start(visits, start, control, sg)
    fit <- fit_segments(visits, init$beta, init$lambda, control, sg)
  }
  finish_mle(fit, init, visits, control, sg, search)
}

finish_mle <- function(fit, init, visits, control, sg, search) {
  fit$start_method <- init$method
  fit$converged <- fit$certificate$holds
  if (search && needs_search(fit, sg)) fit <- search_starts(fit, visits, control, sg)
  fit
}

user_beta <- function(visits, start) {
  list(beta = if (!is.null(start$beta)) to_internal(visits, start$beta)$beta)
}

# When every interval between visits is one grid interval (a common visit
# schedule, gaps or not), each panel is one cell and the likelihood is that
# of a Poisson GLM with one baseline parameter per grid interval. Profiling
# the baseline out (each increment is its interval's count over its risk
# total) leaves the score that the estimating-equation routine solves, with
# the counts themselves as weights: Newton-Raphson then reaches the maximum
# in a few passes, where EM creeps. Its matrices at the solution are those
# of the likelihood sandwich.
fit_mle_direct <- function(visits, start, control) {
  cells <- likelihood_cells(visits)
  beta <- if (is.null(start$beta)) numeric(nrow(cells$X)) else start$beta
  # One cell per panel: in panel order, the cells' counts are the panels'.
  count <- if (is.unsorted(cells$cell_panel, strictly = TRUE)) {
    cells$panel_count[cells$cell_panel + 1L]
  } else {
    cells$panel_count
  }
  res <- native_mean_fit(cells, count, beta, control$max_iter, control$tol)
  lambda <- as.vector(res$mu)
  # The log-likelihood at the solution: the EM routine with no iteration.
  at <- native_em_fit(cells, as.vector(res$beta), lambda, 0, control$tol, FALSE)
  # The profile likelihood is concave here (a Poisson GLM's, in the
  # coefficients and the logarithms of the increments), so a certified
  # point is its maximum.
  certificate <- equation_certificate(res$scores, -res$Omega * cells$n_subjects, visits,
                                      sum(count), control, objective = at$loglik)
  list(coefficients = as.vector(res$beta), lambda = lambda, baseline_mean = cumsum(lambda),
       cells = cells, loglik = at$loglik, iterations = as.integer(res$iterations),
       passes = 0L, converged = certificate$holds, algorithm = "newton",
       stopped_by = if (res$converged) "parameters" else "none", criterion = res$criterion,
       start_method = if (is.null(start$beta)) "zero" else "user",
       certificate = certificate, Omega = res$Omega, S = res$S)
}

# The EM fit of the likelihood, from a given start. In an interactive
# session a fit that runs for more than a couple of seconds shows its
# iteration and log-likelihood.
fit_em <- function(cells, beta_start, lambda_start, control, seconds = round_seconds) {
  by_loglik <- control$loglik_tol > 0
  res <- list(beta = beta_start, lambda = lambda_start)
  iterations <- 0L
  passes <- 0L
  stopped_by <- "none"
  round <- loglik_every
  checked <- NULL
  bar <- if (show_progress()) {
    cli::cli_progress_bar(format = "EM iteration {iterations}, log-likelihood {loglik}",
                          total = NA, clear = TRUE, .envir = environment())
  }
  loglik <- NA_real_
  repeat {
    size <- min(round, control$max_iter - iterations,
                loglik_every - iterations %% loglik_every)
    started <- proc.time()[[3L]]
    res <- native_em_fit(cells, as.vector(res$beta), as.vector(res$lambda), size, control$tol,
                         control$accelerate)
    took <- proc.time()[[3L]] - started
    iterations <- iterations + res$iterations
    passes <- passes + res$passes
    loglik <- format(res$loglik, digits = 10L)
    if (res$converged) {
      stopped_by <- "parameters"
      break
    }
    if (by_loglik && iterations %% loglik_every == 0L) {
      if (!is.null(checked) && is.finite(checked) && is.finite(res$loglik) &&
          abs(res$loglik - checked) < control$loglik_tol * (abs(res$loglik) + 0.1)) {
        stopped_by <- "loglik"
        break
      }
      checked <- res$loglik
    }
    if (iterations >= control$max_iter) break
    per_iteration <- took / max(res$iterations, 1L)
    round <- max(1L, min(loglik_every, floor(seconds / per_iteration)))
    if (!is.null(bar)) cli::cli_progress_update(set = iterations, id = bar)
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  lambda <- as.vector(res$lambda)
  list(coefficients = as.vector(res$beta), lambda = lambda,
       baseline_mean = cumsum(lambda), cells = cells,
       loglik = res$loglik, iterations = as.integer(iterations),
       passes = as.integer(passes), converged = stopped_by != "none", algorithm = "em",
       stopped_by = stopped_by, criterion = res$criterion)
}

# The estimating-equation fit on the internal scale, from zero coefficients
# or the user's. On running totals the "increment" of each grid interval is
# the mean function at its end time. The equation's own Lambda at each time
# (`ratio`, which its sandwich rests on) is kept beside the mean function
# reported (see monotone_mean()).
fit_mean <- function(visits, start, control) {
  beta <- if (is.null(start$beta)) numeric(nrow(visits$x)) else
    to_internal(visits, start$beta)$beta
  cells <- mean_cells(visits)
  res <- native_mean_fit(cells, cells$cell_count, beta, control$max_iter, control$tol)
  mu <- as.vector(res$mu)
  level <- monotone_mean(cells, as.vector(res$beta), mu)
  certificate <- equation_certificate(res$scores, -res$Omega * cells$n_subjects, visits,
                                      sum(cells$cell_count), control)
  list(coefficients = as.vector(res$beta), lambda = diff(c(0, level)),
       baseline_mean = level, ratio = mu, loglik = NA_real_,
       iterations = as.integer(res$iterations),
       converged = certificate$holds, algorithm = "newton", criterion = res$criterion,
       start_method = if (is.null(start$beta)) "zero" else "user",
       certificate = certificate, Omega = res$Omega, S = res$S)
}

# The estimating equation's Lambda at grid time k is a ratio of its own,
# Y_k / W_k (the running totals seen at t_k over their risk W_k =
# sum exp(z'beta)), and can fall from one time to the next where few are
# seen, which no mean function does. The mean function reported is its
# weighted isotonic projection with weights W_k: on each block of times
# pooled, the level sum Y / sum W that solves the equation of Lambda summed
# over the block. The coefficients stay the equation's: solving for them
# again with the blocks' Lambda would be the pseudo-likelihood's score
# (method = "pseudo"), not this method, and their sandwich rests on the
# per-time equation. Where the true mean rises between the times of a
# schedule the ratios are monotone with probability tending to 1, so the
# projection changes nothing in large samples; where they are monotone
# already it gives them back as they are.
monotone_mean <- function(cells, beta, ratio) {
  weight <- equation_weights(cells, beta)
  # monotone_fit() pools on ratio * weight, which is Y_k up to rounding.
  cummax(monotone_fit(ratio, weight))
}

# W_k = sum exp(z'beta) over the visits at each grid time.
equation_weights <- function(cells, beta) {
  r <- if (nrow(cells$X)) exp(drop(crossprod(cells$X, beta))) else rep.int(1, ncol(cells$X))
  drop(rowsum_all(r, cells$cell_grid + 1L, cells$n_grid))
}

# The native routines on a set of cells (see expand.R), each through
# call_native().
native_mean_fit <- function(cells, count, beta, max_iter, tol) {
  call_native(`_voskam_mean_fit_cpp`, cells$X, cells$cell_subject, cells$cell_grid, count,
              cells$n_subjects, cells$n_grid, beta, max_iter, tol)
}

native_em_fit <- function(cells, beta, lambda, max_iter, tol, accelerate) {
  call_native(`_voskam_em_fit_cpp`, cells$X, cells$cell_subject, cells$cell_grid,
              cells$cell_panel, cells$panel_count, cells$panel_subject, cells$n_subjects,
              cells$n_grid, beta, lambda, max_iter, tol, accelerate)
}

native_pseudo_profile <- function(cells, count, beta) {
  call_native(`_voskam_pseudo_profile_cpp`, cells$X, cells$cell_grid, count, cells$n_grid,
              beta)
}

native_pseudo_fit <- function(cells, count, beta, max_iter, tol, state) {
  call_native(`_voskam_pseudo_fit_cpp`, cells$X, cells$cell_subject, cells$cell_grid, count,
              cells$n_subjects, cells$n_grid, beta, max_iter, tol, state$iterations,
              state$converged, state$criterion, state$trail, state$spread)
}

native_segment_point <- function(sg, beta, support, level) {
  call_native(`_voskam_segment_point_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count, sg$n_grid,
              beta, support, level)
}

native_segment_certificate <- function(sg, pt, loglik_tol) {
  call_native(`_voskam_segment_certificate_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count,
              sg$n_grid, pt$beta, pt$support, pt$level, loglik_tol)
}

native_support_newton <- function(sg, pt, free, watch, max_iter, tol, loglik_tol,
                                  certificate_loglik_tol, round_seconds, state) {
  call_native(`_voskam_support_newton_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count,
              sg$n_grid, pt$beta, pt$support, pt$level, free, watch, max_iter, tol, loglik_tol,
              certificate_loglik_tol, round_seconds, state$counts, state$trail, state$spread)
}

native_support_pieces <- function(sg, beta, support, level) {
  call_native(`_voskam_support_pieces_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count, sg$n_grid,
              beta, support, level, sg$panel_subject - 1L)
}

native_segment_derivatives <- function(sg, pt, observed) {
  call_native(`_voskam_segment_derivatives_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count,
              sg$n_grid, pt$beta, pt$support, pt$level, observed)
}

native_fitted_support <- function(sg, beta, lambda) {
  call_native(`_voskam_fitted_support_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count, sg$n_grid,
              beta, lambda)
}

native_segment_covariance <- function(sg, beta, lambda) {
  call_native(`_voskam_segment_covariance_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count,
              sg$n_grid, beta, lambda, sg$panel_subject - 1L, sg$n_subjects)
}

native_profile_scores <- function(sg, beta, support, level, h, control) {
  call_native(`_voskam_profile_scores_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count, sg$n_grid,
              beta, support, level, h, control$profile_max_iter, control$tol,
              control$profile_tol, control$loglik_tol, sg$panel_subject - 1L, sg$n_subjects)
}

native_score_products <- function(sg, pt) {
  call_native(`_voskam_score_products_cpp`, sg$zt, sg$b, sg$e, sg$panel0, sg$count, sg$n_grid,
              pt$beta, pt$support, pt$level, sg$panel_subject - 1L, sg$n_subjects)
}

native_grouped_pieces <- function(Xt, subject, group, y, mu, n_groups) {
  call_native(`_voskam_grouped_pieces_cpp`, Xt, subject, group, y, mu, n_groups)
}

native_leverage_sandwich <- function(Dt, K_Dt, K_e, Q, floor, subject, n_subjects) {
  call_native(`_voskam_leverage_sandwich_cpp`, Dt, K_Dt, K_e, Q, floor, subject, n_subjects)
}

native_isotonic_blocks <- function(total, weight) {
  call_native(`_voskam_isotonic_blocks_cpp`, total, weight)
}

native_covariance <- function(cells, beta, lambda) {
  call_native(`_voskam_covariance_cpp`, cells$X, cells$cell_subject, cells$cell_grid,
              cells$cell_panel, cells$panel_count, cells$panel_subject, cells$n_subjects,
              cells$n_grid, beta, lambda)
}
