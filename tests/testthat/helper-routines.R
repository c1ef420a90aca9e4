# Small panel data sets in the zero-based expanded form of the native
# routines, the argument lists of the four routines, and the truths the
# tests compare them with.

# The registered routines, called by name as the package's own R code does.
routine_call <- function(routine, args) {
  do.call(.Call, c(list(paste0("_voskam_", routine)), args, list(PACKAGE = "voskam")))
}

# Every panel interval lies in exactly one grid interval, so each panel is
# one cell and the panel likelihood is the Poisson GLM of the cells on the
# covariates and one factor level per grid interval. Subjects drop out after
# a random number of intervals; the cells come in shuffled order and the
# covariate x1 changes from cell to cell.
routine_one_cell_data <- function(n_subjects = 30, seed = 1,
                                  beta = c(0.5, -0.4),
                                  lambda = c(1, 0.6, 1.4, 0.9)) {
  set.seed(seed)
  n_grid <- length(lambda)
  stay <- sample(2:n_grid, n_subjects, replace = TRUE)
  subject <- rep(seq_len(n_subjects), stay) - 1
  grid <- sequence(stay) - 1
  x1 <- round(rnorm(length(subject)), 2)
  x2 <- rbinom(n_subjects, 1, 0.5)[subject + 1]
  y <- rpois(length(subject), lambda[grid + 1] * exp(beta[1] * x1 + beta[2] * x2))
  cells <- sample(length(subject))  # cell c holds panel cells[c]
  frame <- data.frame(y = y, x1 = x1, x2 = x2, grid = grid, subject = subject)[cells, ]
  rownames(frame) <- NULL
  list(
    X = rbind(frame$x1, frame$x2),
    cell_subject = frame$subject,
    cell_grid = frame$grid,
    cell_panel = cells - 1,
    panel_count = as.double(y),
    panel_subject = subject,
    n_subjects = n_subjects,
    n_grid = n_grid,
    frame = frame
  )
}

# Panel intervals that span several grid intervals: each subject is seen at
# a random subset of the grid times, and a panel interval covers every grid
# interval since the previous visit. Covariates change from cell to cell.
routine_panel_data <- function(n_subjects = 25, seed = 2, beta = c(0.4, -0.5),
                               lambda = c(0.8, 0.5, 1.2, 0.7, 1)) {
  set.seed(seed)
  n_grid <- length(lambda)
  cells <- lapply(seq_len(n_subjects), function(i) {
    visits <- sort(sample(n_grid, sample(1:3, 1)))
    covered <- diff(c(0, visits))
    data.frame(subject = i - 1, panel = rep(seq_along(visits), covered),
               grid = sequence(covered, from = c(0, visits[-length(visits)]) + 1) - 1)
  })
  cells <- do.call(rbind, cells)
  panel_key <- paste(cells$subject, cells$panel)
  cells$panel <- match(panel_key, unique(panel_key)) - 1
  n <- nrow(cells)
  X <- rbind(round(rnorm(n), 2), rbinom(n_subjects, 1, 0.5)[cells$subject + 1])
  t <- lambda[cells$grid + 1] * exp(drop(beta %*% X))
  mu <- as.vector(rowsum(t, cells$panel, reorder = TRUE))
  panel_subject <- cells$subject[!duplicated(cells$panel)]
  list(
    X = X,
    cell_subject = cells$subject,
    cell_grid = cells$grid,
    cell_panel = cells$panel,
    panel_count = as.double(rpois(length(mu), mu)),
    panel_subject = panel_subject,
    n_subjects = n_subjects,
    n_grid = n_grid
  )
}

# The first eight arguments of the three panel routines.
panel_args <- function(d) {
  d[c("X", "cell_subject", "cell_grid", "cell_panel", "panel_count",
      "panel_subject", "n_subjects", "n_grid")]
}

