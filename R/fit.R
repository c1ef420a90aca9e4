#' Fit the proportional mean model to panel count data
#'
#' Each subject is examined at a few times, and at each visit only the number
#' of events since the previous visit is known. The model says that the
#' expected number of events of a subject by time t is
#' \eqn{\Lambda(t) \exp(x^\top\beta)}{Lambda(t) exp(x'beta)}, with a
#' baseline mean function \eqn{\Lambda}{Lambda} of no assumed form.
#'
#' The distinct visit times form a common grid, and \eqn{\Lambda}{Lambda} is
#' estimated by its increments over the grid intervals.
#'
#' `method = "mle"` maximises the likelihood in which the number of events
#' in each interval between visits is Poisson; the EM algorithm is
#' accelerated by squared extrapolation unless `control$accelerate` is
#' `FALSE`.
#'
#' `method = "mean"` solves the estimating equation of the running totals:
#' the cumulative count at each visit has mean
#' \eqn{\Lambda(t)\exp(x^\top\beta)}{Lambda(t) exp(x'beta)}, with
#' \eqn{\Lambda}{Lambda} at each visit time replaced by its closed-form
#' estimate; it is solved by Newton-Raphson. It makes no Poisson assumption
#' about the counts. Its baseline is estimated at each visit time separately
#' and need not be monotone.
#'
#' The sandwich variance stays valid when the counts are more variable than
#' Poisson counts would be; the profile variance, the inverse of the summed
#' outer products of the subjects' profile-likelihood scores, relies on the
#' Poisson model and is too small under such overdispersion.
#'
#' Covariates may change between visits: the covariates of a row apply to
#' the interval that ends at that visit. The model has no intercept, which
#' the baseline absorbs.
#'
#' @section Starting values:
#' By default the EM algorithm of `method = "mle"` starts from the
#' `method = "mean"` fit: its coefficients, and a baseline made from its
#' mean function by a monotone regression, weighted by the number of visits
#' at each time (so it never decreases), with a small positive increment
#' instead of 0 wherever that is flat (an increment of 0 would stay 0 in
#' every EM pass). Should that fit fail, the EM algorithm starts from zero
#' coefficients and a baseline that spreads the overall event rate evenly
#' over time. The start that was used is recorded in the fit as
#' `start_method`: `"mean"`, `"naive"` or `"user"` (`"zero"` or `"user"`
#' for `method = "mean"`).
#'
#' Give your own start with `start`: either the coefficients alone, or a
#' list with elements `beta` (the coefficients) and `lambda` (the baseline
#' increments, one non-negative value per distinct visit time in increasing
#' order, as in `fit$lambda`; an increment given as 0 stays 0); a part left
#' out is taken from the naive start. So
#' `start = list(beta = coef(old), lambda = old$lambda)` restarts from an
#' earlier fit `old` to the same visits, and `start = numeric(p)` with `p`
#' coefficients gives the naive start. With `method = "mean"` only the
#' coefficients are used, and they start at 0 by default.
#'
#' @md
#' @param formula A formula `Panel(time, count) ~ covariates`; see [Panel()].
#'   `Panel(time, count) ~ 1` fits the baseline alone.
#' @param data A data frame with one row per visit.
#' @param id Subject identifier, evaluated in `data`: visits with the same
#'   value belong to one subject. Required.
#' @param subset,na.action As for [stats::lm()].
#' @param method `"mle"` (maximum likelihood, the default) or `"mean"`
#'   (estimating equation for the mean function).
#' @param variance How the variance of the coefficients is estimated:
#'   `"sandwich"`, `"profile"` (per-subject profile-likelihood scores, only
#'   for `"mle"`) or `"none"`.
#' @param cumulative `FALSE` when the count of each visit is the number of
#'   events since the previous visit; `TRUE` when it is the running total of
#'   events since time 0, which then must not decrease within a subject.
#' @param start `NULL` for the default start, or starting coefficients (one
#'   per column of the model matrix, in order or by name), or a list with
#'   `beta` and/or `lambda`; see the section on starting values.
#' @param control Settings from [voskam_control()].
#' @param model Whether to keep the model frame in the result.
#' @return An object of class `"voskam"`: a list with `coefficients`, `var`
#'   (their variance matrix), `baseline` (a data frame of the grid times and
#'   the estimated baseline mean there), `loglik` (`"mle"` only),
#'   `lambda` (the baseline increments over the grid), `iterations`,
#'   `passes` (EM passes, `"mle"` only), `converged`, `stopped_by` (`"mle"`
#'   only: `"parameters"` when `tol` was met, `"loglik"` when `loglik_tol`
#'   was, `"none"` when neither), `start_method`, `n`
#'   (subjects), `nobs` (visits) and the pieces that the methods use.
#' @seealso [voskam_control()], [summary.voskam()], [predict.voskam()],
#'   [baseline()].
#' @examples
#' # Bladder tumour recurrences: new tumours counted at each visit.
#' head(bladder_panel)
#' fit <- voskam(Panel(time, count) ~ treatment + number + size,
#'               data = bladder_panel, id = id)
#' summary(fit)
#' fit$start_method
#'
#' # The estimating equation, and the same data as running totals.
#' fit_mean <- voskam(Panel(time, count) ~ treatment + number + size,
#'                    data = bladder_panel, id = id, method = "mean")
#' cbind(mle = coef(fit), mean = coef(fit_mean))
#' totals <- bladder_panel
#' totals$total <- ave(totals$count, totals$id, FUN = cumsum)
#' coef(voskam(Panel(time, total) ~ treatment + number + size, data = totals,
#'             id = id, cumulative = TRUE))
#'
#' # Restart from an earlier fit.
#' again <- voskam(Panel(time, count) ~ treatment + number + size,
#'                 data = bladder_panel, id = id,
#'                 start = list(beta = coef(fit), lambda = fit$lambda))
#' again$iterations
#' @export
voskam <- function(formula, data, id, subset, na.action,
                   method = c("mle", "mean"),
                   variance = c("sandwich", "profile", "none"),
                   cumulative = FALSE, start = NULL, control = voskam_control(),
                   model = FALSE) {
  call <- match.call()
  method <- match.arg(method)
  variance <- match.arg(variance)
  if (method == "mean" && variance == "profile") {
    stop("`variance = \"profile\"` needs a likelihood; use it with `method = \"mle\"`.",
         call. = FALSE)
  }
  if (!is.logical(cumulative) || length(cumulative) != 1L || is.na(cumulative)) {
    stop("`cumulative` must be TRUE or FALSE.", call. = FALSE)
  }
  control <- check_control(control)
  if (missing(formula) || !inherits(formula, "formula")) {
    stop("`formula` must be a formula such as Panel(time, count) ~ x.", call. = FALSE)
  }
  if (missing(id)) {
    stop("`id` is required: it tells which visits belong to one subject.", call. = FALSE)
  }

  mf <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "id", "subset", "na.action"), names(mf), 0L)
  mf <- mf[c(1L, keep)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())

  design <- panel_design(mf, cumulative)
  # The estimating equation works on the visits themselves: only the
  # likelihood needs the cells.
  panel <- expand_panel(design$id, design$time, design$count, design$x,
                        cells = method == "mle")
  start <- check_start(start, colnames(design$x), panel$n_grid)

  fit <- if (method == "mle") {
    init <- mle_start(panel, start, control)
    res <- fit_mle(panel, init$beta, init$lambda, control)
    res$start_method <- init$method
    res
  } else {
    beta <- if (is.null(start$beta)) numeric(ncol(panel$visit_x)) else start$beta
    res <- fit_mean(panel, beta, control)
    res$start_method <- if (is.null(start$beta)) "zero" else "user"
    res
  }
  names(fit$coefficients) <- colnames(design$x)
  if (!fit$converged) {
    warning(sprintf(
      "The %s did not converge in %d iterations (last relative change %.3g); increase `max_iter` in voskam_control().",
      if (method == "mle") "EM algorithm" else "Newton-Raphson iteration",
      fit$iterations, fit$criterion), call. = FALSE)
  }

  fit$var <- panel_variance(fit, panel, variance, control)
  dimnames(fit$var) <- list(colnames(design$x), colnames(design$x))
  fit$variance <- variance
  fit$method <- method
  fit$n <- panel$n_subjects
  fit$nobs <- length(design$time)
  fit$n_events <- sum(design$count)
  fit$panel <- drop_cells(panel)
  fit$control <- control
  fit$call <- call
  fit$formula <- formula
  fit$terms <- design$terms
  fit$xlevels <- stats::.getXlevels(design$terms, mf)
  fit$contrasts <- attr(design$x, "contrasts")
  if (model) fit$model <- mf
  class(fit) <- "voskam"
  fit
}

