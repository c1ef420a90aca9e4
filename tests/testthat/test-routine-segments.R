# The routines of the likelihood on segments through .Call: a point, the
# Newton fit with support reduction in rounds, the certificate, and the
# pieces of the variances and bands.

# Four subjects on five grid intervals, two covariates; the second panel of
# subject 2 has two segments (its covariates change within it).
segment_fixture <- function() {
  list(Z = cbind(c(0, 0, 1, 1, 0, 0, 1, 1, 0), c(0.3, 0.3, -0.2, 0.4, 1, 1, -0.5, -0.5, 0.1)),
       start = c(0L, 2L, 0L, 1L, 0L, 3L, 0L, 2L, 0L), end = c(2L, 5L, 1L, 4L, 3L, 5L, 2L, 5L, 5L),
       panel = c(0L, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 3L), count = c(1, 4, 0, 3, 2, 2, 1, 3),
       n_grid = 5L)
}
seg_args <- function(s) list(s$Z, s$start, s$end, s$panel, s$count, s$n_grid)
seg_point <- function(s, beta, support, level) {
  routine_call("segment_point_cpp", c(seg_args(s), list(beta, support, level)))
}
seg_newton <- function(s, beta, support, level, free = TRUE, max_iter = 1000, counts = c(0, 1),
                       trail = matrix(0, length(beta), 0), spread = numeric(0)) {
  routine_call("support_newton_cpp", c(seg_args(s), list(
    beta, support, level, free, FALSE, max_iter, 1e-10, 1e-8, 1e-8, 0, counts, trail, spread)))
}
seg_certificate <- function(s, beta, support, level) {
  routine_call("segment_certificate_cpp", c(seg_args(s), list(beta, support, level, 1e-8)))
}

# The log-likelihood from the model's definition, without log N!.
seg_loglik <- function(s, beta, increment) {
  Lambda <- c(0, cumsum(increment))
  mu <- rowsum(exp(drop(s$Z %*% beta)) * (Lambda[s$end + 1] - Lambda[s$start + 1]), s$panel,
               reorder = TRUE)[, 1]
  sum(ifelse(s$count > 0, s$count * log(mu), 0)) - sum(mu)
}

test_that("a point's log-likelihood is the model's, and its flat levels are those without events", {
  s <- segment_fixture()
  cases <- list(
    list(beta = c(0.2, -0.3), increment = c(0.4, 0.2, 0.5, 0.1, 0.3)),
    list(beta = c(-1, 0.5), increment = c(0.6, 0, 0, 1.1, 0.2)),
    list(beta = c(0, 0), increment = c(1, 0, 0, 0, 1))
  )
  for (case in cases) {
    support <- which(case$increment > 0)
    at <- seg_point(s, case$beta, support, cumsum(case$increment)[support])
    expect_equal(at$loglik, seg_loglik(s, case$beta, case$increment), tolerance = 1e-13)
    expect_true(at$finite_rates)
    expect_identical(at$eta_range, range(s$Z %*% case$beta))
  }
  # No mean where events were seen; a rate beyond the doubles.
  expect_identical(seg_point(s, c(0, 0), 5L, 1)$loglik, -Inf)
  expect_false(seg_point(s, c(800, 0), 1:5, 1:5)$finite_rates)
  # Without any events after the first panel, the later levels move nothing.
  s0 <- s
  s0$count <- c(1, 0, 0, 0, 0, 0, 0, 0)
  expect_identical(seg_point(s0, c(0, 0), c(2L, 3L, 5L), c(1, 2, 3))$flat, c(FALSE, TRUE, TRUE))
})

