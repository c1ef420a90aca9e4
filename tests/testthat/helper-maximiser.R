# An independent maximiser of the two objectives of the fits, written in
# plain R from the model: the panel Poisson likelihood (method = "mle") and
# Zhang's (2002) pseudo-likelihood (method = "pseudo"), each with the
# baseline profiled out, and their global maximum over the coefficients for
# one or two covariates. Nothing here calls the package; the tests and
# bench/certify.R compare the fits with it.
#
# Data: one row per visit, columns `id`, `time`, `count` and the covariates.
# The covariates of a row apply to the interval that ends at that visit. A
# visit with an unknown count or covariate is a gap: its interval adds
# nothing and the next interval starts at it. Visit times must be known.

# ---------------------------------------------------------------------------
# The panel likelihood
# ---------------------------------------------------------------------------

# The panels of `d`: `A[k, j]` is 1 where panel k covers grid interval j
# (the grid being the distinct visit times), with the counts `N` and
# covariates `X` of the panels whose count and covariates are known.
mx_panels <- function(d, covariates = character(0)) {
  stopifnot(!anyNA(d$time), !anyNA(d$id))
  d <- d[order(d$id, d$time), , drop = FALSE]
  prev <- stats::ave(d$time, d$id, FUN = function(t) c(0, t[-length(t)]))
  grid <- sort(unique(d$time))
  X <- as.matrix(d[covariates])
  storage.mode(X) <- "double"
  known <- !is.na(d$count) & stats::complete.cases(X)
  hi <- match(d$time, grid)[known]
  lo <- findInterval(prev, grid)[known]
  j <- seq_along(grid)
  A <- outer(lo, j, "<") & outer(hi, j, ">=")
  storage.mode(A) <- "double"
  X <- X[known, , drop = FALSE]
  list(A = A, N = d$count[known], X = X, grid = grid, covariates = covariates,
       constant = -sum(lgamma(d$count[known] + 1)),
       scale = if (ncol(X)) apply(X, 2, stats::sd) else numeric(0))
}

# The log-likelihood at (beta, lambda) is twin_loglik() of helper-visits.R.

# The profile log-likelihood at `beta`: the maximum over the baseline
# increments lambda >= 0 on the grid. For fixed beta the panel means are
# linear in lambda, so the problem is concave. It is solved in u_j =
# c_j lambda_j, the expected events in grid interval j (c_j being the risk
# summed over the panels that cover it), which puts every increment on the
# scale of the counts however far apart the rates of the subjects are:
#   l(u) = sum_k N_k log m_k - sum_j u_j + const,  m_k = sum_j A_kj u_j / c_j.
# Plain EM (multiplicative, from a strictly positive start) brings u near
# the top, projected Newton (Bertsekas 1982, the Hessian scaled to a unit
# diagonal) with an Armijo search along the projection arc finishes it, and
# it stops when the quadratic model promises less than `tol` or a step no
# longer raises l in double precision. `gap` bounds what any baseline could
# still add: with g the gradient in u, concavity and sum_j u*_j = sum N at
# the top give l* - l <= sum N max_j g_j - g'u. It is conservative: near
# the top it falls only linearly in the error, while the loss is quadratic
# (`promise`, the gain the quadratic model still offers, is that). `start`
# is a `u` to start from (a neighbouring beta's: the expected events per
# interval change smoothly with beta).
mx_profile <- function(P, beta, start = NULL, tol = 1e-15, em = 50L, max_iter = 500L) {
  eta <- if (length(beta)) drop(P$X %*% beta) else numeric(length(P$N))
  # A constant shift of eta is absorbed by lambda: work with max(eta) = 0.
  shift <- max(eta)
  r <- exp(eta - shift)
  pos <- P$N > 0
  J <- ncol(P$A)
  lambda_full <- numeric(J)
  base <- sum(P$N * (eta - shift)) + P$constant
  if (!any(pos)) {
    return(list(loglik = base, lambda = lambda_full, u = lambda_full, gap = 0, promise = 0,
                iterations = 0L, beta = beta, mu = numeric(length(P$N))))
  }
  # Intervals that no panel with events covers have increment 0 at the top.
  live <- colSums(P$A[pos, , drop = FALSE]) > 0
  cc <- drop(crossprod(P$A[, live, drop = FALSE], r))
  B <- P$A[pos, live, drop = FALSE] / rep(cc, each = sum(pos))
  Np <- P$N[pos]
  total <- sum(Np)
  value <- function(u) {
    m <- drop(B %*% u)
    if (any(m <= 0)) return(-Inf)
    sum(Np * log(m)) - sum(u)
  }
  u <- if (is.null(start)) numeric(0) else start[live]
  if (!length(u) || !all(is.finite(u)) || value(u) == -Inf) {
    u <- rep(total / sum(live), sum(live))
    for (it in seq_len(em)) u <- u * drop(crossprod(B, Np / drop(B %*% u)))
  } else {
    u <- u * total / sum(u)
  }
  f <- value(u)
  iterations <- 0L
  repeat {
    m <- drop(B %*% u)
    g <- drop(crossprod(B, Np / m)) - 1
    H <- crossprod(B, B * (Np / m^2))               # minus the Hessian
    eps <- min(1e-8 * total, sqrt(sum((u - pmax(u + g, 0))^2)))
    held <- u <= eps & g < 0
    free <- !held
    d <- numeric(length(u))
    d[held] <- g[held] / diag(H)[held]
    if (any(free)) {
      s <- 1 / sqrt(diag(H)[free])
      Hf <- H[free, free, drop = FALSE] * outer(s, s)
      ridge <- 1e-12
      repeat {
        R <- tryCatch(chol(Hf + diag(ridge, sum(free))), error = function(e) NULL)
        if (!is.null(R)) break
        ridge <- ridge * 100
      }
      d[free] <- s * backsolve(R, forwardsolve(t(R), s * g[free]))
    }
    # The gain the quadratic model promises over the free intervals.
    promise <- sum(g[free] * d[free]) / 2
    if ((promise < tol && all(g[held] <= 0)) || iterations >= max_iter) break
    iterations <- iterations + 1L
    step <- 1
    repeat {
      trial <- pmax(u + step * d, 0)
      ft <- value(trial)
      rise <- step * sum(g[free] * d[free]) + sum(g[held] * (trial[held] - u[held]))
      if (ft >= f + 1e-4 * rise) break
      step <- step / 2
      if (step < 1e-20) break
    }
    # Nothing left to gain in double precision.
    if (step < 1e-20 || ft < f || (ft == f && promise < 1e-9)) break
    u <- trial
    f <- ft
  }
  m <- drop(B %*% u)
  g <- drop(crossprod(B, Np / m)) - 1
  gap <- max(0, total * max(g) - sum(g * u))
  lambda_full[live] <- u / cc * exp(-shift)
  u_full <- numeric(J)
  u_full[live] <- u
  list(loglik = f + base, lambda = lambda_full, u = u_full, gap = gap, promise = promise,
       iterations = iterations, beta = beta,
       mu = drop(P$A[, live, drop = FALSE] %*% (u / cc)) * r)
}

