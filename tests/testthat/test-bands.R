# Confidence intervals for the mean function: baseline(level =),
# predict(interval =) and the bands of plot().

test_that("the likelihood band is the delta method on the clustered sandwich of the GLM", {
  # On a common schedule the likelihood is a Poisson GLM with one
  # log-increment per interval; its subject-clustered sandwich, pushed
  # through Lambda(t) = sum of exp(log-increments), must give the band.
  d <- common_visits(n = 150)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  b <- baseline(fit, level = 0.9)
  d$interval <- factor(d$time)
  g <- glm(count ~ 0 + interval + group + x, family = poisson, data = d)
  V <- glm_cluster_vcov(g, d$id)
  alpha <- coef(g)[1:4]
  gradient <- t(sapply(1:4, function(k) c(exp(alpha) * (seq_along(alpha) <= k), 0, 0, 0)))
  Lambda <- cumsum(exp(alpha))
  se_log <- sqrt(rowSums((gradient %*% V) * gradient)) / Lambda
  q <- qnorm(0.95)
  expect_equal(b$mean, unname(Lambda), tolerance = 1e-6)
  expect_equal(b$lower, unname(Lambda * exp(-q * se_log)), tolerance = 1e-5)
  expect_equal(b$upper, unname(Lambda * exp(q * se_log)), tolerance = 1e-5)
  expect_match(attr(b, "band"), "delta method")
})

test_that("the joint variance contains the coefficients' sandwich", {
  d <- irregular_visits(n = 150)
  cases <- list(
    list(method = "mean", tolerance = 1e-8),
    list(method = "pseudo", tolerance = 1e-8),
    list(method = "mle", tolerance = 0.05, data = d),
    list(method = "mle", tolerance = 1e-8, data = common_visits(n = 100))
  )
  for (case in cases) {
    data <- if (is.null(case$data)) d else case$data
    f <- if ("x1" %in% names(data)) Panel(time, count) ~ x1 + x2 else Panel(time, count) ~ x
    # The EM fit is taken far enough that the zero increments are found.
    fit <- voskam(f, data = data, id = id, method = case$method,
                  control = voskam_control(tol = 1e-10, loglik_tol = 0, max_iter = 1e5))
    p <- length(coef(fit))
    jv <- voskam:::joint_variance(fit)
    expect_equal(jv$cross[1:p, , drop = FALSE] / tcrossprod(fit$visits$scale),
                 unname(vcov(fit, type = "sandwich", control = voskam_control(small_sample = FALSE))),
                 tolerance = case$tolerance,
                 info = case$method)
    # The parts a band takes are those of the whole matrix J^-1 M J^-T.
    pieces <- if (case$method == "mle") {
      voskam:::likelihood_pieces(fit$visits, fit$internal$beta, fit$internal$lambda)
    } else {
      voskam:::totals_pieces(fit$visits, fit$internal$beta, voskam:::internal_baseline(fit),
                             case$method)
    }
    bread <- solve(pieces$J)
    V <- bread %*% pieces$M %*% t(bread)
    expect_equal(jv$var, diag(V), tolerance = 1e-10, info = case$method)
    expect_equal(jv$cross, V[, 1:p, drop = FALSE], tolerance = 1e-10, info = case$method)
  }
})

test_that("the delta-method band covers the true mean function", {
  # 200 simulated common-schedule cohorts; the band at each visit time
  # should cover about 95 % of the time (Monte Carlo SE 1.5 %).
  set.seed(20)
  times <- c(1, 2, 4, 7)
  truth <- 0.5 * times
  covered <- replicate(200, {
    n <- 100
    d <- data.frame(id = rep(seq_len(n), each = 4), time = rep(times, n),
                    x = rep(rbinom(n, 1, 0.5), each = 4))
    d$count <- rpois(nrow(d), diff(c(0, 0.5 * times))[match(d$time, times)] * exp(0.5 * d$x))
    b <- baseline(voskam(Panel(time, count) ~ x, data = d, id = id), level = 0.95)
    b$lower <= truth & truth <= b$upper
  })
  coverage <- rowMeans(covered)
  expect_true(all(coverage > 0.9 & coverage < 0.99), info = paste(coverage, collapse = " "))
})

test_that("bands exist for every method and stay positive", {
  d <- irregular_visits(n = 120)
  for (method in c("mle", "mean", "pseudo")) {
    fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = method)
    b <- baseline(fit, level = 0.95)
    expect_named(b, c("time", "mean", "lower", "upper"))
    expect_true(all(b$lower <= b$mean & b$mean <= b$upper), info = method)
    expect_true(all(b$lower >= 0), info = method)
    # The baseline alone: no coefficients in the joint variance.
    alone <- baseline(voskam(Panel(time, count) ~ 1, data = d, id = id, method = method),
                      level = 0.95)
    expect_true(all(alone$lower <= alone$mean & alone$mean <= alone$upper), info = method)
  }
})

