# The pieces of the fits on running totals (the pseudo-likelihood and the
# estimating equation) that their variances take: the joint information of
# the coefficients and the baseline for bands, and the small-sample
# corrected sandwich's pieces.

# Running totals (estimating equation and pseudo-likelihood): each visit's
# total has mean mu_t exp(x'beta), mu_t the baseline at its time, one
# parameter per run of grid times over which the baseline is flat (a
# pooled block of its isotonic regression, or a single time), each
# estimated by its equation sum (N - mu r) = 0 over the run; a run of level
# 0 (no events among those seen up to its end) is held fixed. The
# pseudo-likelihood's coefficients solve sum (N - mu r) x = 0 with those
# same mu. The estimating equation's solve it with the equation's own
# ratio at each time, so theirs is the equation with that ratio profiled
# out, sum (x - xbar_t) (N - ratio_t r), xbar_t the risk-weighted mean of
# the covariates at t: it does not involve the blocks, and its sandwich is
# that of the coefficients (`per_time`). The estimating functions are the
# subjects' sums of these.
totals_pieces <- function(visits, beta, baseline, per_time) {
  cells <- mean_cells(visits)
  X <- cells$X
  p <- nrow(X)
  K <- cells$n_grid
  k <- cells$cell_grid + 1L
  r <- if (p) exp(drop(crossprod(X, beta))) else rep.int(1, length(k))
  block <- cumsum(c(TRUE, diff(baseline) != 0))
  free <- baseline != 0
  free_block <- unique(block[free])
  col_of_grid <- ifelse(free, match(block, free_block), NA_integer_)
  qb <- length(free_block)
  q <- p + qb
  too_many_parameters(q)
  col <- col_of_grid[k]
  on <- !is.na(col)
  mu <- baseline[k]
  e <- cells$cell_count - mu * r
  Xt <- t(X)
  N <- cells$n_subjects
  subject <- cells$cell_subject + 1L
  J <- matrix(0, q, q)
  if (per_time) {
    weight <- rowsum_all(r, k, K)
    ratio <- (drop(rowsum_all(cells$cell_count, k, K)) / weight)[k]
    Xc <- Xt - (rowsum_all(Xt * r, k, K) / drop(weight))[k, , drop = FALSE]
    if (p) J[seq_len(p), seq_len(p)] <- crossprod(Xc * (ratio * r), Xc)
    Ub <- rowsum_all(Xc * (cells$cell_count - ratio * r), subject, N)
  } else {
    if (p) {
      J[seq_len(p), seq_len(p)] <- crossprod(Xt * (mu * r), Xt)
      J[seq_len(p), -seq_len(p)] <- t(rowsum_all((Xt * r)[on, , drop = FALSE], col[on], qb))
    }
    Ub <- rowsum_all(Xt * e, subject, N)
  }
  J[cbind(p + seq_len(qb), p + seq_len(qb))] <- drop(rowsum_all(r[on], col[on], qb))
  if (p) {
    J[-seq_len(p), seq_len(p)] <- rowsum_all((Xt * (mu * r))[on, , drop = FALSE], col[on], qb)
  }
  Ul <- Matrix::sparseMatrix(i = subject[on], j = col[on], x = e[on], dims = c(N, qb))
  U <- cbind(Matrix::Matrix(Ub, sparse = TRUE), Ul)
  M <- as.matrix(Matrix::crossprod(U))
  list(J = J, M = M, column = col_of_grid)
}

# The pieces of a fit on running totals whose baseline at grid time k is
# `level[k]`, a parameter of group `groups[k]` of grid times.
totals_sandwich_pieces <- function(fit, visits, level, groups) {
  cells <- mean_cells(visits)
  grid <- cells$cell_grid + 1L
  r <- exp(drop(crossprod(cells$X, fit$coefficients)))
  grouped_pieces(cells$X, cells$cell_subject + 1L, groups[grid], cells$cell_count,
                 level[grid] * r, cells$n_subjects)
}
