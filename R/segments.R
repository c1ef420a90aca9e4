# The likelihood on the segments between visits.
#
# The count of a panel interval is Poisson with mean
#   mu_k = sum over its segments s of exp(z_s'beta) (Lambda(e_s) - Lambda(b_s)),
# a segment being the stretch from one visit to the next with the covariates
# of the visit that closes it. The likelihood depends on the baseline only
# through its values at the grid times, so nothing here expands a segment
# into one cell per grid interval it covers: on continuous visit times that
# expansion grows as subjects x visit times.
#
# At the maximum most baseline increments are 0 (where the increments are
# positive is studied as for interval-censored data: Groeneboom & Wellner
# 1992, Birkhauser), which is what makes EM creep there. The fit works on
# the support instead, as the support reduction algorithm does
# (Groeneboom, Jongbloed & Wellner 2008, Scand. J. Statist.): Newton steps
# in the coefficients and the baseline at the support points jointly,
# projected onto non-negative increments. It runs natively
# (src/segments.cpp); this file turns the visit table into its arguments,
# looks at the rates between its rounds, and keeps the pieces that the
# variances and bands still take from R.

# Visit table -> segments. Grid positions run from 0 (time 0) to n_grid;
# segment s covers the grid intervals b_s + 1 .. e_s.
likelihood_segments <- function(visits) {
  used <- visits$used
  all_used <- all(used)
  pick <- function(v) if (all_used) v else v[used]
  b <- pick(visits$prev_pos)
  e <- pick(visits$pos)
  panel <- pick(visits$panel)
  count <- visits$panel_count
  n_grid <- visits$n_grid
  # With one segment per panel, in panel order, the sums over the segments
  # of a panel are the segments' own values.
  single <- length(e) == length(count) && !is.unsorted(panel, strictly = TRUE)
  # The segments in order of their starts and of their ends, and how many
  # start (end) before each grid position 0..n_grid + 1: sums over the
  # segments that start or end in a range of positions are then
  # differences of one cumulative sum.
  before <- function(at) c(0L, cumsum(tabulate(at + 1L, n_grid + 1L)))
  list(
    zt = t(standardised_x(visits)),
    b = b, e = e, panel = panel, single = single, panel0 = as.integer(panel) - 1L,
    pairs = if (single) list(i = seq_along(e), j = seq_along(e)) else segment_pairs(panel),
    by_start = order(b), by_end = order(e),
    starts_before = before(b), ends_before = before(e),
    count = count, positive = count > 0,
    log_factorial = sum(lgamma(count + 1)),
    panel_subject = visits$panel_subject + 1L,
    n_subjects = visits$n_subjects, n_grid = n_grid
  )
}

# Every ordered pair of segments of one panel (each with itself too), for
# the products of the panel means' derivatives.
segment_pairs <- function(panel) {
  o <- order(panel)
  size <- tabulate(panel)
  first <- cumsum(c(1L, size))[panel[o]]
  n <- size[panel[o]]
  list(i = rep.int(o, n), j = o[sequence(n, from = first)])
}

# Sums over the segments of each panel.
panel_sums <- function(sg, x) {
  if (sg$single) return(x)
  out <- rowsum_all(x, sg$panel, length(sg$count))
  if (is.null(dim(x))) drop(out) else out
}

# Sums of the rows of `x` over the segments whose start (or, with `ends`,
# end) lies in each range of grid positions from[i] <= position < to[i].
range_sums <- function(sg, x, from, to, ends) {
  o <- if (ends) sg$by_end else sg$by_start
  before <- if (ends) sg$ends_before else sg$starts_before
  x <- as.matrix(x)
  lo <- before[from + 1L] + 1L
  hi <- before[to + 1L] + 1L
  out <- matrix(0, length(from), ncol(x))
  for (k in seq_len(ncol(x))) {
    cs <- c(0, cumsum(x[o, k]))
    out[, k] <- cs[hi] - cs[lo]
  }
  out
}

