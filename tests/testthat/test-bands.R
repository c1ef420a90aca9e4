# Confidence intervals for the mean function: baseline(level =),
# predict(interval =) and the bands of plot().

test_that("the likelihood band is the delta method on the clustered sandwich of the GLM", {
  # On a common schedule the likelihood is a Poisson GLM with one
  # log-increment per interval; its subject-clustered sandwich, pushed
  # through Lambda(t) = sum of exp(log-increments), must give the band.
  d <- common_visits(n = 150)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  b <- baseline(fit, level = 0.9, reference = "zero")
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
    pieces <- voskam:::estimator(case$method)$band_pieces(fit)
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
    b <- baseline(voskam(Panel(time, count) ~ x, data = d, id = id), level = 0.95,
                  reference = "zero")
    b$lower <= truth & truth <= b$upper
  })
  coverage <- rowMeans(covered)
  expect_true(all(coverage > 0.9 & coverage < 0.99), info = paste(coverage, collapse = " "))
})

test_that("bands exist for every method and stay positive", {
  d <- irregular_visits(n = 120)
  for (method in c("mle", "mean", "pseudo")) {
    fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = method)
    b <- baseline(fit, level = 0.95, reference = "zero")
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
  b <- baseline(fit, level = 0.8, reference = "zero")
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
  draw_on_png()
  patterns <- data.frame(group = c("a", "b", "c"), x = 0)
  expect_invisible(plot(fit))
  expect_silent(plot(fit, newdata = patterns))
  expect_silent(plot(none, newdata = patterns))
  expect_silent(plot(fit, level = NULL))
  expect_equal(voskam:::pattern_labels(fit, patterns)$labels,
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
    b <- baseline(fit, level = 0.9, reference = "zero")
    for (column in c("mean", "lower", "upper")) {
      expect_identical(b[[column]], b[[column]][from], info = paste(method, column))
    }
    for (i in seq_len(nrow(nd))) {
      ci <- predict(fit, nd[i, , drop = FALSE], type = "mean", time = grid,
                    interval = "confidence", level = 0.9)[, c("fit", "lwr", "upr")]
      expect_equal(unname(ci), unname(ci[from, ]), tolerance = 1e-14,
                   info = paste(method, "pattern", i))
    }
  }
})