test_that("the Newton fit reaches the maximum of a plain maximiser, in one call or in rounds", {
  s <- segment_fixture()
  fit <- seg_newton(s, c(0, 0), 1:5, 1:5 * 0.5)
  expect_identical(fit$status, "top")
  expect_true(fit$converged)
  expect_true(fit$certificate$baseline_ok)
  expect_lte(fit$certificate$rise, fit$certificate$tolerance)
  # The same likelihood over the coefficients and log-increments, by optim
  # from the fit's neighbourhood and from far: none higher.
  objective <- function(theta) -seg_loglik(s, theta[1:2], exp(theta[-(1:2)]))
  for (from in list(c(0, 0, rep(log(0.5), 5)), c(1, -1, rep(0, 5)))) {
    best <- optim(from, objective, method = "BFGS", control = list(maxit = 5000, reltol = 1e-14))
    expect_gte(fit$loglik, -best$value - 1e-8)
  }
  # Increments held at 0 by the fit: the plain maximiser drives them toward 0.
  increment <- diff(c(0, fit$level))
  expect_equal(fit$loglik, seg_loglik(s, fit$beta, replace(numeric(5), fit$support, increment)),
               tolerance = 1e-13)
  # Round by round (one iteration each), the path is the one call's.
  state <- list(counts = c(0, 1), trail = matrix(0, 2, 0), spread = numeric(0))
  at <- list(beta = c(0, 0), support = 1:5, level = 1:5 * 0.5)
  repeat {
    r <- seg_newton(s, at$beta, at$support, at$level, max_iter = state$counts[1] + 1,
                    counts = state$counts, trail = state$trail, spread = state$spread)
    at <- r[c("beta", "support", "level")]
    state <- r[c("counts", "trail", "spread")]
    if (r$status != "max_iter") break
  }
  expect_identical(r[c("beta", "support", "level", "loglik", "counts")],
                   fit[c("beta", "support", "level", "loglik", "counts")])
  # The levels alone, at the fit's coefficients, stay where they are.
  levels <- seg_newton(s, fit$beta, fit$support, fit$level, free = FALSE)
  expect_null(levels$certificate)
  expect_equal(levels$loglik, fit$loglik, tolerance = 1e-12)
})

test_that("the certificate holds at the maximum and names what fails off it", {
  s <- segment_fixture()
  fit <- seg_newton(s, c(0, 0), 1:5, 1:5 * 0.5)
  top <- seg_certificate(s, fit$beta, fit$support, fit$level)
  expect_true(top$baseline_ok)
  expect_lte(top$rise, top$tolerance)
  expect_gt(min(eigen(top$profile)$values), 1e-8)
  moved <- seg_certificate(s, fit$beta + c(0.3, 0), fit$support, fit$level)
  expect_gt(moved$rise, 1e-3)
  doubled <- seg_certificate(s, fit$beta, fit$support, 2 * fit$level)
  expect_false(doubled$baseline_ok)
})