# The gradient of the profile log-likelihood in beta (envelope theorem:
# that of the log-likelihood at the profiled lambda).
mx_profile_gradient <- function(P, at) {
  drop(crossprod(P$X, P$N - at$mu))
}

# ---------------------------------------------------------------------------
# The pseudo-likelihood (Zhang 2002; Wellner & Zhang 2007)
# ---------------------------------------------------------------------------

# The running totals at the visits whose total is known (all visits before
# them known too), with the covariates of the visit.
mx_totals <- function(d, covariates = character(0)) {
  stopifnot(!anyNA(d$time), !anyNA(d$id))
  d <- d[order(d$id, d$time), , drop = FALSE]
  total <- stats::ave(d$count, d$id, FUN = cumsum)
  X <- as.matrix(d[covariates])
  storage.mode(X) <- "double"
  known <- !is.na(total) & stats::complete.cases(X)
  grid <- sort(unique(d$time[known]))
  list(N = total[known], at = match(d$time[known], grid), X = X[known, , drop = FALSE],
       grid = grid, covariates = covariates, constant = -sum(lgamma(total[known] + 1)),
       scale = if (ncol(X)) apply(X[known, , drop = FALSE], 2, stats::sd) else numeric(0))
}

# Weighted isotonic (non-decreasing) regression of y with weights w > 0 by
# pooling adjacent violators: the fitted value of each element.
mx_pava <- function(y, w) {
  n <- length(y)
  level <- numeric(n)
  weight <- numeric(n)
  size <- integer(n)
  b <- 0L
  for (i in seq_len(n)) {
    b <- b + 1L
    level[b] <- y[i]
    weight[b] <- w[i]
    size[b] <- 1L
    while (b > 1L && level[b - 1L] > level[b]) {
      wsum <- weight[b - 1L] + weight[b]
      level[b - 1L] <- (weight[b - 1L] * level[b - 1L] + weight[b] * level[b]) / wsum
      weight[b - 1L] <- wsum
      size[b - 1L] <- size[b - 1L] + size[b]
      b <- b - 1L
    }
  }
  rep(level[seq_len(b)], size[seq_len(b)])
}