em_args <- function(d, beta_start = numeric(nrow(d$X)),
                    lambda_start = rep(0.5, d$n_grid), max_iter = 1000,
                    tol = 1e-12, accelerate = TRUE) {
  c(panel_args(d), list(beta_start = beta_start, lambda_start = lambda_start,
                        max_iter = max_iter, tol = tol, accelerate = accelerate))
}

covariance_args <- function(d, beta, lambda) {
  c(panel_args(d), list(beta = beta, lambda = lambda))
}

profile_args <- function(d, beta, lambda = rep(0.5, d$n_grid), h = 1e-4,
                         max_iter = 1000, tol = 1e-12) {
  c(panel_args(d), list(beta = beta, lambda = lambda, h = h,
                        max_iter = max_iter, tol = tol))
}

# The one-cell data read as cells with counts, the input of the mean fit.
mean_args <- function(d, beta_start = numeric(nrow(d$X)), max_iter = 100,
                      tol = 1e-12) {
  list(X = d$X, cell_subject = d$cell_subject, cell_grid = d$cell_grid,
       cell_count = d$panel_count[d$cell_panel + 1], n_subjects = d$n_subjects,
       n_grid = d$n_grid, beta_start = beta_start, max_iter = max_iter, tol = tol)
}

# Poisson GLM of the cells with one free level per grid interval, fitted
# tightly enough to compare to 1e-6.
cell_glm <- function(d) {
  stats::glm(y ~ x1 + x2 + factor(grid) - 1, family = stats::poisson(),
             data = d$frame, control = stats::glm.control(epsilon = 1e-14, maxit = 100))
}

# Per-subject panel log-likelihood at the panel means mu.
subject_loglik_r <- function(d, mu) {
  ll <- stats::dpois(d$panel_count, mu, log = TRUE)
  out <- numeric(d$n_subjects)
  sums <- rowsum(ll, d$panel_subject)
  out[as.integer(rownames(sums)) + 1] <- sums
  out
}

panel_means_r <- function(d, beta, lambda) {
  t <- lambda[d$cell_grid + 1] * exp(drop(crossprod(d$X, beta)))
  out <- numeric(length(d$panel_count))
  sums <- rowsum(t, d$cell_panel)
  out[as.integer(rownames(sums)) + 1] <- sums
  out
}

# Baseline that maximises the panel likelihood at fixed beta. With one cell
# per panel interval it is the closed form count total / risk total; in
# general plain EM, iterated to a tight fixed point.
profile_baseline_r <- function(d, beta, lambda = rep(0.5, d$n_grid), tol = 1e-14,
                               max_iter = 50000) {
  r <- exp(drop(crossprod(d$X, beta)))
  risk_total <- tabulate_sum(r, d$cell_grid, d$n_grid)
  for (i in seq_len(max_iter)) {
    mu <- panel_means_r(d, beta, lambda)
    z <- r * lambda[d$cell_grid + 1] * d$panel_count[d$cell_panel + 1] /
      mu[d$cell_panel + 1]
    z[!is.finite(z)] <- 0
    updated <- tabulate_sum(z, d$cell_grid, d$n_grid) / risk_total
    done <- max(abs(updated - lambda)) <= tol * max(abs(lambda))
    lambda <- updated
    if (done) break
  }
  lambda
}

tabulate_sum <- function(values, index, n) {
  out <- numeric(n)
  sums <- rowsum(values, index)
  out[as.integer(rownames(sums)) + 1] <- sums
  out
}

profile_subject_loglik_r <- function(d, beta) {
  lambda <- profile_baseline_r(d, beta)
  subject_loglik_r(d, panel_means_r(d, beta, lambda))
}

# Per-subject score contributions of a cell-level Poisson glm with one
# level per grid interval: residuals times covariates centred at the fitted
# risk-weighted mean of their grid interval.
glm_subject_scores <- function(g, frame) {
  x <- cbind(frame$x1, frame$x2)
  centre <- rowsum(x * fitted(g), frame$grid) / as.vector(rowsum(fitted(g), frame$grid))
  unname(rowsum((frame$y - fitted(g)) * (x - centre[frame$grid + 1, ]), frame$subject))
}