test_that("the segment routines refuse what they cannot read", {
  s <- segment_fixture()
  m <- routine_messages
  call <- function(t) seg_point(t, c(0, 0), 1:5, 1:5)
  cases <- list(
    list(what = "a start beyond the segments", s = within(s, start <- start[-1]),
         msg = m$segment_lengths),
    list(what = "a segment ending before it starts", s = within(s, end[2] <- 1L),
         msg = m$segment_positions),
    list(what = "an end beyond the grid", s = within(s, end[2] <- 6L), msg = m$segment_positions),
    list(what = "a panel without a count", s = within(s, panel[1] <- 8L),
         msg = m$segment_positions),
    list(what = "a negative count", s = within(s, count[1] <- -1), msg = m$segment_positions),
    list(what = "a missing count", s = within(s, count[1] <- NA), msg = m$segment_positions)
  )
  for (case in cases) expect_error(call(case$s), case$msg, fixed = TRUE, info = case$what)
  points <- list(
    list(what = "one coefficient short", beta = 0, support = 1:5, level = 1:5),
    list(what = "support not increasing", beta = c(0, 0), support = c(2L, 1L), level = 1:2),
    list(what = "support at 0", beta = c(0, 0), support = 0:2, level = 1:3),
    list(what = "support beyond the grid", beta = c(0, 0), support = 5:6, level = 1:2),
    list(what = "a level short", beta = c(0, 0), support = 1:3, level = 1:2),
    list(what = "levels falling", beta = c(0, 0), support = 1:3, level = 3:1),
    list(what = "a level below 0", beta = c(0, 0), support = 1:3, level = c(-1, 1, 2)),
    list(what = "a level not finite", beta = c(0, 0), support = 1:3, level = c(1, 2, Inf)),
    list(what = "a level missing", beta = c(0, 0), support = 1:3, level = c(1, NA, 3))
  )
  for (case in points) {
    msg <- if (length(case$beta) != 2) m$segment_beta else m$segment_support
    for (routine in list(seg_point, seg_certificate, seg_newton)) {
      expect_error(routine(s, case$beta, case$support, case$level), msg, fixed = TRUE,
                   info = case$what)
    }
  }
  # Where the likelihood is not finite there is nothing to climb or certify.
  for (case in list(list(what = "an overflowing rate", beta = c(800, 0), support = 1:5),
                    list(what = "no mean with events", beta = c(0, 0), support = 5L),
                    list(what = "a covariate not a number", beta = c(0, 0), support = 1:5,
                         Z = within(s, Z[1, 1] <- NaN)$Z))) {
    t <- if (is.null(case$Z)) s else within(s, Z <- case$Z)
    level <- seq_along(case$support)
    expect_error(seg_newton(t, case$beta, case$support, level), m$segment_start, fixed = TRUE,
                 info = case$what)
    expect_error(seg_certificate(t, case$beta, case$support, level), m$segment_start,
                 fixed = TRUE, info = case$what)
  }
  for (counts in list(0, c(NaN, 1), c(-1, 1), c(0, 2^32))) {
    expect_error(seg_newton(s, c(0, 0), 1:5, 1:5, counts = counts), m$segment_state,
                 fixed = TRUE, info = deparse(counts))
  }
  expect_error(seg_newton(s, c(0, 0), 1:5, 1:5, trail = matrix(0, 1, 1)), m$segment_state,
               fixed = TRUE)
  expect_error(seg_newton(s, c(0, 0), 1:5, 1:5, trail = matrix(0, 2, 11)), m$segment_state,
               fixed = TRUE)
})

test_that("without events there is no support, and the fits say what they can", {
  s <- segment_fixture()
  s$count[] <- 0
  # The baseline alone with no support: nothing to move, the top at once.
  levels <- seg_newton(s, c(0.1, 0.2), integer(0), numeric(0), free = FALSE)
  expect_identical(levels$status, "top")
  expect_identical(levels$support, integer(0))
  expect_equal(levels$loglik, 0)
  expect_identical(seg_point(s, c(0, 0), integer(0), numeric(0))$flat, logical(0))
})

test_that("the pieces of the small-sample correction come for the panels with a mean", {
  s <- segment_fixture()
  fit <- seg_newton(s, c(0, 0), 1:5, 1:5 * 0.5)
  subject <- c(0L, 0L, 1L, 1L, 2L, 2L, 3L, 3L)
  pieces <- function(t = s, sub = subject, support = fit$support, level = fit$level) {
    routine_call("support_pieces_cpp", c(seg_args(t), list(fit$beta, support, level, sub)))
  }
  at <- pieces()
  expect_identical(at$subject, subject[at$panel] + 1L)
  expect_identical(dim(at$Dt), c(length(at$panel), 2L))
  expect_identical(dim(at$K_Dt), dim(at$Dt))
  expect_length(at$K_e, length(at$panel))
  expect_true(all(at$mu > 0))
  m <- routine_messages
  expect_error(pieces(sub = subject[-1]), m$pieces_subjects, fixed = TRUE)
  # Every segment across the whole grid: the first level moves no panel.
  empty <- within(s, { start[] <- 0L; end[] <- 5L })
  expect_error(routine_call("support_pieces_cpp", c(seg_args(empty), list(c(0, 0), 2:3, c(1, 2),
                                                                          subject))),
               m$pieces_singular_levels, fixed = TRUE)
})

# Each subject's log-likelihood from the model's definition, in the
# coefficients and the levels at `support`.
seg_subject_loglik <- function(s, subject, support) {
  function(theta) {
    beta <- theta[1:2]
    increment <- numeric(s$n_grid)
    increment[support] <- diff(c(0, theta[-(1:2)]))
    Lambda <- c(0, cumsum(increment))
    mu <- rowsum(exp(drop(s$Z %*% beta)) * (Lambda[s$end + 1] - Lambda[s$start + 1]), s$panel,
                 reorder = TRUE)[, 1]
    drop(rowsum(ifelse(s$count > 0, s$count * log(mu), 0) - mu, subject, reorder = TRUE))
  }
}

