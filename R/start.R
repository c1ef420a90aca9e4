# Starting values of the fits, and the search of other starts.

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

# Where the likelihood fit starts, on the internal scale. A user's values
# come first; what they leave out is zero coefficients and the flat baseline
# of lambda_start(). Without a user start, the pseudo-likelihood fit gives
# both: a few cheap Newton steps, it works for any visit pattern and lands
# nearer the likelihood maximum than the estimating equation's fit or the
# flat start do. Should it fail, the estimating-equation fit, and then the
# flat start, are used without fuss, since the likelihood fit converges
# from there too.
mle_start <- function(visits, start, control, pseudo_fit = start_pseudo_fit,
                      mean_fit = start_mean_fit, fill = TRUE) {
  p <- nrow(visits$x)
  if (!is.null(start$beta) || !is.null(start$lambda)) {
    beta <- if (is.null(start$beta)) numeric(p) else start$beta
    internal <- to_internal(visits, beta, start$lambda)
    return(list(
      beta = internal$beta,
      lambda = if (is.null(start$lambda)) lambda_start(visits) else internal$lambda,
      method = "user"))
  }
  for (method in c("pseudo", "mean")) {
    fit <- if (method == "pseudo") pseudo_fit else mean_fit
    res <- tryCatch(suppressWarnings(fit(visits, control)), error = function(e) NULL)
    # A fit whose rates run more than e^30 apart is on its way to a maximum
    # at infinity, not a start: its baseline, in particular, spans more
    # than double precision can add up.
    usable <- !is.null(res) && isTRUE(res$converged) && all(is.finite(res$beta)) &&
      (p == 0L || diff(range(crossprod(visits$z, res$beta))) <= 30)
    lambda <- if (usable) baseline_increments(res$means, res$weight, fill)
    if (!is.null(lambda)) return(list(beta = res$beta, lambda = lambda, method = method))
  }
  list(beta = numeric(p), lambda = lambda_start(visits), method = "naive")
}

# The visits of a likelihood fit whose running totals are known, as the
# methods on running totals see them, on a grid of their own times.
totals_of <- function(visits) {
  total <- running_totals(visits)
  used <- known_totals(visits, total)
  v <- visits
  v$z <- standardised_x(visits, used)
  v$total <- total
  v$used <- used
  v$method <- "pseudo"
  v$on_totals <- TRUE
  place_on_grid(v)
}

# The pseudo-likelihood fit on those visits: its coefficients, and its
# baseline, a step function, at the likelihood's grid times.
start_pseudo_fit <- function(visits, control) {
  v <- totals_of(visits)
  fit <- fit_pseudo(v, list(), control)
  means <- stats::approx(c(0, v$grid), c(0, fit$baseline_mean), xout = visits$grid,
                         method = "constant", f = 0, rule = 2, ties = "ordered")$y
  list(beta = as.vector(fit$coefficients), means = means, converged = fit$converged,
       weight = rep.int(1, length(means)))
}

# The estimating equation on the visits of a likelihood fit whose running
# totals are known, on the likelihood's grid. Gives the coefficients, the
# mean function at each grid time and the number of visits there.
start_mean_fit <- function(visits, control) {
  total <- running_totals(visits)
  used <- known_totals(visits, total)
  visits$total <- total
  cells <- mean_cells(visits, used)
  res <- native_mean_fit(cells, cells$cell_count, numeric(nrow(cells$X)), control$max_iter,
                         control$tol)
  list(beta = as.vector(res$beta), means = as.vector(res$mu), converged = res$converged,
       weight = tabulate(cells$cell_grid + 1L, cells$n_grid))
}

# EM starting increments from the estimating-equation baseline `means`: the
# mean function at each grid time, estimated at each time on its own, so it
# need not be monotone. Its weighted monotone regression (weights: visits at
# each time) makes it a mean function and, in trials on the bladder data and
# on simulated cohorts, starts EM closer than the running maximum does, which
# overshoots wherever one noisy time is high. Grid times without a visit of
# known total take the value before them. The flat stretches would be zero
# increments, which EM can never move, so they get a tenth of the average
# positive increment: small enough not to distort the start, large enough for
# EM to grow them where the data want it. NULL when nothing usable is left.
baseline_increments <- function(means, weight, fill = TRUE) {
  seen <- weight > 0
  if (length(means) == 0L || !any(seen) || any(!is.finite(means[seen]))) return(NULL)
  fitted <- numeric(length(means))
  fitted[seen] <- pmax(monotone_fit(means[seen], weight[seen]), 0)
  fitted <- cummax(fitted)
  lambda <- diff(c(0, fitted))
  positive <- lambda > 0
  if (!any(positive)) return(NULL)
  if (fill) lambda[!positive] <- 0.1 * mean(lambda[positive])
  lambda
}

