# The routine of the estimator for visits that depend on the patient: the
# baseline's shape from the likelihood of the counts given each subject's
# total, the rate equation of the totals over that shape, and their stacked
# sandwich, against the same objective and equations written out in R.

# The design of informative visits: a frailty drives the events, how often
# a subject is seen and when follow-up ends.
informative_visits <- function(n, seed) {
  set.seed(seed)
  g <- stats::rgamma(n, 1, 1)
  z <- stats::rbinom(n, 1, 0.5)
  end <- pmin(10, stats::rexp(n, 0.15 * g * exp(0.7 * z)))
  rows <- lapply(seq_len(n), function(i) {
    t <- cumsum(stats::rexp(40, 0.8 * g[i]))
    t <- c(t[t < end[i]], end[i])
    data.frame(subject = i - 1L, left = c(0, t[-length(t)]), right = t)
  })
  d <- do.call(rbind, rows)
  d$count <- stats::rpois(nrow(d), g[d$subject + 1L] * (d$right - d$left) * exp(0.5 * z[d$subject + 1L]))
  list(intervals = d, z = z, n = n)
}

shape_call <- function(s, knots, eta = numeric(length(knots) - 1L), max_iter = 100, tol = 1e-12) {
  d <- s$intervals
  routine_call("shape_fit_cpp", list(d$left, d$right, d$count, d$subject, s$n, knots,
                                     matrix(s$z, 1L), eta, max_iter, tol))
}

# F on the sieve, written out: piecewise linear between the knots with
# increments exp(eta), divided by its value at the last knot.
shape_in_r <- function(eta, knots, t) {
  level <- c(0, cumsum(exp(eta)))
  stats::approx(knots, level, xout = t, rule = 2)$y / level[length(level)]
}

test_that("the shape maximises the likelihood of the counts given each total", {
  s <- informative_visits(150, 1)
  d <- s$intervals
  ends <- d$right[d$count > 0]
  knots <- c(0, stats::quantile(ends, c(0.2, 0.4, 0.6, 0.8), names = FALSE), max(d$right))
  res <- shape_call(s, knots)
  expect_identical(res$status, "converged")
  expect_true(res$definite)
  last <- tapply(d$right, d$subject, max)
  total <- tapply(d$count, d$subject, sum)
  loglik <- function(free) {
    eta <- c(0, free)
    rise <- shape_in_r(eta, knots, d$right) - shape_in_r(eta, knots, d$left)
    sum(d$count[d$count > 0] * log(rise[d$count > 0])) -
      sum((total * log(shape_in_r(eta, knots, last)))[total > 0])
  }
  best <- stats::optim(numeric(length(knots) - 2L), loglik, method = "BFGS",
                       control = list(fnscale = -1, reltol = 1e-14, maxit = 1000))
  expect_equal(res$eta[-1L], best$par, tolerance = 1e-4)
  expect_equal(res$loglik, best$value, tolerance = 1e-10)
  expect_lt(max(abs(numDeriv::grad(loglik, res$eta[-1L]))), 1e-6)
  expect_equal(res$shape, shape_in_r(res$eta, knots, knots), tolerance = 1e-12)
  # The rate: a Poisson score in y = m / max(F(T_K), 1 / n), as glm solves it.
  y <- total / pmax(shape_in_r(res$eta, knots, last), 1 / s$n)
  expect_equal(res$y, as.vector(y), tolerance = 1e-10)
  g <- stats::glm(y ~ s$z, family = stats::quasipoisson, control = list(epsilon = 1e-14))
  expect_equal(res$theta, unname(coef(g)), tolerance = 1e-8)
})

test_that("the stacked sandwich is that of the subjects' estimating functions", {
  s <- informative_visits(120, 2)
  d <- s$intervals
  knots <- c(0, stats::quantile(d$right[d$count > 0], c(1, 2) / 3, names = FALSE), max(d$right))
  res <- shape_call(s, knots)
  expect_identical(res$rate_status, "converged")
  x <- cbind(1, s$z)
  by <- split(d, d$subject)
  # Each subject's estimating functions at (eta_1.., alpha, beta): its
  # conditional score, numerically, and x (y - mu).
  L <- length(knots) - 1L
  psi <- function(par, i) {
    eta <- c(0, par[seq_len(L - 1L)])
    theta <- par[L - 1L + 1:2]
    di <- by[[i]]
    li <- function(free) {
      e <- c(0, free)
      rise <- shape_in_r(e, knots, di$right) - shape_in_r(e, knots, di$left)
      sum(di$count[di$count > 0] * log(rise[di$count > 0])) -
        sum(di$count) * log(shape_in_r(e, knots, max(di$right)))
    }
    score <- if (sum(di$count) > 0) numDeriv::grad(li, eta[-1L]) else numeric(L - 1L)
    y <- sum(di$count) / max(shape_in_r(eta, knots, max(di$right)), 1 / s$n)
    c(score, x[i, ] * (y - exp(sum(x[i, ] * theta))))
  }
  at <- c(res$eta[-1L], res$theta)
  contributions <- vapply(seq_len(s$n), function(i) psi(at, i), numeric(length(at)))
  # Zero at the solution, to the numerical derivatives' error over subjects.
  expect_lt(max(abs(rowSums(contributions))), 1e-4)
  D <- numDeriv::jacobian(function(par) rowSums(vapply(seq_len(s$n), function(i) psi(par, i),
                                                         numeric(length(at)))), at)
  bread <- solve(D)
  V <- bread %*% tcrossprod(contributions) %*% t(bread)
  expect_equal(res$V, V, tolerance = 1e-4)
})

test_that("the shape routine refuses arguments it cannot fit", {
  s <- informative_visits(30, 3)
  d <- s$intervals
  knots <- c(0, 5, max(d$right))
  m <- routine_messages$shape_arguments
  bad <- list(
    "knots not from 0" = list(knots = c(1, 5, max(d$right))),
    "knots falling" = list(knots = c(0, max(d$right), 5)),
    "short of the last visit" = list(knots = c(0, 1, 2)),
    "eta of another length" = list(eta = 0))
  for (name in names(bad)) {
    case <- bad[[name]]
    expect_error(shape_call(s, if (is.null(case$knots)) knots else case$knots,
                            eta = if (is.null(case$eta)) numeric(2) else case$eta),
                 m, fixed = TRUE, info = name)
  }
  s$intervals$count[1] <- -1
  expect_error(shape_call(s, knots), m, fixed = TRUE)
})