test_that("the pieces of the variances and bands are the subjects' derivatives", {
  s <- segment_fixture()
  fit <- seg_newton(s, c(0, 0), 1:5, 1:5 * 0.5)
  subject <- c(0L, 0L, 1L, 1L, 2L, 2L, 3L, 3L)
  at <- c(seg_args(s), list(fit$beta, fit$support, fit$level))
  theta <- c(fit$beta, fit$level)
  # Steps that keep every increment positive.
  small <- list(d = 1e-4)
  U <- numDeriv::jacobian(seg_subject_loglik(s, subject, fit$support), theta,
                          method.args = small)
  products <- routine_call("score_products_cpp", c(at, list(subject, 4L)))
  expect_equal(products$M, crossprod(U), tolerance = 1e-7)
  d <- routine_call("segment_derivatives_cpp", c(at, list(TRUE)))
  expect_lt(max(abs(d$gradient - colSums(U))), 1e-6)
  # The expected information is the observed one with each count at its mean.
  expected <- routine_call("segment_derivatives_cpp", c(at, list(FALSE)))
  expect_equal(dim(expected$info), dim(d$info))
  expect_true(all(diag(expected$info) > 0))
  # Profile scores: each subject's log-likelihood after the coefficient
  # moved by h and the baseline refitted; they sum to the profile
  # likelihood's change over h.
  h <- 0.01
  prof <- routine_call("profile_scores_cpp", c(at, list(h, 1000L, 1e-10, 1e-12, 1e-8, subject,
                                                        4L)))
  expect_true(all(prof$converged))
  expect_identical(prof$info, d$info)
  for (k in 1:2) {
    moved <- fit$beta
    moved[k] <- moved[k] + h
    refit <- seg_newton(s, moved, fit$support, fit$level, free = FALSE)
    expect_equal(sum(prof$scores[, k]), (refit$loglik - fit$loglik) / h, tolerance = 1e-8)
  }
})

test_that("the support of a fitted baseline leaves out what EM left small and idle", {
  s <- segment_fixture()
  fit <- seg_newton(s, c(0, 0), 1:5, 1:5 * 0.5)
  lambda <- numeric(s$n_grid)
  lambda[fit$support] <- diff(c(0, fit$level))
  support <- function(lambda) {
    routine_call("fitted_support_cpp", c(seg_args(s), list(fit$beta, lambda)))$support
  }
  expect_identical(support(lambda), fit$support)
  # A held increment EM left at 1e-9 whose slope says it is 0 at the top.
  held <- setdiff(seq_len(s$n_grid), fit$support)
  skip_if(!length(held))
  for (j in held) expect_identical(support(replace(lambda, j, 1e-9 * max(lambda))), fit$support)
})