# The naive start of the baseline increments: the overall event rate spread
# over the grid, positive everywhere.
lambda_start <- function(visits) {
  used <- visits$used
  # Visits are sorted by subject and time: the last used one ends follow-up.
  last <- !duplicated(visits$subject[used], fromLast = TRUE)
  rate <- sum(visits$panel_count) / sum(visits$time[used][last])
  rate * diff(c(0, visits$grid))
}

# Where the likelihood fit on the support (see segments.R) starts: as
# mle_start() says, but the flat stretches of the baseline stay flat, since
# that fit adds support points where the data want them. Each interval with
# events needs a positive increment somewhere inside, or its mean is 0: the
# fewest grid intervals that meet every such interval without one (the
# greedy stabbing of intervals by their right ends) get a tenth of the
# average increment. Without a baseline from a start fit or the user, the
# overall event rate is spread over those intervals alone.
support_start <- function(visits, start, control, sg, ...) {
  init <- mle_start(visits, start, control, fill = FALSE, ...)
  lambda <- init$lambda
  if (init$method == "naive" || (init$method == "user" && is.null(start$lambda))) {
    lambda <- numeric(sg$n_grid)
  }
  has_events <- sg$positive
  # Where every interval with events starts and ends (a panel of several
  # segments spans from its first start to its last end).
  from <- if (sg$single) sg$b else as.vector(tapply(sg$b, sg$panel, min))
  to <- if (sg$single) sg$e else as.vector(tapply(sg$e, sg$panel, max))
  level <- c(0, cumsum(lambda))
  bare <- which(has_events & level[to + 1L] - level[from + 1L] <= 0)
  if (length(bare)) {
    points <- stabbing_points(from[bare], to[bare])
    if (any(lambda > 0)) {
      lambda[points] <- 0.1 * mean(lambda[lambda > 0])
    } else {
      rate <- lambda_start(visits)
      lambda[points] <- diff(c(0, cumsum(rate)[points]))
    }
  }
  init$lambda <- lambda
  init
}

# The fewest grid intervals j such that every interval from[k] < j <= to[k]
# holds one: taking the intervals by their right ends, the right end of
# each one that the points so far miss.
stabbing_points <- function(from, to) {
  o <- order(to, from)
  from <- from[o]
  to <- to[o]
  points <- integer(length(to))
  n <- 0L
  last <- -1L
  for (k in seq_along(to)) {
    if (from[k] >= last) {
      last <- to[k]
      n <- n + 1L
      points[n] <- last
    }
  }
  points[seq_len(n)]
}

# The likelihood in the coefficients is not concave: with few subjects and
# counts far more variable than Poisson counts, it can have several local
# maxima, and the start decides which one a fit climbs. Other starts are
# tried where that may be so: where the fit did not end at a certified
# maximum (it stalled, or stopped at a saddle), where there are few
# subjects, or where the counts are very overdispersed for the number of
# subjects (Pearson's statistic over its degrees of freedom).
search_subjects <- 50L
search_dispersion <- 10
search_dispersed_subjects <- 500L
search_max_iter <- 200L

needs_search <- function(fit, sg) {
  if (!length(fit$coefficients)) return(FALSE)
  if (!isTRUE(fit$certificate$holds)) return(TRUE)
  if (sg$n_subjects <= search_subjects) return(TRUE)
  sg$n_subjects <= search_dispersed_subjects && dispersion(fit, sg) > search_dispersion
}

# Pearson's statistic of the panel counts at a likelihood fit, over the
# panels less the parameters (coefficients and support points).
dispersion <- function(fit, sg) {
  support <- which(fit$lambda > 0)
  pt <- level_point(sg, fit$coefficients, support, cumsum(fit$lambda)[support])
  fitted <- pt$mu > 0
  df <- sum(fitted) - length(fit$coefficients) - length(support)
  if (df < 1) return(Inf)
  sum((sg$count[fitted] - pt$mu[fitted])^2 / pt$mu[fitted]) / df
}

