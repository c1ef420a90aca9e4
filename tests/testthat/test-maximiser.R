# The independent maximiser of helper-maximiser.R, on cases whose answer is
# known: it is what the fits are judged by, so it must be right itself.

test_that("the profile likelihood solves cases worked by hand", {
  cases <- list(
    # Each interval its own panel: lambda is the counts.
    "one subject" = list(
      d = data.frame(id = 1, time = c(1, 3), count = c(2, 4)),
      lambda = c(2, 4)),
    # Panels (0,2], (0,1], (1,2]: lambda1 / lambda2 = 6 / 2, their sum
    # (4 + 6 + 2) / 2.
    "nested panels" = list(
      d = data.frame(id = c(1, 2, 2), time = c(2, 1, 2), count = c(4, 6, 2)),
      lambda = c(4.5, 1.5)),
    # The constraint holds: lambda2 = 0, since (10 / lambda1) - 2 < 0 there.
    "an increment at 0" = list(
      d = data.frame(id = c(1, 2, 2), time = c(2, 1, 2), count = c(10, 10, 0)),
      lambda = c(10, 0)),
    # A gap: the unknown count at time 1 leaves (0,1] out, and (1,3] still
    # starts at 1; with (0,3] that fits exactly.
    "a gap" = list(
      d = data.frame(id = c(1, 1, 2), time = c(1, 3, 3), count = c(NA, 5, 9)),
      lambda = c(4, 5))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    P <- mx_panels(case$d)
    at <- mx_profile(P, numeric(0))
    expect_equal(at$lambda, case$lambda, tolerance = 1e-8, info = name)
    expect_equal(at$loglik, twin_loglik(case$d, numeric(0), case$lambda, P$grid, character(0)),
                 tolerance = 1e-10, info = name)
    expect_lt(at$gap, 1e-9)
  }
})

test_that("on one visit schedule the maximum is the Poisson regression's", {
  # Every panel is one grid interval, so the likelihood is a Poisson GLM
  # with a parameter per visit time. Drop-out and unknown counts keep that.
  d <- common_visits(n = 40, seed = 4)
  d$b <- as.numeric(d$group == "b")
  d <- d[!(d$id %% 5 == 0 & d$time == 7), ]
  d$count[c(3, 50)] <- NA
  g <- glm(count ~ 0 + factor(time) + b + x, family = poisson, data = d)
  top <- mx_global(d, c("b", "x"))
  expect_equal(top$status, "finite")
  expect_equal(top$loglik, as.numeric(logLik(g)), tolerance = 1e-10)
  expect_equal(top$beta, coef(g)[c("b", "x")], tolerance = 1e-6)
  # The profile at the GLM's coefficients, with the GLM's baseline.
  at <- mx_profile(mx_panels(d, c("b", "x")), coef(g)[c("b", "x")])
  expect_equal(at$lambda, unname(exp(coef(g)[1:4])), tolerance = 1e-8)
  expect_lt(at$gap, 1e-8)
})

test_that("the profile likelihood is the maximum a general optimiser finds", {
  # Panels spanning several grid intervals, a covariate that changes
  # between visits, rates far apart, increments at 0.
  d <- irregular_visits(n = 12, seed = 3)
  d$x2 <- d$x2 + seq_len(nrow(d)) / 10
  P <- mx_panels(d, c("x1", "x2"))
  for (beta in list(c(0.5, -0.3), c(4, 3), c(-6, 0))) {
    at <- mx_profile(P, beta)
    ll <- function(lambda) {
      v <- -twin_loglik(d, beta, lambda, P$grid, c("x1", "x2"))
      if (is.finite(v)) v else 1e100
    }
    o <- optim(at$lambda + 0.05 * max(at$lambda), ll, method = "L-BFGS-B", lower = 0,
               control = list(factr = 1, pgtol = 0, maxit = 5000,
                              parscale = pmax(at$lambda, 1e-3 * max(at$lambda))))
    expect_gte(at$loglik, -o$value - 1e-9)
    expect_equal(at$loglik, -o$value, tolerance = 1e-6)
    expect_equal(at$loglik, twin_loglik(d, beta, at$lambda, P$grid, c("x1", "x2")),
                 tolerance = 1e-12)
    expect_lt(at$gap, 1e-8)
  }
})

