# The routines of the pseudo-likelihood: the isotonic regression, the
# profile at given coefficients and the fit in rounds, through .Call.

isotonic <- function(total, weight) routine_call("isotonic_blocks_cpp", list(total, weight))
profile <- function(X, grid, count, n_grid, beta) {
  routine_call("pseudo_profile_cpp", list(X, grid, count, n_grid, beta))
}

test_that("the isotonic regression pools adjacent violators, weighted", {
  cases <- list(
    list(total = c(1, 2, 3), weight = c(1, 1, 1), block = 1:3),
    list(total = c(1, 3, 2, 4), weight = c(1, 1, 1, 1), block = c(1L, 2L, 2L, 3L)),
    list(total = c(1, 1, 2), weight = c(1, 1, 1), block = c(1L, 1L, 2L)),
    list(total = c(4, 1, 6), weight = c(2, 1, 2), block = c(1L, 1L, 2L)),
    list(total = numeric(0), weight = numeric(0), block = integer(0))
  )
  for (case in cases) {
    iso <- isotonic(case$total, case$weight)
    expect_identical(iso$block, case$block, info = deparse(case$total))
    expect_equal(iso$total, as.vector(rowsum(case$total, case$block)), info = deparse(case$total))
    expect_equal(iso$weight, as.vector(rowsum(case$weight, case$block)), info = deparse(case$total))
  }
  # With unit weights, the least-squares monotone fit of stats::isoreg().
  set.seed(5)
  y <- cumsum(rnorm(200)) + rnorm(200, sd = 3)
  iso <- isotonic(y, rep(1, 200))
  expect_equal((iso$total / iso$weight)[iso$block], stats::isoreg(y)$yf, tolerance = 1e-12)
})

test_that("the isotonic regression refuses what has no regression", {
  message <- routine_messages$isotonic_values
  cases <- list(
    list(total = 1:2, weight = 1, msg = routine_messages$isotonic_lengths),
    list(total = 1:2, weight = c(1, 0), msg = message),
    list(total = 1:2, weight = c(1, -1), msg = message),
    list(total = 1:2, weight = c(1, NA), msg = message),
    list(total = 1:2, weight = c(1, Inf), msg = message),
    list(total = c(1, NaN), weight = c(1, 1), msg = message),
    list(total = c(1, -Inf), weight = c(1, 1), msg = message)
  )
  for (case in cases) {
    expect_error(isotonic(case$total, case$weight), case$msg, fixed = TRUE,
                 info = paste(deparse(case$total), deparse(case$weight)))
  }
})

test_that("the profile pseudo-likelihood is l_p of the isotonic baseline", {
  # Cells of running totals: 30 visits at 6 grid times, two covariates.
  set.seed(9)
  n <- 30
  grid <- sample(0:5, n, replace = TRUE)
  grid[1:6] <- 0:5
  X <- rbind(rnorm(n), rbinom(n, 1, 0.5))
  count <- rpois(n, (grid + 1) * exp(0.3 * X[1, ]))
  beta <- c(0.25, -0.4)
  # A deep copy: a routine writing into its arguments would change shared ones.
  kept <- unserialize(serialize(list(X = X, grid = grid, count = count, beta = beta), NULL))
  at <- profile(X, grid, count, 6, beta)
  # The same by R: events and risk at each grid time, their isotonic fit.
  eta <- drop(crossprod(X, beta))
  events <- tapply(count, grid, sum)
  risk <- tapply(exp(eta), grid, sum)
  iso <- isotonic(as.vector(events), as.vector(risk))
  level <- iso$total / iso$weight
  expect_identical(at$status, "ok")
  expect_identical(at$block, iso$block)
  expect_equal(at$level, level, tolerance = 1e-14)
  seen <- iso$total > 0
  expect_equal(at$loglik, sum(count * eta) + sum(iso$total[seen] * (log(level[seen]) - 1)),
               tolerance = 1e-13)
  expect_equal(at$eta_range, range(eta), tolerance = 1e-15)
  # It is the pseudo-log-likelihood at its baseline, less the Poisson
  # constant, and no non-decreasing baseline is higher at the same beta.
  pseudo <- function(lambda) {
    mean <- lambda[grid + 1L] * exp(eta)
    sum(count * log(mean)) - sum(mean)
  }
  top <- pseudo(level[at$block])
  expect_equal(top, at$loglik, tolerance = 1e-12)
  for (k in 1:20) {
    other <- cummax(level[at$block] * exp(rnorm(6, sd = 0.2)))
    expect_lte(pseudo(other), top + 1e-10)
  }
  # Arguments are read, not changed.
  expect_identical(list(X = X, grid = grid, count = count, beta = beta), kept)
})

