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
# 1992, Birkhauser), which is what makes EM creep there. The fit below works
# on the support instead, the grid intervals with a positive increment, as
# the support reduction algorithm does (Groeneboom, Jongbloed & Wellner
# 2008, Scand. J. Statist.): Newton steps in the coefficients and the
# baseline at the support points jointly, projected onto non-negative
# increments, so that increments that reach 0 leave the support; and the
# grid intervals whose directional derivative is positive join it. It stops
# when neither a Newton step nor a new support point can raise the
# log-likelihood by more than a small fraction of it, and the coefficients
# have settled. With a baseline parameter per support point, each panel
# mean depends on two of them, so the information is sparse.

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
    b = b, e = e, panel = panel, single = single,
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
    pt <- segment_point(sg, beta, support, level)
    if (!is.finite(pt$loglik)) return(NA_real_)
    support_newton(sg, pt, control, free = FALSE)$pt$loglik
  }
}

# The derivative of the log-likelihood in every grid increment (raising
# the baseline from that grid interval on), and minus the second
# derivative there.
segment_slopes <- function(sg, pt) {
  pos <- sg$positive
  v <- ifelse(pos, sg$count / pt$mu, 0) - 1
  w <- ifelse(pos, sg$count / pt$mu^2, 0)
  if (!sg$single) {
    v <- v[sg$panel]
    w <- w[sg$panel]
  }
  cover <- by_rate(cbind(pt$r * v, pt$r^2 * w, pt$r), pt$eta, function(x) cover_sums(sg, x))
  list(slope = cover[, 1L], curvature = cover[, 2L], risk = cover[, 3L])
}

# How far the baseline at a point is from the best for its coefficients,
# without units: g_j = slope_j / c_j, c_j the risk that covers grid
# interval j, is the ratio of the events to the events expected there,
# each panel's weighted by its share, less 1 (the derivative of the
# likelihood in the events expected in interval j). At the best baseline
# g_j is 0 where the baseline rises and at most 0 where it is flat; this
# gives the largest g_j anywhere and the largest |g_j| on the support.
# Unlike the quadratic model of a Newton step, it does not fail where a
# panel with events has been left with almost no mean and the likelihood
# is steep in the levels.
baseline_gap <- function(sg, pt, slopes) {
  g <- event_ratio(slopes)
  max(0, g, abs(g[pt$support]))
}

# g_j of every grid interval (see baseline_gap()).
event_ratio <- function(slopes) {
  covered <- slopes$risk > 0
  g <- ifelse(covered, slopes$slope / ifelse(covered, slopes$risk, 1), 0)
  # Not finite where a rate overflowed or a mean with events is 0: no
  # guide there (the log-likelihood is -Inf, and no step is taken to it).
  g[!is.finite(g)] <- 0
  g
}

# Whether the baseline at a point is the best for its coefficients, to a
# rise of `tol` in log-likelihood units: the events expected at a support
# point, E_j = increment_j c_j, moved to the events seen there, (1 + g_j)
# E_j, gain E_j ((1 + g_j) log(1 + g_j) - g_j), a Poisson deviance that
# a ratio alone overstates where E_j is small; off the support g_j must not
# exceed `off_support_ratio`, the net under the quadratic model of
# held_gain(), which sees almost nothing where a panel with events has
# almost no mean.
baseline_settled <- function(sg, pt, slopes, tol) {
  g <- event_ratio(slopes)
  on <- pt$support
  off <- g
  off[on] <- 0
  if (max(0, off) > off_support_ratio) return(FALSE)
  expected <- diff(c(0, pt$level)) * slopes$risk[on]
  h <- g[on]
  seen <- suppressWarnings((1 + h) * log1p(h))
  seen[h <= -1] <- 0  # no events seen there: (1 + h) log(1 + h) is 0
  !(sum(expected * (seen - h)) > tol)
}
off_support_ratio <- 1e-3

# One EM step of the baseline at the support for the point's coefficients:
# each increment times 1 + g_j (see baseline_gap()), which never lowers
# the likelihood and, unlike a Newton step, is not held back where a
# level's information is steep.
em_baseline_step <- function(sg, pt, slopes) {
  increment <- diff(c(0, pt$level))
  j <- pt$support
  increment <- increment * (1 + slopes$slope[j] / slopes$risk[j])
  keep <- increment > 0
  segment_point(sg, pt$beta, j[keep], cumsum(increment)[keep])
}