# The starts tried besides the fit's own, on the internal scale: zero, the
# estimating equation's coefficients where it can be solved, and the fit's
# coefficients moved by 1 and 3 standard deviations of each covariate's
# effect either way (a covariate's coefficient times its standard deviation
# is its effect on the log rate).
other_starts <- function(fit, visits, control) {
  p <- length(fit$coefficients)
  starts <- list(zero = numeric(p))
  mean_fit <- tryCatch(suppressWarnings(start_mean_fit(visits, control)),
                       error = function(e) NULL)
  if (!is.null(mean_fit) && isTRUE(mean_fit$converged) && all(is.finite(mean_fit$beta))) {
    starts$mean <- mean_fit$beta
  }
  sd <- sqrt(visits$z_var)
  for (k in seq_len(p)) for (size in c(-3, -1, 1, 3)) {
    beta <- fit$coefficients
    beta[k] <- beta[k] + size / sd[k]
    starts[[sprintf("%s %+d sd", rownames(visits$x)[k], size)]] <- beta
  }
  starts
}

# Fits from the other starts; keeps the highest certified maximum (the
# fit's own end, where none is certified) and records every start in
# `fit$starts`. Where starts ended at different maxima, the fit carries a
# warning (in `fit$warnings`) for voskam() to give once it stands.
search_starts <- function(fit, visits, control, sg) {
  starts <- other_starts(fit, visits, control)
  # A start that needs more Newton steps than this creeps (toward a top at
  # infinity, mostly); it is recorded as not converged rather than followed.
  explore <- control
  explore$max_iter <- min(control$max_iter, search_max_iter)
  fits <- c(list(fit), lapply(starts, function(beta) {
    user <- list(beta = to_user_beta(visits, beta))
    tryCatch({
      init <- support_start(visits, user, control, sg)
      other <- fit_segments(visits, init$beta, init$lambda, explore, sg)
      other$converged <- other$certificate$holds
      other
    }, error = function(e) NULL)
  }))
  names(fits) <- c(fit$start_method, names(starts))
  fits <- fits[!vapply(fits, is.null, logical(1))]
  loglik <- vapply(fits, function(f) f$loglik, 0)
  certified <- vapply(fits, function(f) isTRUE(f$converged), logical(1))
  gap <- 1e-3 + 1e-8 * abs(loglik[1L])
  # The fit's own end stays unless another start is higher by more than
  # rounding, or it is not certified and another is. Where none is, the
  # others, cut short at search_max_iter steps, end nowhere in particular.
  eligible <- if (any(certified)) certified else seq_along(fits) == 1L
  pick <- which(eligible)[which.max(loglik[eligible])]
  if (eligible[1L] && loglik[pick] <= loglik[1L] + gap) pick <- 1L
  best <- fits[[pick]]
  if (pick != 1L) {
    best$start_method <- names(fits)[pick]
    best$iterations <- best$iterations + fit$iterations
  }
  beta <- matrix(unlist(lapply(fits, function(f) to_user_beta(visits, f$coefficients))),
                 nrow = length(fits), byrow = TRUE, dimnames = list(NULL, rownames(visits$x)))
  best$starts <- cbind(data.frame(start = names(fits), loglik = loglik, converged = certified,
                                  row.names = NULL, stringsAsFactors = FALSE), beta)
  # Starts that tie with the highest but end at other coefficients show a
  # likelihood flat over a range of them (or rising to infinity): the
  # differences are the directions check_answer() looks along.
  sd <- sqrt(visits$z_var)
  apart <- matrix(unlist(lapply(fits, function(f) f$coefficients - best$coefficients)),
                  ncol = length(fits))
  tied <- loglik >= best$loglik - gap & apply(abs(apart * sd), 2L, max) > 1e-2
  if (any(tied)) best$tied_directions <- apart[, tied, drop = FALSE]
  lower <- certified & loglik < best$loglik - gap
  if (any(lower)) {
    best$warnings <- c(best$warnings, sprintf(paste0(
      "The likelihood has more than one maximum: %d of the %d starts tried ended at a lower ",
      "one (log-likelihood %s, against %s at the highest, which is reported). Its standard ",
      "errors describe that maximum alone; with so few subjects, or counts so much more ",
      "variable than Poisson counts, the subject bootstrap (variance = \"bootstrap\") shows ",
      "how far the estimates can move."),
      sum(lower), length(fits), format(max(loglik[lower]), digits = 8),
      format(best$loglik, digits = 8)))
  }
  best
}