#' Settings of a voskam fit
#'
#' @md
#' @param max_iter Largest number of iterations of the EM algorithm or the
#'   Newton-Raphson iteration.
#' @param tol Convergence tolerance on the relative change of the
#'   parameters. The default, 1e-6, gives coefficients that agree with a far
#'   stricter fit to many digits more than their standard errors carry; EM
#'   steps shrink slowly near the maximum, so each factor of ten costs extra
#'   iterations.
#' @param loglik_tol The EM algorithm also stops when ten iterations raise
#'   the log-likelihood by less than `loglik_tol` times (|log-likelihood| +
#'   0.1), as [stats::glm()] does with the deviance. Where the data leave some
#'   baseline increments barely determined (many grid times, few visits at
#'   each), EM keeps nudging those increments long after the log-likelihood
#'   and the coefficients have settled, and `tol` alone would take thousands
#'   of iterations. `0` stops on `tol` only.
#' @param accelerate Whether the EM algorithm uses squared extrapolation.
#' @param h Step of the forward differences of the profile log-likelihood
#'   (`variance = "profile"`); `NULL` takes one over the square root of the
#'   number of subjects.
#' @param profile_max_iter,profile_tol Iteration limit and tolerance of each
#'   re-estimation of the baseline behind the profile log-likelihood.
#' @return A list of the settings.
#' @examples
#' voskam_control(tol = 1e-10)
#' @export
voskam_control <- function(max_iter = 1000, tol = 1e-6, loglik_tol = 1e-8,
                           accelerate = TRUE, h = NULL, profile_max_iter = 5000,
                           profile_tol = 1e-8) {
  check_control(list(max_iter = max_iter, tol = tol, loglik_tol = loglik_tol,
                     accelerate = accelerate,
                     h = h, profile_max_iter = profile_max_iter,
                     profile_tol = profile_tol))
}

