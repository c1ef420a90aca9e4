# Small-sample correction of the sandwich variance.
#
# The middle of the sandwich, the subjects' estimating functions at the
# estimate, comes out too small in small samples, because each subject's
# residuals were fitted with that subject's help. The estimate has, besides
# the coefficients, one baseline parameter per visit time (per support point
# of the likelihood's baseline, per pooled block of the pseudo-likelihood's),
# each estimated from the few visits near its time: a visit's residual is
# shrunk by about its share of the risk there, which on a sparse grid of
# visit times is large. So the leverage that matters is that of all the
# parameters, not of the coefficients alone.
#
# The correction is that of Mancl & DeRouen (2001, Biometrics 57, 126-134)
# for generalised estimating equations: subject i's residual vector e_i is
# replaced by (I - H_ii)^-1 e_i, where H_ii is the subject's block of the hat
# matrix D J^-1 D' W of all the parameters (D the derivatives of the means,
# W the inverse working variances, Poisson here, J = D' W D). Split into the
# coefficients and the baseline, with Dt the derivatives in the coefficients
# less their projection on the baseline's (Dt = Db - Dl Jll^-1 Jlb) and
# L_i = Dl_i Jll^-1 Dl_i' the baseline's part of the subject's block, the
# Woodbury identity turns the subject's corrected term of the coefficients'
# sandwich into
#
#   u_i = (Q - C_i)^-1 g_i,  g_i = Dt_i' K_i e_i,  C_i = Dt_i' K_i Dt_i,
#   K_i = (V_i - L_i)^-1,    V_i = W_i^-1,
#
# with Q = Dt' W Dt the information of the coefficients with the baseline
# profiled out; the variance is sum_i u_i u_i'. Uncorrected, u_i =
# Q^-1 Dt_i' W_i e_i. Where every baseline parameter belongs to one visit
# time (or block) K_i is diagonal but for the subject's visits that share a
# block, and for a single visit at its time K_i = 1 / (mu (1 - h)), h the
# visit's share of the risk at that time; Q - C_i is the information that is
# left without the subject. Large samples make h and C_i small, and the
# correction vanishes.

#' @section The sandwich's small-sample correction:
#' The sandwich variance is corrected for small samples by default. Without
#' the correction it is too small where the subjects are few or the visit
#' times many: the baseline has a parameter per visit time (per time where
#' the likelihood's baseline rises, per block where the pseudo-likelihood's
#' is flat), each estimated from the few visits near its time, so each
#' subject's residuals were fitted partly by that subject and come out
#' smaller than its errors. The correction is that of Mancl & DeRouen
#' (2001, Biometrics 57, 126-134) for generalised estimating equations: the
#' residuals of each subject are multiplied by \eqn{(I - H_{ii})^{-1}}{(I -
#' H_ii)^-1}, where \eqn{H_{ii}}{H_ii} is the subject's block of the hat
#' matrix of all the parameters, the coefficients and the baseline's, with
#' Poisson working variances. A visit at a time it shares with few others
#' has a large leverage (about its share of the risk at that time), and
#' its residual is enlarged accordingly. The correction fades as the
#' subjects seen at each time grow in number, and costs little even with
#' thousands of subjects. In simulations with 100 and 200 subjects
#' (`bench/study.R` in the sources) the 95% Wald intervals of every method
#' cover 93% or more with it (94.5% on average at 100 subjects), where the
#' uncorrected sandwich of the estimating equation covers as little as 83%
#' on a sparse grid of visit times.
#'
#' `voskam_control(small_sample = FALSE)` gives the uncorrected sandwich,
#' and so does `vcov(fit, type = "sandwich", control =
#' voskam_control(small_sample = FALSE))` for a fit made with the default.
#' The fit records which it holds in `fit$var_correction`:
#' `"Mancl-DeRouen"`, `"none"` (uncorrected), or `NULL` for a variance other
#' than the sandwich; [summary()][summary.voskam()] says so. Where the
#' visits of one subject alone carry the information on a coefficient (a
#' covariate that only one subject has, say), its leverage is 1 and the
#' correction does not exist: the fit warns, naming the coefficient, and
#' gives no standard errors. The profile variance and the subject bootstrap
#' are not corrected, nor is the joint variance of the coefficients and the
#' baseline behind the delta-method bands of the mean function
#' ([baseline()], [predict.voskam()] with `type = "mean"`).
#' @md
#' @name voskam
NULL

# Whether a variance of type "sandwich" is corrected.
small_sample <- function(control) !identical(control$small_sample, FALSE)

correction_name <- "Mancl-DeRouen"

# The corrected sandwich of a fit on the internal scale (`fit` as for
# variance_of()).
corrected_variance <- function(fit, visits) {
  beta <- fit$coefficients
  pieces <- if (visits$method == "mle") {
    sg <- segments_of(fit, visits)
    if (sg$single && all(sg$e - sg$b == 1L)) {
      # A common schedule: each panel is one grid interval, whose increment
      # is a parameter of its own (the Poisson GLM of fit_mle_direct()).
      r <- exp(drop(sg$zt %*% beta))
      grouped_pieces(sg$zt, sg$panel_subject, sg$e, sg$count, fit$lambda[sg$e] * r,
                     sg$n_subjects)
    } else {
      support_pieces(sg, beta, fit$lambda)
    }
  } else {
    cells <- mean_cells(visits)
    Xt <- t(cells$X)
    grid <- cells$cell_grid + 1L
    # The estimating equation's residuals are those of its own Lambda at
    # each time, not of the monotone mean function reported.
    level <- if (visits$method == "mean") fit$ratio else fit$baseline_mean
    # The pseudo-likelihood's baseline parameters are its flat blocks.
    group <- if (visits$method == "pseudo") cumsum(c(TRUE, fit$lambda[-1L] > 0))[grid] else grid
    r <- exp(drop(Xt %*% beta))
    grouped_pieces(Xt, cells$cell_subject + 1L, group, cells$cell_count, level[grid] * r,
                   cells$n_subjects)
  }
  leverage_sandwich(pieces, rownames(visits$x))
}

