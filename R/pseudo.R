# Maximum pseudo-likelihood (method = "pseudo"): Zhang (2002, Biometrika 89,
# 39-48); Wellner & Zhang (2007, Ann. Statist. 35, 2106-2142).
#
# The running total N at each visit is read as a Poisson count with mean
# Lambda(t) exp(z'beta), the visits of a subject as independent, and
# Lambda is non-decreasing. For fixed beta the best Lambda at the grid times
# is the weighted isotonic regression of (events / risk) at each time, with
# the risk totals as weights: it is constant on blocks of adjacent grid
# times, Lambda_b = Y_b / W_b(beta) (events over risk in the block). With it
# profiled out,
#
#   l_p(beta) = sum N z'beta + sum_b Y_b (log(Y_b / W_b(beta)) - 1),
#
# which is concave (the maximum, over a convex set, of a function jointly
# concave in beta and log Lambda) and continuously differentiable. Its
# gradient is the estimating function that the mean routine solves when its
# "grid" is the blocks, sum N (z - zbar_b(beta)) with zbar_b the risk-weighted
# mean of block b, and while the blocks stay the same its Hessian is that
# routine's information. So each iteration takes the Newton step of the
# current blocks (from the routine, with no update of its own) and halves it
# until l_p rises, the blocks being found afresh at every trial point; l_p
# concave, the steps converge, and once the blocks settle they are plain
# Newton steps. Blocks without events have Lambda = 0 and contribute
# nothing, nor does a block of one visit.

# The fit on the internal (standardised) scale, from the visit table of the
# running totals. Gives what fit_mean() gives, and the pseudo-log-likelihood.
fit_pseudo <- function(visits, start, control) {
  d <- pseudo_data(visits)
  p <- nrow(d$cells$X)
  beta <- if (is.null(start$beta)) numeric(p) else to_internal(visits, start$beta)$beta
  at <- pseudo_profile(d, beta)
  if (is.null(at)) {
    stop("The starting coefficients make the linear predictor overflow; give a smaller `start`.",
         call. = FALSE)
  }
  iterations <- 0L
  spread <- numeric(0)
  trail <- list()
  converged <- p == 0L
  criterion <- if (converged) 0 else Inf
  while (!converged && iterations < control$max_iter) {
    res <- block_fit(d, beta, at$block)
    score <- colSums(res$scores)
    step <- newton_direction(-res$Omega * d$cells$n_subjects, score, d$events)
    slope <- sum(score * step)
    # l_p is a sum of many terms: near the top its rise can be lost to
    # rounding, and a step that changes it by no more than that is taken.
    slack <- 1e-12 * (abs(at$loglik) + 1)
    size <- 1
    repeat {
      trial <- pseudo_profile(d, beta + size * step)
      if (!is.null(trial) && trial$loglik >= at$loglik + 1e-4 * size * slope - slack) break
      size <- size / 2
      if (size < 1e-10) break
    }
    iterations <- iterations + 1L
    if (size < 1e-10) {
      # No trial point rises: beta is at the top as far as l_p can tell,
      # if the rise the step promised is lost in rounding too.
      converged <- slope <= 1e-8 * (abs(at$loglik) + 1)
      if (converged) criterion <- 0
      break
    }
    criterion <- max(abs(trial$beta - beta)) / (max(abs(beta)) + control$tol)
    beta <- trial$beta
    at <- trial
    converged <- criterion < control$tol
    trail <- c(utils::tail(trail, 9L), list(beta))
    spread <- c(spread, diff(at$eta_range))
    if (!converged && running_away(spread)) check_bounded(beta, visits, "pseudo")
  }
  level <- at$level[at$block]
  lambda <- diff(c(0, level))
  # The blocks of the baseline are those of its flat runs, as the sandwich
  # has them; l_p is concave, so a certified point is its maximum.
  m <- block_fit(d, beta, cumsum(c(TRUE, lambda[-1L] > 0)))
  certificate <- equation_certificate(m$scores, -m$Omega * d$cells$n_subjects, visits,
                                      d$events, control, objective = at$loglik)
  if (certificate$definite && p) {
    # At the edge of a flat top the blocks of one side give the
    # information a curvature that the other side does not have: l_p is
    # probed either way along each direction of the information.
    objective <- function(beta) {
      at <- pseudo_profile(d, beta)
      if (is.null(at)) NA_real_ else at$loglik
    }
    flat <- flat_directions(visits, objective, beta, -m$Omega, at$loglik)
    if (ncol(flat)) {
      certificate$definite <- FALSE
      certificate$directions <- flat
      certificate$failed <- union(certificate$failed, "information")
      certificate$holds <- FALSE
    }
  }
  list(coefficients = beta, lambda = lambda, baseline_mean = level, loglik = NA_real_,
       pseudo_loglik = pseudo_loglik(d, at), iterations = iterations,
       converged = certificate$holds, algorithm = "pava-newton", criterion = criterion,
       drift = if (length(trail) == 10L) beta - trail[[1L]],
       start_method = if (is.null(start$beta)) "zero" else "user",
       certificate = certificate, Omega = m$Omega, S = m$S)
}