test_that("the profile says where the linear predictor overflows, and checks its lengths", {
  X <- matrix(c(0, 1, 0, 1), 1)
  expect_identical(profile(X, c(0L, 0L, 1L, 1L), c(1, 3, 2, 6), 2, 800)$status, "overflow")
  expect_identical(profile(X + 1, c(0L, 0L, 1L, 1L), c(1, 3, 2, 6), 2, -800)$status,
                   "no_risk")
  expect_equal(profile(X, c(0L, 0L, 1L, 1L), c(1, 3, 2, 6), 2, 800)$loglik, -Inf)
  expect_error(profile(X, c(0L, 0L, 1L), c(1, 3, 2, 6), 2, 0.1),
               routine_messages$pseudo_lengths, fixed = TRUE)
  expect_error(profile(X, c(0L, 0L, 1L, 1L), c(1, 3, 2), 2, 0.1),
               routine_messages$pseudo_lengths, fixed = TRUE)
  expect_error(profile(X, c(0L, 0L, 1L, 5L), c(1, 3, 2, 6), 2, 0.1), "index out of bounds")
})

test_that("the pseudo-likelihood routines convert their arguments as the others do", {
  X <- matrix(c(0, 1, 0, 1), 1)
  grid <- c(0L, 0L, 1L, 1L)
  count <- c(1, 3, 2, 6)
  ok <- profile(X, grid, count, 2, 0.4)
  cases <- list(
    list(what = "integer X and double indices", args = list(matrix(c(0L, 1L, 0L, 1L), 1),
         as.numeric(grid), count, 2L, 0.4), same = TRUE),
    list(what = "logical beta", args = list(X, grid, count, 2, TRUE), same = FALSE),
    list(what = "X without dim", args = list(as.vector(X), grid, count, 2, 0.4),
         error = "Not a matrix."),
    list(what = "character counts", args = list(X, grid, as.character(count), 2, 0.4),
         error = "Not compatible with requested type"),
    list(what = "two values of n_grid", args = list(X, grid, count, c(2, 3), 0.4),
         error = "Expecting a single value"),
    list(what = "a negative grid index", args = list(X, c(0L, -1L, 1L, 1L), count, 2, 0.4),
         error = "index out of bounds"),
    list(what = "too few coefficients", args = list(X, grid, count, 2, numeric(0)),
         error = "beta")
  )
  for (case in cases) {
    if (is.null(case$error)) {
      res <- routine_call("pseudo_profile_cpp", case$args)
      if (case$same) expect_identical(res, ok, info = case$what)
      else expect_identical(res$status, "ok", info = case$what)
    } else {
      expect_error(routine_call("pseudo_profile_cpp", case$args), case$error, fixed = TRUE,
                   info = case$what)
    }
  }
  expect_identical(routine_call("isotonic_blocks_cpp", list(1:3, c(1L, 1L, 1L)))$block, 1:3)
  expect_error(routine_call("isotonic_blocks_cpp", list(list(1, 2), c(1, 1))),
               "Not compatible with requested type", fixed = TRUE)
})

pseudo_cells <- function() {
  set.seed(9)
  n <- 60
  grid <- sample(0:5, n, replace = TRUE)
  grid[1:6] <- 0:5
  X <- rbind(rnorm(n), rbinom(n, 1, 0.5))
  list(X = X, subject = rep(0:19, each = 3), grid = grid,
       count = rpois(n, (grid + 1) * exp(0.3 * X[1, ] - 0.5 * X[2, ])))
}
pseudo_round <- function(d, beta = c(0, 0), max_iter = 100, iterations = 0, converged = FALSE,
                         criterion = Inf, trail = matrix(0, length(beta), 0),
                         spread = numeric(0), n_subjects = 20, n_grid = 6) {
  routine_call("pseudo_fit_cpp", list(d$X, d$subject, d$grid, d$count, n_subjects, n_grid, beta,
                                      max_iter, 1e-10, iterations, converged, criterion, trail,
                                      spread))
}

