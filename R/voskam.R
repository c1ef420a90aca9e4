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
#'   \item `method = "frailty"` stays consistent where the visits depend on
#'     the patient: where a subject's frailty, which multiplies their event
#'     rate, also decides how often they are seen and when their follow-up
#'     ends (sicker patients seen more often, or leaving earlier). It needs
#'     covariates fixed per subject, and costs some precision where the
#'     visits do not depend on the patient; [visit_test()] compares it with
#'     the likelihood fit.
#'   \item `variance = "sandwich"` (the default) is robust to overdispersion
#'     and to dependence within a subject, with a small-sample correction;
#'     `"profile"` (likelihood only) is the profile-likelihood sandwich;
#'     `"bootstrap"` resamples subjects and assumes the least; `"none"`
#'     skips the variance.
#' }
#'
#' **What each method assumes about the visits.** `"mle"`, `"pseudo"` and
#' `"mean"` assume that when and how often a subject is seen, and when
#' their follow-up ends, say nothing about their event rate beyond the
#' covariates. `"frailty"` allows all of these to depend on a subject-level
#' frailty that also multiplies the event rate, in any way, but not on the
#' events themselves beyond it. None of them allows visits that are called
#' by the events (a visit at each recurrence; see [bladder_panel]). Where
#' every subject is followed to the same time, the likelihood fit and the
#' frailty method give the same coefficients, and visits in between cannot
#' bias either.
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
#' `method = "frailty"` is the estimator of Huang, Wang & Zhang (2006,
#' Biometrika 93, 763-775). A subject's frailty \eqn{\gamma}{g} (with a
#' mean that does not depend on the covariates) multiplies their mean
#' function, \eqn{\gamma\Lambda(t)\exp(x^\top\beta)}{g Lambda(t)
#' exp(x'beta)}. Given the frailty, the visit times and a subject's total
#' \eqn{m}{m} at the last visit \eqn{T}{T}, the counts between visits are
#' multinomial with shares that depend only on the shape
#' \eqn{F = \Lambda / \Lambda(\tau)}{F = Lambda / Lambda(tau)} of the
#' baseline, whatever the frailty and the visits are: \eqn{F}{F} maximises
#' this conditional likelihood. Then \eqn{m / F(T)}{m / F(T)} has mean
#' \eqn{\exp(\alpha + x^\top\beta)}{exp(alpha + x'beta)}, and the
#' coefficients solve the Poisson score equation of these ratios (with an
#' intercept, which goes into the baseline). Without a restriction the
#' shape has no proper maximum near time 0, so it is piecewise linear between
#' knots (`voskam_control(knots = )`) at quantiles of the ends of intervals
#' with events, and a ratio's denominator is at least one over the number of
#' subjects ([summary()][summary.voskam()] says how many subjects with events
#' left follow-up that early: the coefficients lean heavily on them). Its
#' variance is the sandwich of both sets of estimating
#' functions stacked (the shape's conditional scores and the ratios'
#' Poisson scores of each subject), with the small-sample correction of
#' the section below taken on the leverage of each subject in the rate
#' equation (the shape's parameters, each estimated from the counts of many
#' subjects, are not counted), or the subject bootstrap; use Wald intervals
#' with either
#' ([confint.voskam()] warns on percentile intervals, which undercover here:
#' a subject seen briefly has a large ratio, so the ratios are
#' heavy-tailed). The method works on the running totals of the visits, like
#' `method = "mean"`; a subject's follow-up ends at their last known total.
#' In simulations with 200 and 1000 subjects (`bench/informative.R` in the
#' sources) whose frailty drove their visits and drop-out, the likelihood
#' and pseudo-likelihood fits were biased by 0.20 to 0.36 (for a coefficient
#' of 0.5) and their 95% intervals covered 2% to 76%; the frailty method's
#' bias was at most 0.026 (an eighth of its standard deviation, with 200
#' subjects) and its 95% Wald intervals covered 94% to 95%. Where the visits
#' did not depend on the frailty, all three were unbiased, and the frailty
#' method's variance was 0.93 to 1.24 times the likelihood fit's.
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
#'   (estimating equation for the mean function), `"pseudo"` (maximum
#'   pseudo-likelihood) or `"frailty"` (for visits that depend on the
#'   patient; it takes no `start`).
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
#'   `passes` (the EM algorithm's passes over the data, where it fitted),
#'   `evaluations` (the log-likelihood evaluations of the Newton fit on the
#'   support of the baseline, where it fitted), `converged` (the conditions of a
#'   maximum hold: see the section on convergence in [voskam_control()]), `certificate` (the
#'   figures behind it), `stopped_by` (`"mle"` only: what stopped the
#'   iteration: `"parameters"` when `tol` was met, `"loglik"` when
#'   `loglik_tol` was, `"none"` when neither), `start_method`, `starts`
#'   (where other starts were tried: each start, its log-likelihood,
#'   whether it ended at a certified maximum, and its coefficients),
#'   `n_subjects` (subjects fitted, as [nobs()] gives), `n_visits` (visits
#'   fitted), `na.action` (the rows with missing values, or `NULL`) and the
#'   pieces that the methods use. `n` and `nobs` are deprecated names of
#'   `n_subjects` and `n_visits`, kept for this release.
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
                   method = c("mle", "mean", "pseudo", "frailty"),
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
  if (variance == "profile" && !estimator(method)$has_likelihood) {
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

  # The chain: the model frame, the visit table, the fit of the method with
  # its variance, and the fit object.
  mf <- panel_frame(call, parent.frame(), warn_gaps = !cumulative)
  # `~ .` is kept as the covariates it stands for, as lm() keeps it.
  if ("." %in% all.vars(formula[[length(formula)]])) formula <- stats::formula(attr(mf, "terms"))
  visits <- visit_table(mf, estimator(method), cumulative, na_kind)
  if (!is.null(visits$missing)) warning(missing_message(visits$missing), call. = FALSE)
  start <- check_start(start, rownames(visits$x), visits$n_grid)
  fit <- with_user_call(user_call, {
    fit <- fit_visits(visits, method, if (variance == "bootstrap") "none" else variance, start,
                      control)
    if (variance == "bootstrap") {
      fit$bootstrap <- fit_bootstrap(fit, visits, method, control)
      fit$var <- fit$bootstrap$var
    }
    fit
  })
  new_voskam(fit, visits, mf, method = method, variance = variance, cumulative = cumulative,
             na_kind = na_kind, control = control, call = call, formula = formula,
             model = model)
}