# `f(x)` for a function `f` linear in the rows of `x` (one per segment)
# that takes differences of running sums over the segments: such a
# difference keeps only the digits above the rounding error of the largest
# value summed before, so where the segments' rates (exp(eta)) run far
# apart, the sums near a maximum at infinity, say, segments of rates more
# than e^8 apart are summed apart and their results added.
by_rate <- function(x, eta, f) {
  if (length(eta) < 2L || !(diff(range(eta)) > 8)) return(f(x))
  rate_class <- floor(eta / 8)
  x <- as.matrix(x)
  out <- 0
  for (k in unique(rate_class)) {
    xk <- x
    xk[rate_class != k, ] <- 0
    out <- out + f(xk)
  }
  out
}

# Sums of `x` over the segments that cover each grid interval j = 1..n_grid
# (start before position j and end at j or later).
cover_sums <- function(sg, x) {
  j <- seq_len(sg$n_grid)
  zero <- integer(sg$n_grid)
  range_sums(sg, x, zero, j, ends = FALSE) - range_sums(sg, x, zero, j, ends = TRUE)
}

# Sums of `x` over the segments that end at each support point, less those
# that start there: a segment is at support point i when its end (start)
# lies from support interval i up to the next one. Raising the level there
# moves them so.
level_sums <- function(sg, x, support) {
  to <- c(support[-1L], sg$n_grid + 1L)
  range_sums(sg, x, support, to, ends = TRUE) - range_sums(sg, x, support, to, ends = FALSE)
}

# The segments a likelihood fit kept, or, for a fit that kept cells, made
# from its visits.
segments_of <- function(fit, visits) {
  if (is.null(fit$segments)) likelihood_segments(visits) else fit$segments
}

# The panel means at beta and the baseline `level` at the support points
# (grid intervals `support`, increasing; the baseline is `level[i]` from
# the end of support interval i to the end of the next support interval).
segment_point <- function(sg, beta, support, level) {
  eta <- if (length(beta)) drop(sg$zt %*% beta) else numeric(length(sg$e))
  r <- exp(eta)
  count <- c(0L, cumsum(tabulate(support, sg$n_grid)))
  qb <- count[sg$b + 1L]
  qe <- count[sg$e + 1L]
  at <- c(0, level)
  a <- r * (at[qe + 1L] - at[qb + 1L])
  mu <- panel_sums(sg, a)
  pos <- sg$positive
  loglik <- if (!all(is.finite(r)) || any(!(mu[pos] > 0))) -Inf else
    sum(sg$count[pos] * log(mu[pos])) - sum(mu)
  list(beta = beta, support = support, level = level, eta = eta, r = r, a = a, mu = mu,
       qb = qb, qe = qe, loglik = loglik)
}