# The maximum likelihood fit on segments from beta and baseline increments
# `lambda` (one per grid interval, their support where they are positive).
fit_segments <- function(visits, beta, lambda, control, sg = likelihood_segments(visits)) {
  support <- which(lambda > 0)
  pt <- segment_point(sg, beta, support, cumsum(lambda[support]))
  if (!all(is.finite(pt$r))) {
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

# Newton steps from the point `pt` on the coefficients and the baseline at
# its support points jointly, or, with `free = FALSE`, on the baseline
# alone (the profile likelihood's baseline for fixed coefficients). Each
# iteration lets the grid intervals that would raise the log-likelihood
# join the support, steps to the highest point of the quadratic model with
# no increment negative (model_maximum()), and backtracks until the
# log-likelihood rises enough. Gives the last point, the iterations, the
# log-likelihood evaluations and whether it converged.
support_newton <- function(sg, pt, control, free = TRUE, visits = NULL, progress = FALSE,
                           max_iter = control$max_iter, loglik_tol = control$loglik_tol) {
  p <- length(pt$beta)
  b <- seq_len(p)
  q <- if (free) p else 0L
  iterations <- 0L
  evaluations <- 1L
  converged <- FALSE
  criterion <- Inf
  spread <- numeric(0)
  trail <- list()
  certificate <- NULL
  bar <- if (progress) {
    cli::cli_progress_bar(
      format = "Newton iteration {iterations}, log-likelihood {format(pt$loglik, digits = 10)}",
      total = NA, clear = TRUE, .envir = environment())
  }
  while (iterations < max_iter) {
    iterations <- iterations + 1L
    small <- (loglik_tol * 1e-2 + 1e-13) * (abs(pt$loglik) + 0.1)
    slopes <- segment_slopes(sg, pt)
    if (baseline_gap(sg, pt, slopes) > 0.5) {
      # Events half as many again as expected somewhere, or half as few:
      # far from the top, where a level can be so steep or so flat that
      # its quadratic model creeps, an EM step of the baseline first.
      em <- em_baseline_step(sg, pt, slopes)
      evaluations <- evaluations + 1L
      if (is.finite(em$loglik) && em$loglik > pt$loglik) {
        pt <- em
        slopes <- segment_slopes(sg, pt)
      }
    }
    # Grid intervals off the support where a positive increment would
    # raise the log-likelihood by more than `small` on its own: the best one
    # between two support points joins, at increment 0.
    gain <- held_gain(slopes, pt$support)
    join <- which(gain > small)
    if (length(join)) {
      gap <- findInterval(join, pt$support)
      o <- order(gap, -gain[join])
      join <- join[o][!duplicated(gap[o])]
      support <- sort(c(pt$support, join))
      level <- c(0, pt$level)[findInterval(support, pt$support) + 1L]
      pt <- segment_point(sg, pt$beta, support, level)
    }
    d <- segment_derivatives(sg, pt)
    gradient <- if (free) d$gradient else d$gradient[-b]
    info <- if (free) d$info else d$info[-b, -b, drop = FALSE]
    theta <- if (free) c(pt$beta, pt$level) else pt$level
    step <- model_maximum(theta, q, gradient, info) - theta
    promised <- sum(gradient * step)
    # The model's maximum keeps every increment non-negative, and so does
    # every point on the way from here.
    size <- 1
    repeat {
      moved <- theta + size * step
      inc <- diff(c(0, moved[q + seq_along(pt$level)]))
      keep <- inc > 0
      trial <- segment_point(sg, if (free) moved[b] else pt$beta, pt$support[keep],
                             moved[q + which(keep)])
      evaluations <- evaluations + 1L
      if (is.finite(trial$loglik) &&
          trial$loglik >= pt$loglik + 1e-4 * size * promised - 1e-12 * abs(pt$loglik)) break
      size <- size / 2
      if (size < 1e-12) break
    }
    # At the top (nothing rises any more, or the last step was too small
    # to matter), the point before the step is the answer: its
    # certificate takes the slopes and derivatives already at hand.
    at_top <- if (size < 1e-12) promised <= 2 * small && !length(join) else {
      criterion <- if (q) max(abs(trial$beta - pt$beta)) / (max(abs(pt$beta)) + control$tol) else 0
      !length(join) && promised <= 2 * small && criterion < control$tol
    }
    if (at_top || size < 1e-12) {
      # The quadratic model can promise nothing, or nothing that holds,
      # where the baseline is still far from the best for the coefficients
      # (a panel with events left with almost no mean): an EM step on the
      # baseline then goes on.
      if (!baseline_settled(sg, pt, slopes, certificate_tolerance(pt$loglik, control))) {
        em <- em_baseline_step(sg, pt, slopes)
        evaluations <- evaluations + 1L
        if (is.finite(em$loglik) && em$loglik > pt$loglik) {
          pt <- em
          next
        }
      }
      if (at_top) {
        converged <- TRUE
        if (free) certificate <- likelihood_certificate(sg, pt, control, slopes, d, promised)
      }
      break
    }
    pt <- trial
    if (!is.null(bar)) cli::cli_progress_update(set = iterations, id = bar)
    if (q) {
      trail <- c(utils::tail(trail, 9L), list(pt$beta))
      spread <- c(spread, diff(range(pt$eta)))
      if (running_away(spread)) check_bounded(pt$beta, visits, "mle")
      if (!is.null(visits) && creeping(iterations, spread)) {
        # A top at infinity is crept toward ever more slowly (the rates'
        # spread grows like the log of the steps): the walk along the drift
        # that ends a stalled fit is taken on the way, not after max_iter.
        check_rising(visits, segment_profile(sg, pt$support, pt$level, control), pt$beta,
                     cbind(pt$beta - trail[[1L]]), "mle", reach = 2)
      }
    }
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  # Where the coefficients went over the last ten steps, for a fit that
  # stops unconverged.
  drift <- if (length(trail) == 10L) pt$beta - trail[[1L]]
  list(pt = pt, iterations = iterations, evaluations = evaluations, converged = converged,
       criterion = criterion, drift = drift, certificate = certificate)
}

# Where the quadratic model of the log-likelihood at `theta` (the free
# coefficients, p of them, then the levels), with its `gradient` and
# `info`rmation there, is highest with no increment negative, found as the
# support reduction algorithm does: from the model's maximum over the
# support, if an increment there is negative, the way to it is followed
# until the first increment reaches 0; that increment is held at 0 from
# then on, and the model is maximised again. Each increment held at 0 is a
# linear constraint, so the new maximum is the unconstrained one corrected
# through the inverse information (a bordered system that grows by one row
# per constraint).
model_maximum <- function(theta, p, gradient, info) {
  m <- length(theta) - p
  inverse <- information_inverse(info)
  free <- theta + drop(inverse %*% gradient)
  # The increment of support point i is a_i'x, a_i = e(level i) - e(level
  # i - 1): the differences of the levels.
  increments <- function(x) diff(c(0, x[p + seq_len(m)]))
  along <- function(x, i) {
    x <- as.matrix(x)
    out <- x[p + i, , drop = FALSE]
    later <- i > 1L
    out[later, ] <- out[later, , drop = FALSE] - x[p + i[later] - 1L, , drop = FALSE]
    out
  }
  held <- integer(0)
  inverse_a <- matrix(0, p + m, 0)
  R <- matrix(0, 0, 0)
  here <- theta
  target <- free
  repeat {
    inc <- increments(target)
    falling <- which(inc < 0)
    falling <- falling[!falling %in% held]
    if (!length(falling)) break
    inc_here <- pmax(increments(here)[falling], 0)
    ratio <- inc_here / (inc_here - inc[falling])
    step <- min(ratio)
    here <- here + step * (target - here)
    # Every falling increment that reaches 0 there is held, all those at 0
    # already at once: the model's maximum over what stays free is no lower
    # than here, which lies in it, so the model rises all the way.
    singular <- FALSE
    new <- falling[ratio <= step]
    columns <- t(along(inverse, new))
    # All at once where that keeps the system positive definite, as it
    # nearly always does; else one by one, up to the first that does not.
    grown <- cholesky_append(R, along(columns, held), along(columns, new))
    if (!is.null(grown)) {
      R <- grown
      held <- c(held, new)
      inverse_a <- cbind(inverse_a, columns)
    } else {
      for (k in seq_along(new)) {
        column <- columns[, k, drop = FALSE]
        grown <- cholesky_append(R, along(column, held), along(column, new[k]))
        if (is.null(grown)) {
          singular <- TRUE
          break
        }
        R <- grown
        held <- c(held, new[k])
        inverse_a <- cbind(inverse_a, column)
      }
    }
    if (length(held)) {
      y <- backsolve(R, forwardsolve(R, along(free, held), upper.tri = TRUE, transpose = TRUE))
      target <- free - drop(inverse_a %*% y)
    }
    if (singular) break
  }
  inc <- pmax(increments(target), 0)
  inc[held] <- 0
  c(target[seq_len(p)], cumsum(inc))
}

# The upper Cholesky factor of [[K, B], [B', C]] from that of K (B and C
# the columns of the new rows); NULL if that is not positive definite, a
# pivot falling below 1e-14 of its diagonal entry of C.
cholesky_append <- function(R, B, C) {
  k <- nrow(R)
  S <- if (k) forwardsolve(R, B, upper.tri = TRUE, transpose = TRUE) else matrix(0, 0, ncol(C))
  rest <- C - crossprod(S)
  R22 <- tryCatch(chol(rest), error = function(e) NULL)
  if (is.null(R22) || !all(diag(R22)^2 > 1e-14 * abs(diag(C)))) return(NULL)
  j <- ncol(C)
  out <- matrix(0, k + j, k + j)
  out[seq_len(k), seq_len(k)] <- R
  out[seq_len(k), k + seq_len(j)] <- S
  out[k + seq_len(j), k + seq_len(j)] <- R22
  out
}

# The inverse of the information; where that is not positive definite (far
# from the maximum, or a level that only panels without events move), of
# the information with a small ridge added. It is first taken with every
# parameter scaled to unit information: where the fitted rates run far
# apart, the levels' information spans many orders of magnitude, and a
# ridge in proportion to the largest would freeze the smallest.
information_inverse <- function(info) {
  n <- nrow(info)
  d <- diag(info)
  top <- max(abs(d), 1e-300)
  # A parameter without information (a level that only panels without
  # events move) is scaled as a typical one: the ridge then lets its
  # increment go to 0, where the fit will hold it.
  tiny <- 1e-300 * top
  least <- if (any(abs(d) > tiny)) stats::median(abs(d)[abs(d) > tiny]) else 1
  s <- 1 / sqrt(ifelse(abs(d) > tiny, abs(d), least))
  # A zero or negative diagonal entry rules out the information itself.
  ridges <- c(if (all(d > tiny)) 0, 10^seq(-10, 2, by = 2))
  inverse <- ridge_inverse(info * tcrossprod(s), ridges)
  if (!is.null(inverse)) return(inverse * tcrossprod(s))
  inverse <- ridge_inverse(info, c(0, top * 10^seq(-10, 0, by = 2)))
  if (is.null(inverse)) stop("The likelihood fit met a singular information matrix.", call. = FALSE)
  inverse
}

# The inverse of `info` with the first of the `ridges` that makes it well
# enough conditioned; NULL if none does.
ridge_inverse <- function(info, ridges) {
  for (ridge in ridges) {
    R <- tryCatch(chol(info + diag(ridge, nrow(info))), error = function(e) NULL)
    if (!is.null(R) && min(diag(R))^2 > 1e-13 * max(diag(R))^2) return(chol2inv(R))
  }
  NULL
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
  by_segment <- if (sg$single) seq_along(pt$r) else sg$panel
  touch <- sg$positive[by_segment] & pt$qe != pt$qb
  m <- length(pt$level)
  flat <- tabulate(c(pt$qe[touch], pt$qb[touch]), m) == 0L
  if (!any(flat)) return(pt)
  segment_point(sg, pt$beta, pt$support[!flat], pt$level[!flat])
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
    scores[, k] <- (subject_loglik(sg, res$pt) - before) / h
    converged[k] <- res$converged
  }
  list(scores = scores, converged = converged,
       info = segment_derivatives(sg, fit)$info)
}