test_that("the routines of the variances refuse what they cannot read", {
  s <- segment_fixture()
  m <- routine_messages
  subject <- c(0L, 0L, 1L, 1L, 2L, 2L, 3L, 3L)
  lambda <- rep(0.5, 5)
  point <- list(c(0, 0), 1:5, 1:5 * 0.5)
  calls <- list(
    fitted_support_cpp = function(lambda = rep(0.5, 5), sub = subject, n = 4L, h = 0.1)
      c(seg_args(s), list(c(0, 0), lambda)),
    segment_covariance_cpp = function(lambda = rep(0.5, 5), sub = subject, n = 4L, h = 0.1)
      c(seg_args(s), list(c(0, 0), lambda, sub, n)),
    profile_scores_cpp = function(lambda = NULL, sub = subject, n = 4L, h = 0.1)
      c(seg_args(s), point, list(h, 100L, 1e-8, 1e-8, 1e-8, sub, n)),
    score_products_cpp = function(lambda = NULL, sub = subject, n = 4L, h = 0.1)
      c(seg_args(s), point, list(sub, n))
  )
  cases <- list(
    list(what = "lambda short", args = list(lambda = rep(0.5, 4)), msg = m$segment_lambda,
         routines = c("fitted_support_cpp", "segment_covariance_cpp")),
    list(what = "lambda negative", args = list(lambda = c(-1, 1, 1, 1, 1)),
         msg = m$segment_lambda, routines = c("fitted_support_cpp", "segment_covariance_cpp")),
    list(what = "lambda missing", args = list(lambda = c(NA, 1, 1, 1, 1)),
         msg = m$segment_lambda, routines = c("fitted_support_cpp", "segment_covariance_cpp")),
    list(what = "a subject short", args = list(sub = subject[-1]), msg = m$pieces_subjects,
         routines = names(calls)[-1]),
    list(what = "a subject beyond n_subjects", args = list(n = 3L),
         msg = m$panel_subject_order, routines = names(calls)[-1]),
    list(what = "a subject's panels apart", args = list(sub = c(0L, 1L, 0L, 1L, 2L, 2L, 3L, 3L)),
         msg = m$panel_subject_order, routines = names(calls)[-1]),
    list(what = "h of 0", args = list(h = 0), msg = m$profile_h, routines = "profile_scores_cpp"),
    list(what = "h missing", args = list(h = NA_real_), msg = m$profile_h,
         routines = "profile_scores_cpp"),
    list(what = "h overflowing a rate", args = list(h = 1e3), msg = m$profile_moved_overflow,
         routines = "profile_scores_cpp")
  )
  for (case in cases) {
    for (routine in case$routines) {
      expect_error(routine_call(routine, do.call(calls[[routine]], case$args)), case$msg,
                   fixed = TRUE, info = paste(case$what, routine))
    }
  }
  big <- within(s, Z[1, 1] <- 800)
  expect_error(routine_call("segment_covariance_cpp", c(seg_args(big), list(c(1, 0), lambda,
                                                                            subject, 4L))),
               m$covariance_overflow, fixed = TRUE)
  expect_error(routine_call("fitted_support_cpp", c(seg_args(big), list(c(1, 0), lambda))),
               m$segment_start, fixed = TRUE)
})

test_that("the corrected sandwich's sum over subjects is sum u u' with u = (Q - C)^-1 g", {
  set.seed(12)
  K <- 30
  p <- 2
  subject <- sort(sample(0:7, K, replace = TRUE))
  Dt <- matrix(rnorm(K * p), K)
  mu <- rexp(K) + 0.5
  K_Dt <- Dt / mu * 0.3
  K_e <- rnorm(K)
  Q <- crossprod(Dt, Dt / mu)
  floor <- diag(chol(Q))^2
  base <- list(Dt = Dt, K_Dt = K_Dt, K_e = K_e, Q = Q, floor = floor, sub = subject, n = 8L)
  call <- function(...) {
    args <- utils::modifyList(base, list(...))
    routine_call("leverage_sandwich_cpp", unname(args[names(base)]))
  }
  res <- call()
  expect_true(res$exists)
  # By R, subject by subject.
  V <- matrix(0, p, p)
  for (s in 0:7) {
    rows <- subject == s
    C <- crossprod(Dt[rows, , drop = FALSE], K_Dt[rows, , drop = FALSE])
    g <- colSums(Dt[rows, , drop = FALSE] * K_e[rows])
    u <- solve(Q - (C + t(C)) / 2, g)
    V <- V + tcrossprod(u)
  }
  expect_equal(res$V, V, tolerance = 1e-12)
  # A subject holding all of a direction's information: leverage 1.
  lone <- K_Dt
  lone[subject == 3, ] <- 0
  lone[subject == 0, ] <- Dt[subject == 0, ] %*% solve(crossprod(Dt[subject == 0, , drop = FALSE]),
                                                     Q)
  expect_false(call(K_Dt = lone)$exists)
  expect_null(call(K_Dt = lone)$V)
  m <- routine_messages
  for (case in list(list(K_Dt = K_Dt[-1, ]), list(K_e = K_e[-1]), list(sub = subject[-1]),
                    list(floor = 1), list(Q = Q[1, , drop = FALSE]), list(n = 7L))) {
    expect_error(do.call(call, case), m$leverage_shapes, fixed = TRUE, info = names(case))
  }
})