check_control <- function(control) {
  if (!is.list(control)) {
    stop("`control` must be a list, as made by voskam_control().", call. = FALSE)
  }
  # The settings and their defaults live in one place: voskam_control().
  defaults <- lapply(formals(voskam_control), eval)
  known <- names(defaults)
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
  if (!is.logical(control$accelerate) || length(control$accelerate) != 1L ||
      is.na(control$accelerate)) {
    stop("`accelerate` must be TRUE or FALSE.", call. = FALSE)
  }
  control[known]
}

# Response, subject and model matrix of a model frame, checked. With
# `cumulative` the counts are running totals, turned here into counts since
# the previous visit.
panel_design <- function(mf, cumulative = FALSE) {
  terms <- attr(mf, "terms")
  y <- stats::model.response(mf)
  if (!inherits(y, "Panel")) {
    stop("The left-hand side of the formula must be Panel(time, count).", call. = FALSE)
  }
  id <- mf[["(id)"]]
  if (NROW(id) != NROW(y) || !is.null(dim(id))) {
    stop("`id` must be a vector with one value per visit.", call. = FALSE)
  }
  if (!is.null(attr(terms, "offset"))) {
    stop("Offsets are not supported in the formula.", call. = FALSE)
  }
  # The baseline plays the part of the intercept: code factors as if there
  # were one (so `- 1` changes nothing), then drop its column.
  attr(terms, "intercept") <- 1L
  x <- stats::model.matrix(terms, mf)
  x <- x[, colnames(x) != "(Intercept)", drop = FALSE]
  storage.mode(x) <- "double"
  time <- unname(y[, "time"])
  count <- unname(y[, "count"])
  # Totals pass the same checks as counts (a subject with events has a
  # positive total), so the checks can come before the differencing.
  check_visits(id, time, count)
  if (cumulative) count <- difference_totals(id, time, count)
  if (any(!is.finite(x))) {
    stop("Covariates must be finite.", call. = FALSE)
  }
  if (ncol(x) > 0L) {
    rank <- qr(cbind(1, x))$rank
    if (rank < ncol(x) + 1L) {
      stop("The covariates are collinear, or one is constant: ",
           "drop the redundant terms from the formula.", call. = FALSE)
    }
  }
  list(id = id, time = time, count = count, x = x, terms = terms)
}