# The profile pseudo-log-likelihood at beta: for fixed beta the best
# non-decreasing Lambda at the grid times is the isotonic regression of
# events / risk weighted by the risk.
mx_pseudo_profile <- function(Q, beta) {
  eta <- if (length(beta)) drop(Q$X %*% beta) else numeric(length(Q$N))
  shift <- max(eta)
  r <- exp(eta - shift)
  G <- length(Q$grid)
  Y <- mx_sum_at(Q$N, Q$at, G)
  W <- mx_sum_at(r, Q$at, G)
  Lambda <- mx_pava(Y / W, W)
  seen <- Y > 0
  loglik <- sum(Q$N * (eta - shift)) + sum(Y[seen] * log(Lambda[seen])) - sum(W * Lambda) +
    Q$constant
  list(loglik = loglik, Lambda = Lambda * exp(-shift), beta = beta, mu = Lambda[Q$at] * r)
}

mx_sum_at <- function(x, at, n) {
  out <- numeric(n)
  s <- rowsum(x, at)
  out[as.integer(rownames(s))] <- s[, 1]
  out
}

mx_pseudo_gradient <- function(Q, at) drop(crossprod(Q$X, Q$N - at$mu))

# ---------------------------------------------------------------------------
# The global maximum over beta (p <= 2)
# ---------------------------------------------------------------------------