test_that("the pseudo-likelihood fit is the maximum of l_p, in one call or in rounds", {
  d <- pseudo_cells()
  fit <- pseudo_round(d)
  expect_identical(fit$status, "top")
  expect_true(fit$converged)
  # Against a plain maximiser of the profile.
  lp <- function(beta) profile(d$X, d$grid, d$count, 6, beta)$loglik
  best <- optim(c(0, 0), function(b) -lp(b), method = "BFGS",
                control = list(reltol = 1e-14, maxit = 1000))
  expect_gte(fit$loglik, -best$value - 1e-9)
  expect_equal(fit$beta, best$par, tolerance = 1e-4)
  at <- profile(d$X, d$grid, d$count, 6, fit$beta)
  expect_equal(fit$loglik, at$loglik, tolerance = 1e-14)
  expect_equal(fit$level, at$level[at$block], tolerance = 1e-14)
  # The sandwich's pieces are the mean routine's on the blocks.
  cells <- list(X = d$X, cell_subject = d$subject, cell_grid = at$block[d$grid + 1L] - 1L,
                n_subjects = 20, n_grid = max(at$block))
  blocks <- voskam:::native_mean_fit(cells, d$count, fit$beta, 0, 1e-8)
  expect_equal(fit[c("Omega", "S", "scores")], blocks[c("Omega", "S", "scores")],
               tolerance = 1e-14)
  # Round by round, the path is the one call's.
  state <- list(iterations = 0, converged = FALSE, criterion = Inf, trail = matrix(0, 2, 0),
                spread = numeric(0))
  beta <- c(0, 0)
  repeat {
    r <- pseudo_round(d, beta, max_iter = state$iterations + 1, iterations = state$iterations,
                      converged = state$converged, criterion = state$criterion,
                      trail = state$trail, spread = state$spread)
    beta <- r$beta
    state <- r[c("iterations", "converged", "criterion", "trail", "spread")]
    if (r$status != "max_iter") break
  }
  expect_identical(r[c("beta", "level", "loglik", "iterations")],
                   fit[c("beta", "level", "loglik", "iterations")])
  # Without coefficients there is nothing to climb: the baseline alone.
  none <- d$X[0, , drop = FALSE]
  alone <- pseudo_round(within(d, X <- none), numeric(0))
  expect_identical(alone$status, "top")
  expect_identical(alone$iterations, 0)
  at0 <- profile(none, d$grid, d$count, 6, numeric(0))
  expect_equal(alone$level, at0$level[at0$block])
  # A fit already converged takes no step.
  again <- pseudo_round(d, fit$beta, converged = TRUE, criterion = 0)
  expect_identical(again$iterations, 0)
  expect_identical(again$beta, fit$beta)
})

test_that("the pseudo-likelihood fit stops to be looked at where the rates run apart", {
  # Visits with x = 1 have no events: l_p rises without bound in -beta.
  d <- list(X = matrix(rep(c(0, 1), 20), 1), subject = rep(0:9, each = 4),
            grid = rep(0:3, 10), count = rep(c(2, 0), 20))
  r <- pseudo_round(d, 0, n_subjects = 10, n_grid = 4)
  expect_identical(r$status, "watch")
  expect_gt(r$spread[length(r$spread)], 30)
  expect_null(r$Omega)
})

test_that("the pseudo-likelihood fit refuses what it cannot read", {
  d <- pseudo_cells()
  m <- routine_messages
  cases <- list(
    list(what = "a subject short", d = within(d, subject <- subject[-1]), msg = m$pseudo_subjects),
    list(what = "a grid time beyond n_grid", d = within(d, grid[1] <- 6L), msg = m$pseudo_cells),
    list(what = "a subject beyond n_subjects", d = within(d, subject[1] <- 20L),
         msg = m$pseudo_cells),
    list(what = "a negative count", d = within(d, count[1] <- -1), msg = m$pseudo_cells),
    list(what = "a count short", d = within(d, count <- count[-1]), msg = m$pseudo_lengths)
  )
  for (case in cases) {
    expect_error(pseudo_round(case$d), case$msg, fixed = TRUE, info = case$what)
  }
  for (state in list(list(iterations = -1), list(iterations = 2^32),
                     list(trail = matrix(0, 1, 1)), list(trail = matrix(0, 2, 11)))) {
    expect_error(do.call(pseudo_round, c(list(d), state)), m$pseudo_state, fixed = TRUE,
                 info = names(state))
  }
  expect_error(pseudo_round(d, c(800, 0)), m$pseudo_start, fixed = TRUE)
})