# Gradient and minus the Hessian of the log-likelihood in (beta, level) at
# a point (the expected information instead with `observed = FALSE`).
segment_derivatives <- function(sg, pt, observed = TRUE) {
  p <- length(pt$beta)
  m <- length(pt$level)
  mu <- pt$mu
  pos <- sg$positive
  v <- ifelse(pos, sg$count / mu, 0) - 1
  w <- if (observed) ifelse(pos, sg$count / mu^2, 0) else ifelse(mu > 0, 1 / mu, 0)
  by_segment <- function(x) if (sg$single) x else x[sg$panel]
  vs <- by_segment(v)
  ws <- by_segment(w)
  Db <- panel_sums(sg, sg$zt * pt$a)
  # Products of the derivatives of a panel mean in two levels: from each
  # pair of its segments, at their ends (+) and starts (-). A segment
  # within one flat stretch of the baseline has none.
  moving <- pt$qe != pt$qb
  if (sg$single) {
    # A panel is one segment: its products are with itself, on the
    # diagonal at its end and its start, and between the two.
    x <- ws * pt$r^2 * moving
    to <- c(pt$support[-1L], sg$n_grid + 1L)
    diagonal <- by_rate(x, pt$eta, function(x) {
      range_sums(sg, x, pt$support, to, ends = TRUE) +
        range_sums(sg, x, pt$support, to, ends = FALSE)
    })
    both <- moving & pt$qb > 0L
    between <- matrix(rowsum_all(-x[both], (pt$qb[both] - 1L) * m + pt$qe[both], m * m), m, m)
    info_l <- between + t(between)
    diag(info_l) <- diagonal
  } else {
    pr <- sg$pairs
    ok <- moving[pr$i] & moving[pr$j]
    i <- pr$i[ok]
    j <- pr$j[ok]
    x <- ws[i] * pt$r[i] * pt$r[j]
    idx <- integer(0)
    val <- numeric(0)
    for (qi in list(pt$qe[i], -pt$qb[i])) for (qj in list(pt$qe[j], -pt$qb[j])) {
      keep <- qi != 0L & qj != 0L
      idx <- c(idx, (abs(qj[keep]) - 1L) * m + abs(qi[keep]))
      val <- c(val, x[keep] * sign(qi[keep]) * sign(qj[keep]))
    }
    info_l <- rowsum_all(val, idx, m * m)
  }
  info <- matrix(0, p + m, p + m)
  l <- p + seq_len(m)
  info[l, l] <- info_l
  # The panels' derivatives in the levels, by segment: its risk, up at
  # its end and down at its start; with the cross derivatives in beta.
  by_level <- vs * pt$r
  if (p) {
    b <- seq_len(p)
    cross <- (if (sg$single) Db else Db[sg$panel, , drop = FALSE]) * (ws * pt$r)
    info[b, b] <- crossprod(Db, Db * w)
    if (observed) {
      # The panel means are not linear in beta: minus their second
      # derivatives, weighted by the residuals.
      info[b, b] <- info[b, b] - crossprod(sg$zt * (vs * pt$a), sg$zt)
      cross <- cross - sg$zt * (vs * pt$r)
    }
    by_level <- cbind(by_level, cross)
  }
  sums <- by_rate(by_level, pt$eta, function(x) level_sums(sg, x, pt$support))
  if (p) {
    info[l, b] <- sums[, -1L]
    info[b, l] <- t(info[l, b])
  }
  list(gradient = c(colSums(Db * v), sums[, 1L]), info = info)
}

# The profile log-likelihood on segments `sg`, its baseline maximised from
# the levels `level` at `support` for each coefficient vector.
segment_profile <- function(sg, support, level, control) {
  function(beta) {
    pt <- level_point(sg, beta, support, level)
    if (!is.finite(pt$loglik)) return(NA_real_)
    support_newton(sg, pt, control, free = FALSE)$pt$loglik
  }
}

# The maximum likelihood fit on segments from beta and baseline increments
# `lambda` (one per grid interval, their support where they are positive).
fit_segments <- function(visits, beta, lambda, control, sg = likelihood_segments(visits)) {
  support <- which(lambda > 0)
  pt <- level_point(sg, beta, support, cumsum(lambda[support]))
  if (!pt$finite_rates) {
    stop("The starting coefficients make the linear predictor overflow; give a smaller `start`.",
         call. = FALSE)
  }
  if (!is.finite(pt$loglik)) {
    stop("The start gives a visit with events an expected count of 0; give another `start`.",
         call. = FALSE)
  }
  res <- support_newton(sg, pt, control, visits = visits, progress = show_progress())
  pt <- without_flat_levels(sg, res$pt)
  # Where levels left the support, or the iteration stopped short, the
  # certificate is taken at the point returned.
  certificate <- if (!is.null(res$certificate) && identical(pt$support, res$pt$support)) {
    res$certificate
  } else {
    likelihood_certificate(sg, pt, control)
  }
  lambda <- numeric(sg$n_grid)
  lambda[pt$support] <- diff(c(0, pt$level))
  list(coefficients = pt$beta, lambda = lambda, baseline_mean = cumsum(lambda),
       loglik = pt$loglik - sg$log_factorial, iterations = res$iterations,
       passes = res$evaluations, converged = res$converged, algorithm = "support-newton",
       stopped_by = if (res$converged) "parameters" else "none", criterion = res$criterion,
       drift = res$drift, segments = sg, certificate = certificate)
}

