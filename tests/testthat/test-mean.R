# The mean function of method = "mean": the estimating equation's ratio at
# each visit time (running totals over risk) made non-decreasing by its
# isotonic regression weighted by the risk there; the coefficients stay the
# equation's.

tight <- voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000)

# Six scheduled visits, each subject seen at a few of them: with a dozen
# subjects at a time the ratios fall between times 3 and 5.
sawtooth_visits <- function(n = 40, seed = 5) {
  set.seed(seed)
  rows <- lapply(seq_len(n), function(i) {
    seen <- (1:6)[runif(6) < 0.4]
    if (!length(seen)) seen <- sample(1:6, 1)
    x <- rnorm(1)
    data.frame(id = i, time = seen, x = x,
               count = rpois(length(seen), 0.3 * diff(c(0, seen)) * exp(0.5 * x)))
  })
  d <- do.call(rbind, rows)
  d$total <- ave(d$count, d$id, FUN = cumsum)
  d
}

# The equation's pieces in plain R at coefficients `beta` of `x`, on the
# user's scale: the risk W_k and the running totals Y_k at each time, and
# their ratios.
equation_r <- function(d, beta) {
  risk <- exp(d$x * beta)
  W <- as.vector(tapply(risk, d$time, sum))
  Y <- as.vector(tapply(d$total, d$time, sum))
  list(risk = risk, W = W, Y = Y, ratio = Y / W)
}

test_that("the mean function is the risk-weighted isotonic regression of the equation's ratios", {
  d <- sawtooth_visits()
  fit <- voskam(Panel(time, count) ~ x, data = d, id = id, method = "mean", control = tight)
  eq <- equation_r(d, coef(fit))
  expect_true(any(diff(eq$ratio) < 0))
  # The coefficients are the equation's, not refitted to the pooled levels:
  # with a level per time it is the Poisson GLM of the running totals.
  g <- glm(total ~ 0 + factor(time) + x, family = poisson, data = d,
           control = glm.control(epsilon = 1e-12))
  expect_equal(coef(fit), coef(g)["x"], tolerance = 1e-8)
  expect_equal(unname(exp(coef(g)[1:6])), eq$ratio, tolerance = 1e-8)

  mean <- fit$baseline$mean
  expect_equal(mean, mx_pava(eq$ratio, eq$W), tolerance = 1e-10)
  expect_true(all(diff(mean) >= 0))
  expect_equal(fit$lambda, diff(c(0, mean)))
  # Each block of equal levels is its summed equation: sum Y / sum W.
  block <- cumsum(c(TRUE, diff(mean) != 0))
  expect_lt(max(block), length(mean))
  expect_equal(mean, (tapply(eq$Y, block, sum) / tapply(eq$W, block, sum))[block],
               tolerance = 1e-10, ignore_attr = TRUE)
  # No other non-decreasing sequence fits the ratios better in weighted
  # least squares: moving any block up or down costs.
  loss <- function(m) sum(eq$W * (eq$ratio - m)^2)
  for (b in unique(block)) for (step in c(-1e-4, 1e-4)) {
    moved <- mean + step * (block == b)
    if (all(diff(moved) >= 0)) expect_gt(loss(moved), loss(mean))
  }

  # What the methods report is that mean function.
  at <- match(d$time, fit$baseline$time)
  expect_equal(baseline(fit, reference = "zero"), fit$baseline, ignore_attr = "reference")
  expected <- mean[at] * exp(d$x * coef(fit))
  expect_equal(unname(predict(fit, type = "mean")), expected, tolerance = 1e-12)
  previous <- ave(expected, d$id, FUN = function(v) c(0, v[-length(v)]))
  expect_equal(unname(fitted(fit)), expected - previous, tolerance = 1e-10)
  expect_equal(unname(predict(fit, data.frame(x = 0), type = "mean", time = 1:6)[, "fit"]), mean,
               tolerance = 1e-12)
})

test_that("ratios that already increase are the mean function, bit for bit, with the GLM's band", {
  d <- common_visits()
  d$total <- ave(d$count, d$id, FUN = cumsum)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, method = "mean",
                control = tight)
  cells <- voskam:::mean_cells(fit$visits)
  ratio <- voskam:::native_mean_fit(cells, cells$cell_count, fit$internal$beta, 0, 1e-8)$mu
  expect_true(all(diff(ratio) > 0))
  expect_identical(voskam:::internal_baseline(fit), as.vector(ratio))
  # Each time its own parameter: the delta method on the subject-clustered
  # sandwich of the GLM of the running totals.
  g <- glm(total ~ 0 + factor(time) + group + x, family = poisson, data = d)
  se <- sqrt(diag(glm_cluster_vcov(g, d$id)))[1:4]
  b <- baseline(fit, level = 0.9, reference = "zero")
  q <- qnorm(0.95)
  expect_equal(b$lower, unname(exp(coef(g)[1:4] - q * se)), tolerance = 1e-6)
  expect_equal(b$upper, unname(exp(coef(g)[1:4] + q * se)), tolerance = 1e-6)
})

