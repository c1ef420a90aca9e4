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

# Whether a variance of type "sandwich" is corrected.
small_sample <- function(control) !identical(control$small_sample, FALSE)

correction_name <- "Mancl-DeRouen"

# The corrected sandwich of a fit on the internal scale (`fit` as for
# variance_of()).
corrected_variance <- function(fit, visits, est) {
  pieces <- est$sandwich_pieces(fit, visits)
  leverage_sandwich(pieces, rownames(visits$x))
}

# The pieces of the correction where every baseline parameter is the level
# of one group of observations (a visit time, a block): observation k of
# subject `subject[k]` in group `group[k]` has covariates X[, k] (a column
# each), response y[k] and mean mu[k] = level(group) exp(x'beta), so that
# the derivatives in the log level are mu[k] for its group. Then Dt[k, ] =
# mu[k] (x[k, ] - xbar(group)), xbar the mean weighted by mu, and V_i - L_i
# is diag(mu) less mu mu' / S(group) for the subject's observations of each
# group, S(group) the group's total mean; its inverse (Sherman-Morrison) adds
# 1 / (S(group) - m) to diag(1 / mu) on those, m their own total. Where the
# subject holds all of a group's mean, its residuals and its Dt there sum
# to 0 (the group's own estimating equation), and so does that term
# (native_grouped_pieces()).
grouped_pieces <- function(X, subject, group, y, mu, n) {
  res <- native_grouped_pieces(X, subject - 1L, group - 1L, y, mu, max(group, 0L))
  list(subject = subject[res$kept], Dt = res$Dt, mu = res$mu, n = n, K_Dt = res$K_Dt,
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