# Newton steps from the point `pt` (its coefficients, support and levels)
# on the coefficients and the baseline at its support points jointly, or,
# with `free = FALSE`, on the baseline alone (the profile likelihood's
# baseline for fixed coefficients), by the native fit (native_support_newton()).
# It runs in rounds: between them the rates' spread is looked at where it
# runs away or creeps toward a top at infinity, and the progress is shown.
# Gives the last point, the iterations, the log-likelihood evaluations,
# whether it converged and, for a free fit at its top, the certificate.
support_newton <- function(sg, pt, control, free = TRUE, visits = NULL, progress = FALSE,
                           max_iter = control$max_iter, loglik_tol = control$loglik_tol) {
  p <- length(pt$beta)
  state <- list(counts = c(0, 1), trail = matrix(0, p, 0L), spread = numeric(0))
  iterations <- 0L
  loglik <- pt$loglik
  bar <- if (progress) {
    cli::cli_progress_bar(
      format = "Newton iteration {iterations}, log-likelihood {format(loglik, digits = 10)}",
      total = NA, clear = TRUE, .envir = environment())
  }
  repeat {
    res <- native_support_newton(sg, pt, free, !is.null(visits), max_iter, control$tol,
                                 loglik_tol, control$loglik_tol,
                                 if (progress) round_seconds else 0, state)
    pt <- list(beta = res$beta, support = res$support, level = res$level, loglik = res$loglik)
    state <- res[c("counts", "trail", "spread")]
    iterations <- as.integer(res$counts[1L])
    loglik <- res$loglik
    if (!is.null(bar)) cli::cli_progress_update(set = iterations, id = bar)
    if (res$status == "round") next
    if (res$status != "watch") break
    if (res$running_away) check_bounded(pt$beta, visits, "mle")
    if (res$creeping) {
      # A top at infinity is crept toward ever more slowly (the rates'
      # spread grows like the log of the steps): the walk along the drift
      # that ends a stalled fit is taken on the way, not after max_iter.
      check_rising(visits, segment_profile(sg, pt$support, pt$level, control), pt$beta,
                   cbind(pt$beta - res$trail[, 1L]), "mle", reach = 2)
    }
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  # Where the coefficients went over the last ten steps, for a fit that
  # stops unconverged.
  drift <- if (ncol(res$trail) == 10L) pt$beta - res$trail[, 1L]
  list(pt = pt, iterations = iterations, evaluations = as.integer(res$counts[2L]),
       converged = res$converged, criterion = res$criterion, drift = drift,
       certificate = if (!is.null(res$certificate)) as_certificate(res$certificate, p))
}

# The point at the coefficients `beta` and the baseline's `level` at the
# `support`, as the Newton fit keeps it: with its log-likelihood.
level_point <- function(sg, beta, support, level) {
  at <- native_segment_point(sg, beta, support, level)
  list(beta = beta, support = support, level = level, loglik = at$loglik,
       finite_rates = at$finite_rates, flat = at$flat)
}

# What the covariance routine gives on cells, from the segments: the
# subjects' scores of beta with every cell's covariates centred at the
# risk-weighted mean of its grid interval ("scores"), their average outer
# product ("S"), and minus the average information so centred ("Omega").
# A segment's cells all have its covariates, so the centred score of a
# panel is sum over its segments of r_s (z_s D_s - (F(e_s) - F(b_s))), with
# F the running sum of the increments times the interval means.
segment_covariance <- function(sg, beta, lambda) {
  p <- length(beta)
  n <- sg$n_subjects
  eta <- if (p) drop(sg$zt %*% beta) else numeric(length(sg$e))
  r <- exp(eta)
  if (!all(is.finite(r))) {
    stop("The linear predictor overflowed while computing the covariance; check for badly ",
         "scaled covariates.", call. = FALSE)
  }
  if (!p) return(list(Omega = matrix(0, 0, 0), S = matrix(0, 0, 0), scores = matrix(0, n, 0)))
  level <- c(0, cumsum(lambda))
  a <- r * (level[sg$e + 1L] - level[sg$b + 1L])
  mu <- panel_sums(sg, a)
  cover <- by_rate(cbind(r, sg$zt * r), eta, function(x) cover_sums(sg, x))
  total <- cover[, 1L]
  centre <- cover[, -1L, drop = FALSE] / ifelse(total >= .Machine$double.xmin, total, Inf)
  running <- rbind(0, apply(centre * lambda, 2L, cumsum))
  A <- panel_sums(sg, sg$zt * a - (running[sg$e + 1L, , drop = FALSE] -
                                   running[sg$b + 1L, , drop = FALSE]) * r)
  ok <- mu >= .Machine$double.xmin
  residual <- ifelse(ok & sg$positive, sg$count / mu, 0) - 1
  scores <- rowsum_all(A * residual, sg$panel_subject, n)
  list(Omega = -crossprod(A[ok, , drop = FALSE], A[ok, , drop = FALSE] / mu[ok]) / n,
       S = crossprod(scores) / n, scores = scores)
}

# The support of a fitted baseline: where its increments are positive. EM
# only shrinks the increments that are 0 at the maximum, geometrically, so
# for its fits they are told by their slope (relative to the risk at their
# time), not by their size.
fitted_support <- function(sg, beta, lambda) {
  support <- which(lambda > 0)
  if (!any(lambda[support] < 1e-6 * max(lambda))) return(support)
  pt <- segment_point(sg, beta, support, cumsum(lambda)[support])
  residual <- ifelse(sg$positive & pt$mu > 0, sg$count / pt$mu, 0) - 1
  by_segment <- if (sg$single) seq_along(pt$r) else sg$panel
  cover <- by_rate(cbind(pt$r * residual[by_segment], pt$r), pt$eta,
                   function(x) cover_sums(sg, x))
  score <- cover[, 1L] / cover[, 2L]
  reduced <- which(lambda > 1e-6 * max(lambda) & !(score < -1e-3))
  pt <- segment_point(sg, beta, reduced, cumsum(lambda)[reduced])
  # Where that leaves a panel with events without a mean, the small
  # increments were not so idle after all.
  if (!is.finite(pt$loglik)) pt <- segment_point(sg, beta, support, cumsum(lambda)[support])
  without_flat_levels(sg, pt)$support
}

# A level that no panel with events starts or ends at moves only panels
# without events: where the subject of one such panel goes on to another
# (two visits without events in a row), raising the level moves expected
# events from the one to the other, and the likelihood is flat in it. The
# maximum then leaves the split of the baseline's rise between that support
# point and the next undetermined; the point leaves the support, its rise
# going to the next one, so that the fit is one maximum and its information
# is not singular.
without_flat_levels <- function(sg, pt) {
  at <- level_point(sg, pt$beta, pt$support, pt$level)
  if (!any(at$flat)) return(at)
  level_point(sg, pt$beta, pt$support[!at$flat], pt$level[!at$flat])
}

# Each subject's log-likelihood at a point, without the constants log N!.
subject_loglik <- function(sg, pt) {
  term <- ifelse(sg$positive, sg$count * log(pt$mu), 0) - pt$mu
  drop(rowsum_all(term, sg$panel_subject, sg$n_subjects))
}

# The subjects' profile-likelihood scores by forward differences: each
# coefficient moved by h in turn, the baseline maximised again from the
# fit's, and the change of every subject's log-likelihood over h. With the
# observed information at the fit, in the coefficients and the levels of
# the baseline.
profile_scores <- function(sg, beta, lambda, h, control) {
  support <- fitted_support(sg, beta, lambda)
  level <- cumsum(lambda)[support]
  fit <- segment_point(sg, beta, support, level)
  before <- subject_loglik(sg, fit)
  p <- length(beta)
  scores <- matrix(0, sg$n_subjects, p)
  converged <- logical(p)
  for (k in seq_len(p)) {
    moved <- beta
    moved[k] <- moved[k] + h
    start <- segment_point(sg, moved, support, level)
    if (!all(is.finite(start$r))) {
      stop("The linear predictor overflowed at a coefficient moved by `h`; use a smaller `h`.",
           call. = FALSE)
    }
    res <- support_newton(sg, start, control, free = FALSE,
                          max_iter = control$profile_max_iter, loglik_tol = control$profile_tol)
    end <- segment_point(sg, moved, res$pt$support, res$pt$level)
    scores[, k] <- (subject_loglik(sg, end) - before) / h
    converged[k] <- res$converged
  }
  list(scores = scores, converged = converged,
       info = segment_derivatives(sg, fit)$info)
}
