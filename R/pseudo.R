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
# routine's information. So each iteration of the native fit
# (src/pseudo_fit.cpp) takes the Newton step of the current blocks and
# halves it until l_p rises, the blocks being found afresh at every trial
# point; l_p concave, the steps converge, and once the blocks settle they
# are plain Newton steps. Blocks without events have Lambda = 0 and contribute
# nothing, nor does a block of one visit.

# The pseudo-likelihood as the stages and the methods see it (see
# estimator()).
pseudo_estimator <- function() {
  list(
    method = "pseudo", on_totals = TRUE, has_likelihood = FALSE, has_objective = TRUE,
    percentile = TRUE,
    name = "pseudo-likelihood", solution = "pseudo-likelihood",
    objective = "pseudo-log-likelihood",
    title = function(fit) "maximum pseudo-likelihood",
    check = function(visits, summary) check_fixed_covariates(visits, "pseudo", summary),
    fit = function(visits, start, control) fit_pseudo(visits, start, control),
    refit = function(v, visits, start, control) fit_pseudo(v, list(beta = start$beta), control),
    explain = function(visits) invisible(),
    report = function(visits) invisible(),
    profile = function(visits, fit, control) {
      d <- pseudo_data(visits)
      function(beta) {
        at <- pseudo_profile(d, beta)
        if (is.null(at)) NA_real_ else at$loglik
      }
    },
    information_at_zero = function(visits) pseudo_information_at_zero(visits),
    events = last_totals,
    matrices = function(fit, visits, control) {
      fit[c("Omega", "S")] <- pseudo_matrices(visits, fit$coefficients, fit$lambda)
      fit
    },
    # The pseudo-likelihood's baseline parameters are its flat blocks.
    sandwich_pieces = function(fit, visits) {
      totals_sandwich_pieces(fit, visits, fit$baseline_mean,
                             cumsum(c(TRUE, fit$lambda[-1L] > 0)))
    },
    band_pieces = function(object) {
      totals_pieces(object$visits, object$internal$beta, internal_baseline(object),
                    per_time = FALSE)
    })
}

# The fit on the internal (standardised) scale, from the visit table of the
# running totals (native_pseudo_fit(), in rounds: where the fitted rates
# run apart the coefficients are looked at between them). Gives what
# fit_mean() gives, and the pseudo-log-likelihood.
fit_pseudo <- function(visits, start, control) {
  d <- pseudo_data(visits)
  p <- nrow(d$cells$X)
  beta <- if (is.null(start$beta)) numeric(p) else to_internal(visits, start$beta)$beta
  state <- list(iterations = 0, converged = p == 0L, criterion = if (p) Inf else 0,
                trail = matrix(0, p, 0L), spread = numeric(0))
  repeat {
    res <- native_pseudo_fit(d$cells, d$count, beta, control$max_iter, control$tol, state)
    beta <- res$beta
    state <- res[c("iterations", "converged", "criterion", "trail", "spread")]
    if (res$status != "watch") break
    check_bounded(beta, visits, "pseudo-likelihood")
  }
  level <- res$level
  lambda <- diff(c(0, level))
  # l_p is concave, so a certified point is its maximum.
  m <- res[c("Omega", "S")]
  certificate <- equation_certificate(res$scores, -m$Omega * d$cells$n_subjects, visits,
                                      d$events, control, objective = res$loglik)
  if (certificate$definite && p) {
    # At the edge of a flat top the blocks of one side give the
    # information a curvature that the other side does not have: l_p is
    # probed either way along each direction of the information.
    objective <- function(beta) {
      at <- pseudo_profile(d, beta)
      if (is.null(at)) NA_real_ else at$loglik
    }
    flat <- flat_directions(visits, objective, beta, -m$Omega, res$loglik)
    if (ncol(flat)) {
      certificate$definite <- FALSE
      certificate$directions <- flat
      certificate$failed <- union(certificate$failed, "information")
      certificate$holds <- FALSE
    }
  }
  list(coefficients = beta, lambda = lambda, baseline_mean = level, loglik = NA_real_,
       pseudo_loglik = pseudo_loglik(d, beta, level), iterations = as.integer(res$iterations),
       converged = certificate$holds, algorithm = "pava-newton", criterion = res$criterion,
       drift = if (ncol(res$trail) == 10L) beta - res$trail[, 1L],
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
# weight, as the other estimators' information_at_zero gives it: the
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
pseudo_loglik <- function(d, beta, level) {
  count <- d$count
  X <- d$cells$X
  eta <- if (nrow(X)) as.vector(crossprod(X, beta)) else numeric(ncol(X))
  mean <- level[d$cells$cell_grid + 1L] * exp(eta)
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