# The fit object: the fit of the method on the user's scale, and what the
# methods on it need of the call and the data.
new_voskam <- function(fit, visits, mf, method, variance, cumulative, na_kind, control, call,
                       formula, model) {
  fit$method <- method
  fit$variance <- variance
  fit$cumulative <- cumulative
  fit$time_unit <- visits$time_unit
  fit$n_subjects <- if (all(visits$used)) visits$n_subjects else
    length(unique(visits$subject[visits$used]))
  fit$n_visits <- sum(visits$used)
  # Deprecated aliases, kept for one release: `nobs` was the visits while
  # nobs() is the subjects.
  fit$n <- fit$n_subjects
  fit$nobs <- fit$n_visits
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
  fit$cache <- new_cache()
  class(fit) <- "voskam"
  fit
}

#' @section The sandwich's small-sample correction:
#' The sandwich variance is corrected for small samples by default. Without
#' the correction it is too small where the subjects are few or the visit
#' times many: the baseline has a parameter per visit time (per time where
#' the likelihood's baseline rises, per block where the pseudo-likelihood's
#' is flat), each estimated from the few visits near its time, so each
#' subject's residuals were fitted partly by that subject and come out
#' smaller than its errors (for `method = "frailty"`, the ratio of a
#' subject's total to the shape at its last visit, fitted by the rate
#' equation). The correction is that of Mancl & DeRouen
#' (2001, Biometrics 57, 126-134) for generalised estimating equations: the
#' residuals of each subject are multiplied by \eqn{(I - H_{ii})^{-1}}{(I -
#' H_ii)^-1}, where \eqn{H_{ii}}{H_ii} is the subject's block of the hat
#' matrix of all the parameters, the coefficients and the baseline's, with
#' Poisson working variances. A visit at a time it shares with few others
#' has a large leverage (about its share of the risk at that time), and
#' its residual is enlarged accordingly. The correction fades as the
#' subjects seen at each time grow in number, and costs little even with
#' thousands of subjects. In simulations with 100 and 200 subjects
#' (`bench/study.R` in the sources) the 95% Wald intervals of every method
#' cover 93% or more with it (94.5% on average at 100 subjects), where the
#' uncorrected sandwich of the estimating equation covers as little as 83%
#' on a sparse grid of visit times.
#'
#' `voskam_control(small_sample = FALSE)` gives the uncorrected sandwich,
#' and so does `vcov(fit, type = "sandwich", control =
#' voskam_control(small_sample = FALSE))` for a fit made with the default.
#' The fit records which it holds in `fit$var_correction`:
#' `"Mancl-DeRouen"`, `"none"` (uncorrected), or `NULL` for a variance other
#' than the sandwich; [summary()][summary.voskam()] says so. Where the
#' visits of one subject alone carry the information on a coefficient (a
#' covariate that only one subject has, say), its leverage is 1 and the
#' correction does not exist: the fit warns, naming the coefficient, and
#' gives no standard errors. The profile variance and the subject bootstrap
#' are not corrected, nor is the joint variance of the coefficients and the
#' baseline behind the delta-method bands of the mean function
#' ([baseline()], [predict.voskam()] with `type = "mean"`).
#' @md
#' @name voskam
NULL