# The matrices of the sandwich at a solution: list(Omega, S), from the
# estimating functions sum_j (z_ij - zbar_b(t_ij)) (N_ij - Lambda(t_ij)
# exp(z_ij'beta)) of the subjects, the block means standing in for
# E[z exp(z'beta) | t] / E[exp(z'beta) | t] (Wellner & Zhang 2007). The
# blocks are the runs of grid times over which the baseline is flat.
pseudo_matrices <- function(visits, beta, lambda, d = pseudo_data(visits)) {
  block <- cumsum(c(TRUE, lambda[-1L] > 0))
  res <- block_fit(d, beta, block)
  list(Omega = res$Omega, S = res$S)
}

# Minus the average information at zero coefficients, with the total
# weight, as information_at_zero() gives it for the other methods: the
# pseudo-likelihood compares covariates within the blocks of the isotonic
# baseline, not within single visit times, which may hold one visit each.
pseudo_information_at_zero <- function(visits) {
  d <- pseudo_data(visits)
  beta <- numeric(nrow(d$cells$X))
  list(Omega = block_fit(d, beta, pseudo_profile(d, beta)$block)$Omega, weight = d$events)
}

# The cells of the running totals, their counts and events.
pseudo_data <- function(visits) {
  cells <- mean_cells(visits)
  count <- cells$cell_count
  list(cells = cells, count = count, events = sum(count))
}

# l_p at beta (native_pseudo_profile()), with the blocks and the baseline
# level of each block and the range of the linear predictor; NULL where
# the linear predictor overflows or every risk at a grid time underflows.
pseudo_profile <- function(d, beta) {
  at <- native_pseudo_profile(d$cells, d$count, beta)
  if (at$status != "ok") return(NULL)
  list(beta = beta, eta_range = at$eta_range, block = at$block, level = at$level,
       loglik = at$loglik)
}

# The full pseudo-log-likelihood at a point of the fit, with the Poisson
# constant -log N! of each visit (lgamma, so that counts need not be whole).
pseudo_loglik <- function(d, at) {
  count <- d$count
  X <- d$cells$X
  eta <- if (nrow(X)) as.vector(crossprod(X, at$beta)) else numeric(ncol(X))
  mean <- at$level[at$block][d$cells$cell_grid + 1L] * exp(eta)
  seen <- count > 0
  sum(count[seen] * log(mean[seen])) - sum(mean) - sum(lgamma(count + 1))
}

# The mean routine on the blocks, at beta and with no update: its score,
# information, subject contributions and their outer product there.
block_fit <- function(d, beta, block) {
  cells <- d$cells
  cells$cell_grid <- block[cells$cell_grid + 1L] - 1L
  cells$n_grid <- block[length(block)]
  native_mean_fit(cells, d$count, beta, 0, 1e-8)
}

# The Newton step for the information `info` and score `score`. Where the
# blocks leave a direction without information (a covariate constant within
# every block with events), a ridge of growing size on the scale of the
# events makes the step finite; l_p decides how much of it is taken.
newton_direction <- function(info, score, events) {
  p <- length(score)
  ridge <- 0
  repeat {
    R <- tryCatch(chol(info + diag(ridge, p)), error = function(e) NULL)
    if (!is.null(R) && min(diag(R))^2 > 1e-12 * max(diag(info), ridge)) {
      return(backsolve(R, forwardsolve(t(R), score)))
    }
    ridge <- if (ridge == 0) 1e-8 * max(events, max(diag(info))) else ridge * 100
  }
}

# The pseudo-likelihood can rise without bound in the coefficients (for
# instance where the visits with some values of a covariate have no events),
# as a Poisson regression can: Newton steps then go on at about the same
# size for ever. Fitted rates that have drawn apart at every one of the last
# ten steps, to beyond what check_bounded() accepts of a solution, are
# taken for that; a fit from a far start draws them together instead.
running_away <- function(spread) {
  k <- length(spread)
  k > 10L && spread[k] > 30 && all(diff(spread[(k - 10L):k]) > 0)
}

# Whether an iteration still going after `iterations` steps, with the
# rates' `spread` of every step, may be creeping toward a top at infinity:
# at 100, 200, 400, ... steps, where two fitted rates are e^8 apart and
# their spread grew over the last ten steps (not at every one: steps of the
# baseline alone may narrow it a little).
creeping <- function(iterations, spread) {
  k <- length(spread)
  if (iterations %% 100L || k <= 10L) return(FALSE)
  m <- iterations %/% 100L
  bitwAnd(m, m - 1L) == 0L && spread[k] > 8 && spread[k] > spread[k - 10L]
}