# The pieces of the correction where every baseline parameter is the level
# of one group of observations (a visit time, a block): observation k of
# subject `subject[k]` in group `group[k]` has covariates Xt[k, ] (a row
# each), response y[k] and mean mu[k] = level(group) exp(x'beta), so that
# the derivatives in the log level are mu[k] for its group. Then Dt[k, ] =
# mu[k] (x[k, ] - xbar(group)), xbar the mean weighted by mu, and V_i - L_i
# is diag(mu) less mu mu' / S(group) for the subject's observations of each
# group, S(group) the group's total mean; its inverse (Sherman-Morrison) adds
# 1 / (S(group) - m) to diag(1 / mu) on those, m their own total. Where the
# subject holds all of a group's mean, its residuals and its Dt there sum
# to 0 (the group's own estimating equation), and so does that term
# (native_grouped_pieces()).
grouped_pieces <- function(Xt, subject, group, y, mu, n) {
  res <- native_grouped_pieces(Xt, subject - 1L, group - 1L, y, mu, max(group, 0L))
  list(subject = subject[res$kept], Dt = res$Dt, mu = res$mu, n = n, K_Dt = res$K_Dt,
       K_e = res$K_e)
}

# The pieces for the likelihood on segments, whose baseline parameters are
# its levels at the support points (see segments.R), by the native routine
# (native_support_pieces()): a panel's mean moves with the levels where its
# segments end (up) and start (down); the levels are profiled out under the
# expected information, and each subject's block V_i - L_i is solved with a
# ridge of 1e-8 times V_i, which keeps it solvable where a subject alone
# informs a level (its residuals and Dt vanish in that direction) without
# changing the rest.
support_pieces <- function(sg, beta, lambda) {
  support <- fitted_support(sg, beta, lambda)
  res <- native_support_pieces(sg, beta, support, cumsum(lambda)[support])
  list(subject = res$subject, Dt = res$Dt, mu = res$mu, n = sg$n_subjects, K_Dt = res$K_Dt,
       K_e = res$K_e)
}

# sum_i u_i u_i' from the pieces, u_i = (Q - C_i)^-1 g_i
# (native_leverage_sandwich()). A block Q - C_i whose Cholesky pivot falls
# below 1e-10 of Q's belongs to a subject whose visits alone carry the
# information on some coefficients (leverage 1): its correction, and so the
# variance, does not exist, and a warning names them.
leverage_sandwich <- function(pieces, names) {
  Dt <- pieces$Dt
  Q <- crossprod(Dt, Dt / pieces$mu)
  res <- native_leverage_sandwich(Dt, pieces$K_Dt, pieces$K_e, Q, diag(chol(Q))^2,
                                  pieces$subject - 1L, pieces$n)
  if (res$exists) return(res$V)
  p <- ncol(Dt)
  a <- rep(seq_len(p), p)
  b <- rep(seq_len(p), each = p)
  # Row s holds C_s by columns; symmetric up to rounding.
  C <- rowsum_all(Dt[, a, drop = FALSE] * pieces$K_Dt[, b, drop = FALSE], pieces$subject,
                  pieces$n)
  without_correction(Q, (C + C[, (b - 1L) * p + a, drop = FALSE]) / 2, names)
}

# The warning of a correction that does not exist, naming the coefficients
# that the subject of the largest leverage determines on its own; NA as the
# variance.
without_correction <- function(Q, C, names) {
  p <- nrow(Q)
  R <- chol(Q)
  # The leverages of subject s in the coefficients: the eigenvalues of
  # R^-T C_s R^-1, 1 where it alone informs a direction.
  top <- lapply(seq_len(nrow(C)), function(s) {
    e <- eigen(backsolve(R, t(backsolve(R, matrix(C[s, ], p, p), transpose = TRUE)),
                         transpose = TRUE), symmetric = TRUE)
    list(value = e$values[1L], direction = backsolve(R, e$vectors[, 1L]))
  })
  worst <- top[[which.max(vapply(top, `[[`, 0, "value"))]]
  size <- abs(worst$direction) * sqrt(diag(Q))
  lost <- names[size >= 0.25 * max(size)]
  warning(sprintf(paste0(
    "The small-sample correction of the sandwich does not exist: the visits of one subject ",
    "alone carry the information on %s, so no standard errors are given; ",
    "voskam_control(small_sample = FALSE) gives the uncorrected sandwich."),
    paste0("`", lost, "`", collapse = ", ")), call. = FALSE)
  matrix(NA_real_, p, p)
}

# How summary() names a sandwich's correction.
correction_note <- function(correction) {
  if (is.null(correction)) return("")
  if (identical(correction, "none")) return(", without small-sample correction")
  sprintf(", %s small-sample correction", correction)
}