# Running totals at each visit -> counts since the previous visit, in the
# original row order.
difference_totals <- function(id, time, total) {
  subject <- match(id, unique(id))
  ord <- order(subject, time)
  s <- subject[ord]
  first <- c(TRUE, s[-1L] != s[-length(s)])
  step <- diff(c(0, total[ord]))
  step[first] <- total[ord][first]
  if (any(step < 0)) {
    k <- which(step < 0)[1L]
    stop(sprintf(paste0(
      "With `cumulative = TRUE` the counts are running totals and cannot decrease ",
      "within a subject, but subject %s goes from %s to %s at time %s."),
      format(id[ord][k]), format(total[ord][k - 1L]), format(total[ord][k]),
      format(time[ord][k])), call. = FALSE)
  }
  count <- numeric(length(total))
  count[ord] <- step
  count
}

# Checks a user's start. `start` is NULL, a coefficient vector, or a list
# with `beta` (coefficients) and/or `lambda` (baseline increments, one per
# grid interval). Gives list(beta, lambda), each NULL when not given.
check_start <- function(start, names, n_grid) {
  if (is.null(start)) return(list(beta = NULL, lambda = NULL))
  if (is.list(start)) {
    unknown <- setdiff(names(start), c("beta", "lambda"))
    if (is.null(names(start)) || any(names(start) == "") || length(unknown)) {
      stop("A list `start` may hold only `beta` (coefficients) and `lambda` ",
           "(baseline increments), by name.", call. = FALSE)
    }
    beta <- start$beta
    lambda <- start$lambda
  } else {
    beta <- start
    lambda <- NULL
  }
  if (!is.null(beta)) beta <- check_start_beta(beta, names)
  if (!is.null(lambda)) {
    if (!is.numeric(lambda) || length(lambda) != n_grid || any(!is.finite(lambda)) ||
        any(lambda < 0) || !any(lambda > 0)) {
      stop(sprintf(paste0(
        "`start$lambda` must hold %d finite, non-negative baseline increments, not all 0, ",
        "one per distinct visit time."), n_grid), call. = FALSE)
    }
    lambda <- as.double(unname(lambda))
  }
  list(beta = beta, lambda = lambda)
}

check_start_beta <- function(start, names) {
  p <- length(names)
  if (!is.numeric(start) || length(start) != p || any(!is.finite(start))) {
    stop(sprintf("`start` must hold %d finite coefficient%s, one per column of the model matrix.",
                 p, if (p == 1L) "" else "s"), call. = FALSE)
  }
  if (!is.null(names(start))) {
    if (!setequal(names(start), names)) {
      stop("The names of `start` do not match the coefficients: ",
           paste(names, collapse = ", "), ".", call. = FALSE)
    }
    start <- start[names]
  }
  as.double(unname(start))
}

# Where the EM algorithm starts. A user's values come first; what they leave
# out is zero coefficients and the flat baseline of lambda_start(). Without a
# user start, the estimating-equation fit gives both: it is one cheap Newton
# solve and usually lands near the likelihood maximum. If it fails, the flat
# start is used without fuss, since the EM algorithm converges from there too.
mle_start <- function(panel, start, control, mean_fit = fit_mean) {
  p <- ncol(panel$visit_x)
  if (!is.null(start$beta) || !is.null(start$lambda)) {
    return(list(
      beta = if (is.null(start$beta)) numeric(p) else start$beta,
      lambda = if (is.null(start$lambda)) lambda_start(panel) else start$lambda,
      method = "user"))
  }
  res <- tryCatch(mean_fit(panel, numeric(p), control), error = function(e) NULL)
  lambda <- if (!is.null(res) && isTRUE(res$converged) &&
                all(is.finite(res$coefficients))) {
    visits <- tabulate(match(panel$visit_time, panel$grid), panel$n_grid)
    baseline_increments(res$baseline$mean, visits)
  }
  if (is.null(lambda)) {
    return(list(beta = numeric(p), lambda = lambda_start(panel), method = "naive"))
  }
  list(beta = res$coefficients, lambda = lambda, method = "mean")
}

# EM starting increments from the estimating-equation baseline `mu`: the
# mean function at each grid time, estimated at each time on its own, so it
# need not be monotone. Its weighted monotone regression (weights: visits at
# each time) makes it a mean function and, in trials on the bladder data and
# on simulated cohorts, starts EM closer than the running maximum does, which
# overshoots wherever one noisy time is high. The flat stretches would be zero
# increments, which EM can never move, so they get a tenth of the average
# positive increment: small enough not to distort the start, large enough for
# EM to grow them where the data want it. NULL when nothing usable is left.
baseline_increments <- function(mu, weight) {
  if (length(mu) == 0L || any(!is.finite(mu))) return(NULL)
  lambda <- diff(c(0, pmax(monotone_fit(mu, weight), 0)))
  positive <- lambda > 0
  if (!any(positive)) return(NULL)
  lambda[!positive] <- 0.1 * mean(lambda[positive])
  lambda
}