# Scans the profile over a box of half-width `edge` on the scale of
# standardised covariates (beta * sd), polishes the best few local maxima
# by L-BFGS-B within `far` (with the profile's gradient), and says what the
# top is like:
#   status "finite":   a maximum inside;
#   "infinite": the profile does not fall along some direction out to 20
#               standardised units beyond the top, or still rises at
#               `far`: its sup is approached as coefficients grow
#               (`loglik` is the value reached);
#   "flat":     the profile is within 1e-9 (|l| + 1) of its top over a
#               stretch of length 0.001 (standardised) or more, or has no
#               curvature on one side of it, or is constant: a
#               coefficient the data cannot determine.
# `probes` are other coefficients (a fit's, say) to look at for that.
# `objective` is "mle" or "pseudo". Returns the maximum, its beta (on the
# covariates' own scale), the status, the distinct local maxima the polish
# reached (`modes`, best first: more than one where the profile is not
# concave) and the scan.
mx_global <- function(d, covariates, objective = c("mle", "pseudo"), edge = 10, step = NULL,
                      far = 40, top = 3L, probes = list()) {
  objective <- match.arg(objective)
  P <- if (objective == "mle") mx_panels(d, covariates) else mx_totals(d, covariates)
  p <- length(covariates)
  stopifnot(p <= 2L)
  scale <- P$scale
  if (p && any(!(scale > 0))) stop("a covariate is constant")
  warm <- NULL
  prof <- function(bs) {
    beta <- bs / scale
    if (objective == "mle") {
      at <- mx_profile(P, beta, start = warm)
      warm <<- if (is.finite(at$loglik)) at$u
      at
    } else {
      mx_pseudo_profile(P, beta)
    }
  }
  gradient <- function(at) {
    if (objective == "mle") mx_profile_gradient(P, at) else mx_pseudo_gradient(P, at)
  }
  if (p == 0L) {
    at <- prof(numeric(0))
    return(list(loglik = at$loglik, beta = numeric(0), status = "finite", at = at,
                objective = objective))
  }
  probes <- Filter(function(b) length(b) == p && all(is.finite(b)), probes)
  if (is.null(step)) step <- if (p == 1L) 0.25 else 1
  nodes <- seq(-edge, edge, by = step)
  if (p == 1L) {
    grid <- matrix(nodes, ncol = 1)
  } else {
    # Snake order, so that each point starts from its neighbour's baseline.
    grid <- as.matrix(expand.grid(a = nodes, b = nodes))
    row <- match(grid[, 2], nodes)
    grid[row %% 2 == 0, 1] <- rev(nodes)[match(grid[row %% 2 == 0, 1], nodes)]
  }
  values <- numeric(nrow(grid))
  for (i in seq_len(nrow(grid))) values[i] <- prof(grid[i, ])$loglik
  # Local maxima of the scan: nodes no lower than their neighbours.
  near <- as.matrix(stats::dist(grid)) <= step * 1.5 + 1e-9
  is_peak <- vapply(seq_len(nrow(grid)), function(i) {
    is.finite(values[i]) && all(values[i] >= values[near[i, ]] - 1e-12 * (abs(values[i]) + 1))
  }, TRUE)
  peaks <- which(is_peak)
  peaks <- utils::head(peaks[order(-values[peaks])], top)
  best <- NULL
  modes <- matrix(numeric(0), 0, p + 1L)
  for (i in peaks) {
    warm <- NULL
    fn <- function(bs) {
      at <- prof(bs)
      last <<- at
      -at$loglik
    }
    gr <- function(bs) {
      at <- if (!is.null(last) && isTRUE(all.equal(last$beta, bs / scale, tolerance = 0))) last
            else prof(bs)
      -gradient(at) / scale
    }
    last <- NULL
    o <- stats::optim(grid[i, ], fn, gr, method = "L-BFGS-B", lower = -far, upper = far,
                      control = list(factr = 1, pgtol = 0, maxit = 500))
    if (is.null(best) || -o$value > best$loglik) best <- list(loglik = -o$value, bs = o$par)
    seen <- nrow(modes) && any(sqrt(colSums((t(modes[, -1L, drop = FALSE]) - o$par)^2)) < 0.05)
    if (!seen) modes <- rbind(modes, c(-o$value, o$par))
  }
  warm <- NULL
  at <- prof(best$bs)
  # Flat: points a thousandth of a standardised unit or more apart within
  # 1e-9 (|l| + 1) of the top, among the scan, the local maxima, `probes`,
  # and rings of points around the top in many directions, including the
  # eigenvectors of the profile's Hessian there (along a ridge). A point
  # above the top moves the top there.
  slope <- function(bs) gradient(prof(bs)) / scale
  angles <- seq(0, 2 * pi, length.out = 25)[-25]
  for (round in 1:5) {
    tight <- 1e-9 * (abs(at$loglik) + 1)
    hessian <- vapply(seq_len(p), function(k) {
      e <- replace(numeric(p), k, 1e-4)
      (slope(best$bs + e) - slope(best$bs - e)) / 2e-4
    }, numeric(p))
    directions <- if (p == 1L) matrix(c(-1, 1), 1) else {
      v <- eigen((hessian + t(hessian)) / 2, symmetric = TRUE)$vectors
      cbind(rbind(cos(angles), sin(angles)), v, -v)
    }
    points <- rbind(grid, modes[, -1L, drop = FALSE],
                    do.call(rbind, lapply(probes, function(b) b * scale)),
                    t(best$bs + 0.001 * directions), t(best$bs + 0.01 * directions),
                    t(best$bs + 0.05 * directions))
    points <- points[apply(is.finite(points), 1, all), , drop = FALSE]
    level <- vapply(seq_len(nrow(points)), function(i) {
      if (i <= nrow(grid)) values[i] else prof(points[i, ])$loglik
    }, 0)
    if (max(level) <= at$loglik + tight) break
    best <- list(loglik = max(level), bs = points[which.max(level), ])
    at <- prof(best$bs)
  }
  flat <- rbind(points[level >= at$loglik - tight, , drop = FALSE], best$bs)
  # At infinity: the profile does not fall (beyond rounding) along some
  # direction out to 20 standardised units past the top: the direction
  # from 0 through the top, an axis, or the gradient there. Its rise out
  # there can be too small to see, so the value reached is reported.
  rising <- function(v) {
    if (!(sqrt(sum(v^2)) > 0)) return(FALSE)
    v <- v / sqrt(sum(v^2))
    path <- c(at$loglik, vapply(c(5, 10, 20), function(t) prof(best$bs + t * v)$loglik, 0))
    all(is.finite(path)) && all(diff(path) >= -tight)
  }
  outward <- cbind(best$bs, diag(p), -diag(p), slope(best$bs))
  infinite <- any(abs(best$bs) >= far - 1e-6) ||
    any(vapply(seq_len(ncol(outward)), function(k) rising(outward[, k]), TRUE))
  # A flat stretch too short for the rings: no curvature on one side of
  # the top, along an axis or an eigenvector of the Hessian (the profile's
  # curvature is on the scale of the events where it has any).
  g0 <- slope(best$bs)
  sides <- cbind(diag(p), -diag(p), if (p == 2L) directions[, 25:28])
  curvature <- vapply(seq_len(ncol(sides)), function(k) {
    v <- sides[, k]
    -sum((slope(best$bs + 1e-4 * v) - g0) * v) / 1e-4
  }, 0)
  unbent <- min(curvature) < 1e-7 * (sum(P$N) + 1)
  status <- if (diff(range(values)) < 1e-9 * (abs(at$loglik) + 1)) {
    "flat"                                # the baseline absorbs the covariates
  } else if (infinite) {
    "infinite"
  } else if (max(stats::dist(flat)) >= 0.001 - 1e-9 || unbent) {
    "flat"
  } else {
    "finite"
  }
  modes <- modes[order(-modes[, 1L]), , drop = FALSE]
  modes <- data.frame(loglik = modes[, 1L],
                      modes[, -1L, drop = FALSE] / rep(scale, each = nrow(modes)))
  names(modes) <- c("loglik", covariates)
  list(loglik = at$loglik, beta = stats::setNames(best$bs / scale, covariates),
       status = status, at = at, objective = objective, modes = modes,
       scan = stats::setNames(data.frame(grid / rep(scale, each = nrow(grid)), values),
                              c(covariates, "loglik")))
}