test_that("the grouped pieces invert each subject's block within its groups", {
  # Three subjects over two groups; an observation without a mean is left
  # out.
  Xt <- cbind(c(0.5, -1, 0.3, 1.2, 0.7, -0.4, 0.9), c(1, 0, 1, 1, 0, 0, 1))
  subject <- c(0L, 0L, 1L, 1L, 2L, 2L, 2L)
  group <- c(0L, 1L, 0L, 0L, 0L, 1L, 1L)
  y <- c(2, 1, 0, 3, 1, 2, 0)
  mu <- c(1.5, 0.8, 0.6, 2.1, 1.1, 1.7, 0)
  res <- routine_call("grouped_pieces_cpp", list(t(Xt), subject, group, y, mu, 2L))
  expect_identical(res$kept, 1:6)
  ok <- 1:6
  # By R: Dt and, within each subject's block, (V - L)^-1 with V = diag(mu)
  # and L = mu mu' / S(group) over the subject's observations in a group.
  total <- tapply(mu[ok], group[ok], sum)
  xbar <- rowsum(Xt[ok, ] * mu[ok], group[ok]) / as.vector(total)
  Dt <- (Xt[ok, ] - xbar[group[ok] + 1L, ]) * mu[ok]
  expect_equal(res$Dt, Dt, tolerance = 1e-14, ignore_attr = TRUE)
  for (s in 0:1) {
    rows <- which(subject[ok] == s)
    A <- diag(mu[rows], length(rows))
    for (g in 0:1) {
      in_g <- rows[group[rows] == g]
      if (length(in_g)) {
        at <- match(in_g, rows)
        A[at, at] <- A[at, at] - tcrossprod(mu[in_g]) / total[[g + 1L]]
      }
    }
    expect_equal(res$K_Dt[rows, , drop = FALSE], solve(A, Dt[rows, , drop = FALSE]),
                 tolerance = 1e-12, info = s)
    expect_equal(res$K_e[rows], drop(solve(A, y[rows] - mu[rows])), tolerance = 1e-12, info = s)
  }
  m <- routine_messages
  for (case in list(list(subject[-1], group, y, mu, 2L), list(subject, group, y[-1], mu, 2L),
                    list(subject, group, y, mu, 1L), list(subject, group, y, c(mu[-1], Inf), 2L))) {
    expect_error(routine_call("grouped_pieces_cpp", c(list(t(Xt)), case)), m$grouped_shapes,
                 fixed = TRUE)
  }
})

test_that("the covariate summary finds indicators, their events and changes within subjects", {
  set.seed(3)
  n <- 40
  subject <- sort(sample.int(12, n, replace = TRUE))
  X <- rbind(rbinom(n, 1, 0.5), rnorm(n), rep(c(0, 1), length.out = n), ave(rnorm(n), subject))
  value <- rpois(n, 2)
  for (used in list(rep(TRUE, n), rbinom(n, 1, 0.7) == 1, rep(FALSE, n))) {
    res <- routine_call("covariate_summary_cpp", list(X, which(used) - 1L, value, subject))
    # By R, over the visits used, each against the one before it among them.
    x <- X[, used, drop = FALSE]
    v <- value[used]
    s <- subject[used]
    same <- if (sum(used) > 1) which(s[-1] == s[-length(s)]) + 1L else integer(0)
    expect_identical(res$binary, apply(x, 1, function(r) all(r == 0 | r == 1)))
    expect_identical(res$varying, apply(x, 1, function(r) any(r[same] != r[same - 1L])))
    expect_equal(res$on, apply(x, 1, function(r) sum(v[r == 1])))
    expect_equal(res$off, apply(x, 1, function(r) sum(v[r == 0])))
  }
  m <- routine_messages
  for (case in list(list(X, 0:3, value[-1], subject), list(X, 0:3, value, subject[-1]),
                    list(X, c(0L, n), value, subject))) {
    expect_error(routine_call("covariate_summary_cpp", case), m$covariate_shapes, fixed = TRUE)
  }
})