# Weighted least-squares non-decreasing fit to `y` by pooling adjacent
# violators; `weight` positive.
monotone_fit <- function(y, weight) {
  n <- length(y)
  value <- numeric(n)
  total <- numeric(n)
  size <- integer(n)
  k <- 0L
  for (i in seq_len(n)) {
    k <- k + 1L
    value[k] <- y[i]
    total[k] <- weight[i]
    size[k] <- 1L
    while (k > 1L && value[k - 1L] > value[k]) {
      w <- total[k - 1L] + total[k]
      value[k - 1L] <- (total[k - 1L] * value[k - 1L] + total[k] * value[k]) / w
      total[k - 1L] <- w
      size[k - 1L] <- size[k - 1L] + size[k]
      k <- k - 1L
    }
  }
  rep.int(value[seq_len(k)], size[seq_len(k)])
}

# The naive start of the baseline increments: the overall event rate spread
# over the grid, positive everywhere.
lambda_start <- function(panel) {
  follow_up <- tapply(panel$visit_time, panel$visit_subject, max)
  rate <- sum(panel$panel_count) / sum(follow_up)
  rate * diff(c(0, panel$grid))
}

# EM runs in rounds of `loglik_every` iterations so that the fit can also
# stop on the log-likelihood. Each round resumes exactly where the previous
# one ended (the native fit keeps nothing between iterations), so the path
# is the one a single call would take; only the stopping point differs.
loglik_every <- 10L

fit_mle <- function(panel, beta_start, lambda_start, control) {
  em <- function(beta, lambda, max_iter) {
    .Call(`_voskam_em_fit_cpp`, panel$X, panel$cell_subject, panel$cell_grid,
          panel$cell_panel, panel$panel_count, panel$panel_subject,
          panel$n_subjects, panel$n_grid, beta, lambda, max_iter, control$tol,
          control$accelerate)
  }
  by_loglik <- control$loglik_tol > 0
  res <- em(beta_start, lambda_start,
            if (by_loglik) min(loglik_every, control$max_iter) else control$max_iter)
  iterations <- res$iterations
  passes <- res$passes
  stopped_by <- if (res$converged) "parameters" else "none"
  while (by_loglik && !res$converged && iterations < control$max_iter) {
    before <- res$loglik
    res <- em(as.vector(res$beta), as.vector(res$lambda),
              min(loglik_every, control$max_iter - iterations))
    iterations <- iterations + res$iterations
    passes <- passes + res$passes
    if (res$converged) {
      stopped_by <- "parameters"
    } else if (is.finite(before) && is.finite(res$loglik) &&
               abs(res$loglik - before) < control$loglik_tol * (abs(res$loglik) + 0.1)) {
      stopped_by <- "loglik"
    }
    if (stopped_by != "none") break
  }
  lambda <- as.vector(res$lambda)
  list(coefficients = as.vector(res$beta), lambda = lambda,
       baseline = data.frame(time = panel$grid, mean = cumsum(lambda)),
       loglik = res$loglik, iterations = as.integer(iterations),
       passes = as.integer(passes), converged = stopped_by != "none",
       stopped_by = stopped_by, criterion = res$criterion)
}

fit_mean <- function(panel, beta_start, control) {
  cells <- cumulative_cells(panel)
  res <- .Call(`_voskam_mean_fit_cpp`, cells$X, cells$cell_subject, cells$cell_grid,
               cells$cell_count, panel$n_subjects, panel$n_grid, beta_start,
               control$max_iter, control$tol)
  # On running totals the "increment" of each grid interval is the mean
  # function at its end time.
  mu <- as.vector(res$mu)
  list(coefficients = as.vector(res$beta), lambda = diff(c(0, mu)),
       baseline = data.frame(time = panel$grid, mean = mu),
       loglik = NA_real_, iterations = as.integer(res$iterations),
       converged = res$converged, criterion = res$criterion,
       Omega = res$Omega, S = res$S, scores = res$scores)
}