test_that("mean functions are drawn at a stated reference, and for any pattern", {
  d <- common_visits(n = 80)
  d$count[7] <- NA
  fit <- suppressWarnings(voskam(Panel(time, count) ~ group + x, data = d, id = id))
  # The reference: each column of the model matrix at its mean over the
  # visits fitted, computed here from the model matrix itself.
  means <- colMeans(model.matrix(fit))
  b <- baseline(fit, level = 0.9)
  zero <- baseline(fit, level = 0.9, reference = "zero")
  expect_equal(attr(b, "reference"), means)
  expect_equal(attr(zero, "reference"), 0 * means)
  expect_equal(b$mean, zero$mean * exp(sum(means * coef(fit))), tolerance = 1e-12)
  expect_equal(baseline(fit, reference = "zero")$mean, fit$baseline$mean)
  # On the log scale the band of any pattern is the same width as that of
  # the reference only where the pattern is the reference: here compare the
  # reference with a new subject at the means of a numeric-only model.
  numeric_fit <- voskam(Panel(time, count) ~ x, data = d[!is.na(d$count), ], id = id)
  at_mean <- baseline(numeric_fit, newdata = data.frame(x = mean(d$x[!is.na(d$count)])),
                      level = 0.9)
  expect_equal(at_mean[c("time", "mean", "lower", "upper")],
               baseline(numeric_fit, level = 0.9)[c("time", "mean", "lower", "upper")],
               ignore_attr = TRUE, tolerance = 1e-10)

  # With newdata: a block of rows per pattern, as predict() gives them; a
  # pattern with a missing covariate is NA throughout.
  nd <- data.frame(group = c("b", "a", "c"), x = c(0.5, NA, -1), row.names = c("p", "q", "r"))
  curves <- baseline(fit, newdata = nd, level = 0.9)
  grid <- b$time
  expect_named(curves, c("pattern", "time", "mean", "lower", "upper"))
  expect_equal(curves$pattern, rep(c("p", "q", "r"), each = length(grid)))
  for (i in c(1L, 3L)) {
    ci <- predict(fit, nd[i, ], type = "mean", time = grid, interval = "confidence",
                  level = 0.9)
    rows <- curves$pattern == rownames(nd)[i]
    expect_equal(as.matrix(curves[rows, c("time", "mean", "lower", "upper")]), ci,
                 ignore_attr = TRUE, info = rownames(nd)[i])
  }
  expect_true(all(is.na(curves[curves$pattern == "q", c("mean", "lower", "upper")])))
  frame <- model.frame(~ group + x, nd, na.action = na.pass)
  expect_equal(attr(curves, "reference"), model.matrix(~ group + x, frame)[, -1],
               ignore_attr = TRUE)

  # The linear predictor and risk are relative to the same reference.
  new <- data.frame(group = c("c", "a"), x = c(1, 0))
  x <- model.matrix(~ group + x, transform(new, group = factor(group, levels(d$group))))[, -1]
  centred <- sweep(x, 2L, means)
  se <- predict(fit, new, se.fit = TRUE)
  expect_equal(se$fit, drop(centred %*% coef(fit)), ignore_attr = TRUE)
  expect_equal(se$se.fit, sqrt(rowSums((centred %*% vcov(fit)) * centred)), ignore_attr = TRUE)
  expect_equal(predict(fit, new, type = "risk"), exp(se$fit))
  expect_equal(predict(fit, new, reference = "zero"), drop(x %*% coef(fit)), ignore_attr = TRUE)

  # One pattern at several times: a row per time, with the time.
  one <- predict(fit, new[1, ], type = "mean", time = c(1, 4, 5))
  expect_equal(colnames(one), c("time", "fit"))
  expect_equal(unname(one[, "time"]), c(1, 4, 5))
  expect_equal(rownames(one), rep("1", 3))
  expect_equal(one[, "fit"], predict(fit, new[c(1, 1, 1), ], type = "mean", time = c(1, 4, 5)),
               ignore_attr = TRUE)

  refused <- list(
    list(quote(baseline(fit, newdata = nd, reference = "zero")), "`reference` is the subject"),
    list(quote(predict(fit, new, type = "mean", time = 2, reference = "zero")),
         "`reference` is for type = \"lp\" and \"risk\""),
    list(quote(baseline(fit, reference = "mean")), "should be one of")
  )
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("plot() states its reference and shared covariates, respects its limits, and overlays", {
  d <- common_visits(n = 60)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  pseudo <- voskam(Panel(time, count) ~ group + x, data = d, id = id, method = "pseudo")
  draw_on_png()
  patterns <- data.frame(group = c("a", "b"), x = 0.5)
  expect_equal(voskam:::pattern_labels(fit, patterns),
               list(labels = c("group = a", "group = b"), title = "x = 0.5"))
  expect_equal(voskam:::pattern_labels(fit, patterns[1, ]),
               list(labels = "group = a, x = 0.5", title = NULL))
  expect_match(voskam:::reference_text(voskam:::reference_row(fit, "sample")),
               "^Covariates at their means in the data: groupb = ")

  # Limits are those asked for; without ylim the y-axis fits what is drawn
  # within xlim (the mean at time 2 and its band, not the later steps).
  plot(fit, newdata = patterns, xlim = c(0, 3))
  expect_equal(par("usr")[1:2], c(0, 3) + c(-1, 1) * 0.04 * 3)
  shown <- baseline(fit, newdata = patterns, level = 0.95)
  top <- max(shown$upper[shown$time <= 3])
  expect_equal(par("usr")[4], top + 0.04 * top)
  plot(fit, ylim = c(0, 10))
  expect_equal(par("usr")[3:4], c(0, 10) + c(-1, 1) * 0.4)
  # Overlays draw on the plot there is, without warnings or new axes.
  usr <- par("usr")
  expect_silent(lines(pseudo, newdata = patterns))
  expect_silent(plot(pseudo, add = TRUE, level = 0.9))
  expect_identical(par("usr"), usr)
  expect_identical(lines(pseudo), pseudo)
  expect_error(plot(fit, add = "yes"), "`add` must be TRUE or FALSE", fixed = TRUE)
  expect_error(plot(fit, log = "y"), "which a log scale of y cannot show", fixed = TRUE)
  expect_silent(plot(fit, log = "x", xlim = c(0.5, 7)))
})

test_that("predict() follows a new subject whose covariates change over time", {
  d <- common_visits(n = 80)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  # Subject 1 moves from group a to c after time 2; subject 2 keeps its
  # covariates. Rows in any order.
  nd <- data.frame(id = c(1, 1, 1, 2, 2), time = c(1, 4, 2, 2, 7),
                   group = c("a", "c", "a", "b", "b"), x = c(0, 0.5, 0, -1, -1))
  got <- predict(fit, nd, type = "mean", interval = "confidence", level = 0.9)
  # By hand: each interval since the subject's previous time takes the
  # covariates of the row that ends it.
  base <- stats::stepfun(baseline(fit, reference = "zero")$time,
                         c(0, baseline(fit, reference = "zero")$mean))
  rate <- function(g, x) exp(sum(coef(fit)[c("groupb", "groupc")] * (g == c("b", "c"))) +
                             coef(fit)[["x"]] * x)
  by_hand <- c(base(1) * rate("a", 0),
               base(2) * rate("a", 0) + (base(4) - base(2)) * rate("c", 0.5),
               base(2) * rate("a", 0), base(2) * rate("b", -1), base(7) * rate("b", -1))
  expect_equal(unname(got[, "fit"]), by_hand, tolerance = 1e-12)
  expect_equal(predict(fit, nd, type = "mean"), got[, "fit"])
  # A subject whose covariates stay is the ordinary mean function.
  same <- predict(fit, nd[4, ], type = "mean", time = c(2, 7), interval = "confidence",
                  level = 0.9)
  expect_equal(unname(got[4:5, ]), unname(same[, c("fit", "lwr", "upr")]), tolerance = 1e-12)

  # The delta method on the whole sum, against a numerical gradient of the
  # sum in the parameters and the joint sandwich built here.
  v <- fit$visits
  pieces <- voskam:::likelihood_pieces(v, fit$internal$beta, fit$internal$lambda)
  Y <- solve(pieces$J)
  V <- Y %*% pieces$M %*% t(Y)
  p <- length(fit$internal$beta)
  col <- pieces$column
  theta <- c(fit$internal$beta, voskam:::internal_baseline(fit)[match(seq_len(ncol(V) - p), col)])
  z <- voskam:::internal_pattern(fit, voskam:::newdata_matrix(fit, nd))
  mean_of <- function(theta) {
    B <- c(0, ifelse(is.na(col), 0, theta[p + col]))
    at <- function(t) B[findInterval(t, v$grid) + 1L]
    r <- exp(drop(z %*% theta[seq_len(p)]))
    o <- order(nd$id, nd$time)
    prev <- ave(nd$time[o], nd$id[o], FUN = function(t) c(0, t[-length(t)]))
    out <- ave(r[o] * (at(nd$time[o]) - at(prev)), nd$id[o], FUN = cumsum)
    out[order(o)]
  }
  expect_equal(unname(mean_of(theta)), unname(got[, "fit"]), tolerance = 1e-12)
  g <- numDeriv::jacobian(mean_of, theta)
  se_log <- sqrt(rowSums((g %*% V) * g)) / got[, "fit"]
  expect_equal(unname(got[, "upr"]), unname(got[, "fit"] * exp(qnorm(0.95) * se_log)),
               tolerance = 1e-6)

  # Past the last visit time the rest of the subject's path is unknown.
  late <- predict(fit, data.frame(id = 1, time = c(4, 8, 9), group = "a", x = 0),
                  type = "mean", interval = "confidence")
  expect_false(anyNA(late[1, ]))
  expect_true(all(is.na(late[2:3, ])))
  expect_error(predict(fit, transform(nd, time = -1), type = "mean"), "must not be negative")

  # From a bootstrap fit, a subject whose covariates stay has the bootstrap
  # band of the ordinary mean function.
  boot <- voskam(Panel(time, count) ~ group + x, data = d, id = id, variance = "bootstrap",
                 control = voskam_control(bootstrap = 20))
  path <- predict(boot, nd[4:5, ], type = "mean", interval = "confidence", level = 0.5)
  same <- predict(boot, nd[4, ], type = "mean", time = c(2, 7), interval = "confidence",
                  level = 0.5)
  expect_match(attr(path, "band"), "bootstrap percentile")
  expect_equal(unname(path[, 1:3]), unname(same[, c("fit", "lwr", "upr")]), tolerance = 1e-12)
})

test_that("a fit computes the joint variance of its bands, and a variance by type, once", {
  d <- irregular_visits()
  d$group <- factor(c("a", "b", "c")[1 + d$id %% 3])
  fit <- voskam(Panel(time, count) ~ group + x1, data = d, id = id)
  groups <- data.frame(group = c("a", "b", "c"), x1 = 0)
  draw_on_png()
  expect_gt(native_calls(plot(fit, newdata = groups)), 0L)
  band <- baseline(fit, newdata = groups, level = 0.95)
  # The plot's joint variance serves every later band of the fit.
  expect_identical(native_calls(plot(fit, newdata = groups)), 0L)
  expect_identical(native_calls(again <- baseline(fit, newdata = groups, level = 0.95)), 0L)
  expect_identical(again, band)
  expect_identical(native_calls(predict(fit, newdata = groups[1, ], type = "mean", time = 5,
                                        interval = "confidence")), 0L)
  expect_gt(native_calls(v <- vcov(fit, type = "profile")), 0L)
  expect_identical(native_calls(w <- vcov(fit, type = "profile")), 0L)
  expect_identical(v, w)
  # Other settings are another variance.
  uncorrected <- voskam_control(small_sample = FALSE)
  expect_gt(native_calls(u <- vcov(fit, type = "sandwich", control = uncorrected)), 0L)
  expect_false(isTRUE(all.equal(u, vcov(fit))))
  # What a cached computation warned is said each time its value is given.
  object <- list(cache = new.env())
  runs <- 0L
  once <- function() {
    runs <<- runs + 1L
    warning("said again")
    1
  }
  for (i in 1:2) expect_warning(expect_equal(voskam:::cached(object, "k", once), 1), "said again")
  expect_identical(runs, 1L)
  # A computation that warns and then fails says both, and keeps nothing.
  failing <- function() {
    warning("first this")
    stop("then this")
  }
  expect_warning(expect_error(voskam:::cached(object, "f", failing), "then this"), "first this")
  expect_false(exists("f", envir = object$cache, inherits = FALSE))
  # What another version of the package kept is computed again.
  assign("version", package_version("0.0.1"), envir = fit$cache)
  expect_gt(native_calls(again <- vcov(fit, type = "profile")), 0L)
  expect_identical(again, v)
})