test_that("the global maximum says where there is none, or no single one", {
  cases <- list(
    # Two subjects, one visit time: rate ratio 20 / 5.
    list(d = data.frame(id = 1:2, time = 1, count = c(5, 20), x = 0:1),
         status = "finite", beta = log(4)),
    # No events where x = 1: the likelihood rises as its coefficient falls.
    list(d = data.frame(id = rep(1:4, each = 2), time = c(1, 2, 1, 3, 2, 3, 1, 2),
                        count = c(3, 5, 2, 9, 0, 0, 0, 0), x = rep(c(0, 0, 1, 1), each = 2)),
         status = "infinite"),
    # Events where x1 = 1 only after the other subject's follow-up: the
    # log-likelihood rises to the saturated one as x1 falls.
    list(d = transform(hard_infinite(), x = x1), status = "infinite",
         loglik = dpois(1760, 1760, log = TRUE) + dpois(100, 100, log = TRUE)),
    # No visit time shared: each subject's panels are fitted exactly for
    # every coefficient in a range.
    list(d = data.frame(id = c(1, 1, 2, 2), time = c(1, 3, 2, 4), count = c(3, 5, 2, 9),
                        x = c(0, 0, 1, 1)),
         status = "flat")
  )
  for (case in cases) {
    top <- mx_global(case$d, "x")
    expect_equal(top$status, case$status, info = case$status)
    if (!is.null(case$beta)) expect_equal(unname(top$beta), case$beta, tolerance = 1e-6)
    if (!is.null(case$loglik)) expect_equal(top$loglik, case$loglik, tolerance = 1e-8)
  }
})

test_that("the pseudo-likelihood's profile and maximum are right", {
  # Pooling adjacent violators against the isotonic regression of base R
  # (equal weights) and against a weighted case by hand.
  set.seed(2)
  y <- rnorm(30)
  expect_equal(mx_pava(y, rep(1, 30)), stats::isoreg(y)$yf, tolerance = 1e-12)
  expect_equal(mx_pava(c(1, 3, 2), c(1, 1, 3)), c(1, 2.25, 2.25))
  # The profile against a direct maximisation over beta and the baseline,
  # which is non-decreasing through log increments.
  d <- irregular_visits(n = 10, seed = 5)
  Q <- mx_totals(d, c("x1", "x2"))
  direct <- function(theta) {
    beta <- theta[1:2]
    Lambda <- cumsum(exp(theta[-(1:2)]))
    mu <- Lambda[Q$at] * exp(drop(Q$X %*% beta))
    -sum(dpois(Q$N, mu, log = TRUE))
  }
  top <- mx_global(d, c("x1", "x2"), "pseudo")
  start <- c(top$beta, log(pmax(diff(c(0, top$at$Lambda)), 1e-3)))
  o <- optim(start, direct, method = "BFGS", control = list(reltol = 1e-14, maxit = 2000))
  expect_equal(top$loglik, -o$value, tolerance = 1e-6)
  expect_gte(top$loglik, -o$value - 1e-8)
  # On one visit schedule with covariates fixed per subject and a rising
  # baseline, the totals are a Poisson GLM.
  d <- common_visits(n = 60, seed = 8)
  d$total <- ave(d$count, d$id, FUN = cumsum)
  g <- glm(total ~ 0 + factor(time) + x, family = poisson, data = d)
  ours <- mx_global(d, "x", "pseudo")
  expect_equal(ours$loglik, as.numeric(logLik(g)), tolerance = 1e-10)
  expect_equal(unname(ours$beta), unname(coef(g)["x"]), tolerance = 1e-6)
})