test_that("predict() gives intervals as predict.lm() does", {
  d <- common_visits(n = 100)
  d$count[5] <- NA
  fit <- suppressWarnings(voskam(Panel(time, count) ~ group + x, data = d, id = id,
                                 na.action = na.exclude))
  nd <- data.frame(group = c("a", "c"), x = c(0, 1))
  ci <- predict(fit, nd, type = "mean", time = 3, interval = "confidence", level = 0.8)
  expect_equal(colnames(ci), c("fit", "lwr", "upr"))
  expect_equal(ci[, "fit"], predict(fit, nd, type = "mean", time = 3), ignore_attr = TRUE)
  expect_true(all(ci[, "lwr"] < ci[, "fit"] & ci[, "fit"] < ci[, "upr"]))
  # The baseline pattern (all covariates 0) agrees with baseline().
  at0 <- predict(fit, data.frame(group = "a", x = 0), type = "mean", time = 4,
                 interval = "confidence", level = 0.8)
  b <- baseline(fit, level = 0.8)
  expect_equal(unname(at0[1, ]), unlist(b[b$time == 4, c("mean", "lower", "upper")]),
               ignore_attr = TRUE)
  # Linear predictor and risk: estimate plus or minus a normal quantile.
  se <- predict(fit, nd, se.fit = TRUE)
  lp <- predict(fit, nd, interval = "confidence")
  expect_equal(unname(lp[, "lwr"]), unname(se$fit - qnorm(0.975) * se$se.fit))
  risk <- predict(fit, nd, type = "risk", interval = "confidence")
  expect_equal(unname(risk), unname(exp(lp)))
  # The fitted visits, padded where a row was excluded.
  all <- predict(fit, type = "mean", interval = "confidence")
  expect_equal(nrow(all), nrow(d))
  expect_true(all(is.na(all[5, ])))
  # Beyond the last visit time the mean is unknown.
  expect_true(all(is.na(predict(fit, nd, type = "mean", time = 8, interval = "confidence"))))
})

test_that("intervals need a variance and sensible arguments", {
  d <- common_visits(n = 60)
  none <- voskam(Panel(time, count) ~ x, data = d, id = id, variance = "none")
  fit <- voskam(Panel(time, count) ~ x, data = d, id = id)
  nd <- data.frame(x = 0)
  cases <- list(
    list(quote(baseline(none, level = 0.95)), "variance = \"none\""),
    list(quote(predict(none, nd, type = "mean", time = 1, interval = "confidence")),
         "variance = \"none\""),
    list(quote(predict(none, nd, interval = "confidence")), "variance = \"none\""),
    list(quote(baseline(fit, level = 1.5)), "between 0 and 1"),
    list(quote(predict(fit, nd, se.fit = TRUE, interval = "confidence")), "not both"),
    list(quote(predict(fit, nd, interval = "prediction")), "should be one of")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   info = deparse(case[[1]]))
})

test_that("plot() draws the baseline and patterns, with bands where there is a variance", {
  d <- common_visits(n = 60)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  none <- voskam(Panel(time, count) ~ group + x, data = d, id = id, variance = "none")
  file <- tempfile(fileext = ".png")
  png(file, 800, 560)
  on.exit({
    dev.off()
    unlink(file)
  })
  patterns <- data.frame(group = c("a", "b", "c"), x = 0)
  expect_invisible(plot(fit))
  expect_silent(plot(fit, newdata = patterns))
  expect_silent(plot(none, newdata = patterns))
  expect_silent(plot(fit, level = NULL))
  expect_equal(voskam:::pattern_labels(fit, patterns),
               c("group = a", "group = b", "group = c"))
  expect_error(plot(fit, newdata = patterns, labels = "one"), "one label per row")
  # A pattern that cannot be drawn is an error, said once, before anything is drawn.
  refused <- list(
    list(newdata = data.frame(group = c("a", NA), x = c(0, NA)),
         msg = "No mean function can be drawn for row 2 of `newdata`: `group`, `x` are missing."),
    list(newdata = data.frame(group = c("a", "b", "c"), x = c(NA, 0, NA)),
         msg = "No mean function can be drawn for rows 1, 3 of `newdata`: `x` is missing."),
    list(newdata = data.frame(group = c("a", "z"), x = 0),
         msg = "`newdata` does not match the fitted data: factor group has new levels z.")
  )
  for (case in refused) {
    expect_no_warning(expect_error(plot(fit, newdata = case$newdata), case$msg, fixed = TRUE))
  }
})

test_that("plot() draws each curve at the times where it can change, and nowhere else", {
  # On continuous times the grid is every visit time; the curves and their
  # bands are steps that change only where the baseline rises.
  d <- irregular_visits(n = 60)
  nd <- data.frame(x1 = c(0, 1), x2 = c(0.2, 0.8))
  for (method in c("mle", "pseudo", "mean")) {
    fit <- suppressWarnings(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                                   method = method))
    grid <- fit$visits$grid
    keep <- voskam:::drawn_times(fit)
    expect_identical(keep[length(keep)], length(grid), label = method)
    expect_lt(length(keep), length(grid) / 2, label = method)
    # Every grid time takes the value of the last drawn time at or before it.
    from <- keep[findInterval(seq_along(grid), keep)]
    b <- baseline(fit, level = 0.9)
    for (column in c("mean", "lower", "upper")) {
      expect_identical(b[[column]], b[[column]][from], info = paste(method, column))
    }
    for (i in seq_len(nrow(nd))) {
      ci <- predict(fit, nd[i, , drop = FALSE], type = "mean", time = grid,
                    interval = "confidence", level = 0.9)
      expect_equal(unname(ci[, 1:3]), unname(ci[from, 1:3]), tolerance = 1e-14,
                   info = paste(method, "pattern", i))
    }
  }
})
