# The estimating equation on the running totals (method = "mean"): its
# record and its fit.

# The estimating equation as the stages and the methods see it (see
# estimator()).
mean_estimator <- function() {
  list(
    method = "mean", on_totals = TRUE, has_likelihood = FALSE, has_objective = FALSE,
    percentile = TRUE,
    name = "estimating equation", solution = "estimating equation's solution", objective = NULL,
    title = function(fit) "estimating equation",
    check = function(visits, summary) {
      check_fixed_covariates(visits, "mean", summary)
      check_shared_times(visits, nobody = TRUE)
    },
    fit = function(visits, start, control) fit_mean(visits, start, control),
    refit = function(v, visits, start, control) fit_mean(v, list(beta = start$beta), control),
    explain = function(visits) check_shared_times(visits),
    report = function(visits) check_shared_times(visits, few = TRUE),
    profile = NULL,
    # With its own running totals as weights.
    information_at_zero = function(visits) {
      cells <- mean_cells(visits)
      information_on_cells(cells, cells$cell_count)
    },
    events = last_totals,
    # The equation's matrices at the point, and its own Lambda at each time.
    matrices = function(fit, visits, control) {
      cells <- mean_cells(visits)
      res <- native_mean_fit(cells, cells$cell_count, fit$coefficients, 0, control$tol)
      fit[c("Omega", "S")] <- res[c("Omega", "S")]
      fit$ratio <- as.vector(res$mu)
      fit
    },
    # Its residuals are those of its own Lambda at each time, not of the
    # monotone mean function reported.
    sandwich_pieces = function(fit, visits) {
      totals_sandwich_pieces(fit, visits, fit$ratio, seq_len(visits$n_grid))
    },
    band_pieces = function(object) {
      totals_pieces(object$visits, object$internal$beta, internal_baseline(object),
                    per_time = TRUE)
    })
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

# Weighted least-squares non-decreasing fit to `y` (`weight` positive):
# the isotonic regression of the pseudo-likelihood, on y * weight. A block
# of equal values keeps them as they are: their mean, as a ratio of sums,
# can differ from them in the last digit, which would make an increment of
# 1e-16 out of a flat stretch.
monotone_fit <- function(y, weight) {
  iso <- native_isotonic_blocks(y * weight, weight)
  block <- iso$block
  n <- length(y)
  fitted <- (iso$total / iso$weight)[block]
  # The blocks are runs; one is flat where no two neighbours in it differ.
  first <- which(!duplicated(block))
  last <- c(first[-1L] - 1L, n)
  differ <- cumsum(c(0, y[-1L] != y[-n]))
  flat <- (differ[last] - differ[first] == 0)[block]
  fitted[flat] <- y[flat]
  fitted
}