test_that("the band of a pooled block is the delta method of the block's summed equation", {
  d <- sawtooth_visits()
  fit <- voskam(Panel(time, count) ~ x, data = d, id = id, method = "mean", control = tight)
  eq <- equation_r(d, coef(fit))
  mean <- fit$baseline$mean
  block <- cumsum(c(TRUE, diff(mean) != 0))
  # Subjects' influence on beta: the bread of the GLM of the running totals
  # (a level per time) times their scores. On a block, Lambda_b = sum Y /
  # sum W(beta), so its influence is the block's residuals over sum W, less
  # Lambda_b times the risk-weighted mean of x over the block times the
  # influence on beta.
  X <- model.matrix(~ 0 + factor(time) + x, data = d)
  mu <- eq$ratio[match(d$time, fit$baseline$time)] * eq$risk
  bread <- solve(crossprod(X * sqrt(mu)))
  infl_beta <- (rowsum(X * (d$total - mu), d$id) %*% bread)[, "x"]
  k <- block[match(d$time, fit$baseline$time)]
  Wb <- tapply(eq$W, block, sum)
  xbar <- tapply(eq$risk * d$x, k, sum) / Wb
  se <- vapply(seq_len(max(block)), function(b) {
    e <- ifelse(k == b, d$total - mean[block == b][1] * eq$risk, 0)
    infl <- rowsum(e, d$id)[, 1] / Wb[b] - mean[block == b][1] * xbar[b] * infl_beta
    sqrt(sum(infl^2))
  }, numeric(1))[block]
  b <- baseline(fit, level = 0.95, reference = "zero")
  q <- qnorm(0.975)
  expect_equal(b$lower, mean * exp(-q * se / mean), tolerance = 1e-6)
  expect_equal(b$upper, mean * exp(q * se / mean), tolerance = 1e-6)
  expect_match(attr(b, "band"), "delta method")
})

test_that("where nobody seen has had an event the mean is 0, and nowhere else", {
  # bladder_panel: at some months every patient seen has a running total of
  # 0 while others before have had tumours; pooled, the mean stays up.
  fm <- suppressWarnings(voskam(Panel(time, count) ~ treatment + number + size,
                                data = bladder_panel, id = id, method = "mean"))
  b <- baseline(fm, level = 0.95, reference = "zero")
  expect_true(all(diff(b$mean) >= 0))
  expect_true(all((b$lower > 0 & b$upper > b$lower)[b$mean > 0]))
  expect_gt(b$mean[b$time == 37], 0)
  # A first visit time without events: its level is 0, held at 0.
  d <- sawtooth_visits()
  d$count[d$time == 1] <- 0
  fit <- voskam(Panel(time, count) ~ x, data = d, id = id, method = "mean")
  b <- baseline(fit, level = 0.95, reference = "zero")
  expect_identical(unlist(b[1, c("mean", "lower", "upper")], use.names = FALSE), c(0, 0, 0))
  expect_true(all(b$mean[-1] > 0 & b$lower[-1] > 0))
  expect_identical(unname(predict(fit, data.frame(x = 1), type = "mean", time = 1.5)), 0)
})

test_that("the resampled baselines of the bootstrap are non-decreasing too", {
  d <- sawtooth_visits()
  set.seed(8)
  fit <- suppressWarnings(voskam(Panel(time, count) ~ x, data = d, id = id, method = "mean",
                                 variance = "bootstrap",
                                 control = voskam_control(bootstrap = 40)))
  base <- fit$bootstrap$internal_baseline[, fit$bootstrap$status == "ok"]
  expect_gt(ncol(base), 30)
  expect_true(all(diff(base) >= 0, na.rm = TRUE))
  b <- baseline(fit, level = 0.9, reference = "zero")
  expect_true(all(diff(b$lower) >= 0 & diff(b$upper) >= 0))
})

test_that("the delta-method band covers the true mean, pooled or not", {
  # 200 cohorts of 100 subjects, each seen at about 30 % of six visits, so
  # that at time 5 the ratios are often pooled; Monte Carlo SE 1.5 %.
  set.seed(21)
  res <- replicate(200, {
    n <- 100
    d <- data.frame(id = rep(seq_len(n), each = 6), time = rep(1:6, n),
                    x = rep(rnorm(n), each = 6))
    d <- d[runif(nrow(d)) < 0.3, ]
    prev <- ave(d$time, d$id, FUN = function(t) c(0, t[-length(t)]))
    d$count <- rpois(nrow(d), 0.3 * (d$time - prev) * exp(0.5 * d$x))
    b <- baseline(voskam(Panel(time, count) ~ x, data = d, id = id, method = "mean"),
                  level = 0.95, reference = "zero")
    c(cover = b$lower[5] <= 1.5 && 1.5 <= b$upper[5], pooled = b$mean[5] %in% b$mean[-5])
  })
  expect_gt(mean(res["pooled", ]), 0.15)
  coverage <- mean(res["cover", ])
  expect_true(coverage > 0.9 && coverage < 0.99, info = coverage)
})
