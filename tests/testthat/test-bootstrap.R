# The subject bootstrap: variance = "bootstrap", vcov(type = "bootstrap"),
# confint(method = "bootstrap").

test_that("a resample is refitted as the data set of the subjects drawn would be", {
  # The resampled visit table, fitted, must give what voskam() gives on a
  # data frame made by copying the drawn subjects under new ids: panels,
  # gaps and merges renumbered, subjects drawn twice counted twice.
  irregular <- irregular_visits(n = 40)
  gappy <- common_visits(n = 40)
  gappy$count[c(3, 10)] <- NA
  totals <- irregular
  totals$count <- ave(totals$count, totals$id, FUN = cumsum)
  totals$count[c(4, 9)] <- NA
  cases <- list(
    list(data = irregular, f = Panel(time, count) ~ x1 + x2, method = "mle"),
    list(data = gappy, f = Panel(time, count) ~ group + x, method = "mle"),
    list(data = totals, f = Panel(time, count) ~ x1 + x2, method = "mle", cumulative = TRUE),
    list(data = gappy, f = Panel(time, count) ~ group + x, method = "mean"),
    list(data = irregular, f = Panel(time, count) ~ x1 + x2, method = "pseudo")
  )
  set.seed(3)
  for (case in cases) {
    cumulative <- isTRUE(case$cumulative)
    fit <- suppressWarnings(voskam(case$f, data = case$data, id = id, method = case$method,
                     cumulative = cumulative))
    take <- sample.int(fit$visits$n_subjects, replace = TRUE)
    v <- fit$visits
    resample <- voskam:::resample_visits(v, take, voskam:::subject_blocks(v))
    control <- voskam_control(tol = 1e-10, loglik_tol = 0, max_iter = 1e5)
    start <- list(beta = coef(fit), lambda = fit$lambda)
    got <- voskam:::refit_resample(resample, v, case$method, start, control, TRUE)
    ids <- sort(unique(case$data$id))
    copies <- do.call(rbind, lapply(seq_along(take), function(i) {
      rows <- case$data[case$data$id == ids[take[i]], ]
      rows$id <- i
      rows
    }))
    direct <- suppressWarnings(voskam(case$f, data = copies, id = id, method = case$method,
                        cumulative = cumulative, control = control))
    expect_equal(got$beta, unname(coef(direct)), tolerance = 1e-6,
                 info = paste(case$method, cumulative))
  }
})

test_that("one seed gives the same bootstrap on one core and on two", {
  d <- common_visits(n = 60)
  irregular <- irregular_visits(n = 50)
  cases <- list(
    list(data = d, f = Panel(time, count) ~ group + x, method = "mle"),
    list(data = d, f = Panel(time, count) ~ group + x, method = "mean"),
    list(data = irregular, f = Panel(time, count) ~ x1 + x2, method = "mle"),
    list(data = irregular, f = Panel(time, count) ~ x1 + x2, method = "pseudo")
  )
  for (case in cases) {
    boot <- lapply(1:2, function(cores) {
      set.seed(99)
      suppressWarnings(voskam(case$f, data = case$data, id = id, method = case$method,
                variance = "bootstrap", control = voskam_control(bootstrap = 12, cores = cores)))
    })
    expect_identical(boot[[1]]$bootstrap, boot[[2]]$bootstrap, info = case$method)
    expect_identical(vcov(boot[[1]]), vcov(boot[[2]]))
    expect_equal(vcov(boot[[1]]), cov(boot[[1]]$bootstrap$coefficients))
  }
  # vcov(type = "bootstrap") on a fit draws the same resamples.
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  set.seed(99)
  v <- vcov(fit, type = "bootstrap", control = voskam_control(bootstrap = 12, cores = 1))
  set.seed(99)
  again <- voskam(Panel(time, count) ~ group + x, data = d, id = id, variance = "bootstrap",
                  control = voskam_control(bootstrap = 12, cores = 1))
  expect_equal(v, vcov(again))
})

test_that("the bootstrap standard error estimates the sampling SD as the sandwich does", {
  # Both estimate the same standard deviation: with 300 resamples of 200
  # subjects the ratio is within 15 % of 1 unless something is wrong (a
  # subject drawn twice counted once, say).
  d <- common_visits(n = 200, seed = 5)
  set.seed(8)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, variance = "bootstrap",
                control = voskam_control(bootstrap = 300, cores = 2))
  ratio <- sqrt(diag(vcov(fit))) / sqrt(diag(vcov(fit, type = "sandwich")))
  expect_true(all(ratio > 0.85 & ratio < 1.15), info = paste(round(ratio, 3), collapse = " "))
})

test_that("resamples that fail are counted, reported and left out", {
  # One subject alone has x = 1: every resample without it cannot estimate x.
  d <- common_visits(n = 30)
  d$rare <- as.numeric(d$id == 1)
  set.seed(1)
  expect_warning(
    fit <- voskam(Panel(time, count) ~ rare, data = d, id = id, variance = "bootstrap",
                  control = voskam_control(bootstrap = 20, cores = 1)),
    "Of 20 bootstrap resamples, [0-9]+ failed \\(the first: `rare` is constant in the resample\\)")
  failed <- fit$bootstrap$status == "failed"
  expect_true(any(failed))
  expect_true(all(is.na(fit$bootstrap$coefficients[failed, ])))
  expect_equal(fit$bootstrap$converged, sum(!failed))
  expect_equal(vcov(fit)[1, 1], var(fit$bootstrap$coefficients[!failed, 1]))
})

test_that("confint() gives Wald and bootstrap percentile intervals", {
  d <- common_visits(n = 60)
  set.seed(2)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, variance = "bootstrap",
                control = voskam_control(bootstrap = 40, cores = 1))
  wald <- confint(fit, level = 0.9)
  se <- sqrt(diag(vcov(fit)))
  expect_equal(wald[, 1], coef(fit) - qnorm(0.95) * se)
  expect_equal(colnames(wald), c("5 %", "95 %"))
  perc <- confint(fit, "x", method = "bootstrap")
  expect_equal(unname(perc[1, ]),
               unname(quantile(fit$bootstrap$coefficients[, "x"], c(0.025, 0.975))))
  expect_equal(rownames(perc), "x")
  # A fit without a bootstrap makes one.
  plain <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  set.seed(2)
  expect_equal(confint(plain, method = "bootstrap",
                       control = voskam_control(bootstrap = 40, cores = 1)),
               confint(fit, method = "bootstrap"))
  # The bootstrap band: percentiles of the resampled mean functions.
  b <- baseline(fit, level = 0.9)
  expect_match(attr(b, "band"), "bootstrap percentile \\(40 resamples\\)")
  expect_true(all(b$lower <= b$mean & b$mean <= b$upper))
})

test_that("the bootstrap needs sensible settings, and intervals need a variance", {
  d <- common_visits(n = 30)
  none <- voskam(Panel(time, count) ~ group + x, data = d, id = id, variance = "none")
  cases <- list(
    list(quote(voskam_control(bootstrap = 1)), "at least 2 resamples"),
    list(quote(voskam_control(bootstrap = 10.5)), "single whole number"),
    list(quote(voskam_control(bootstrap = "many")), "single whole number"),
    list(quote(voskam_control(cores = 0)), "at least 1"),
    list(quote(confint(none)), "variance = \"none\""),
    list(quote(anova(none)), "variance = \"none\""),
    list(quote(confint(none, level = 2)), "between 0 and 1"),
    list(quote(confint(none, "z")), "does not have")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   info = deparse(case[[1]]))
})

test_that("the rounds of resamples give every result in order, with or without a bar", {
  for (cores in 1:2) {
    got <- voskam:::run_resamples(9, function(b) b^2, cores, progress = TRUE)
    expect_equal(unlist(got), (1:9)^2)
  }
})

test_that("the baseline alone can be bootstrapped", {
  d <- common_visits(n = 40)
  set.seed(4)
  fit <- voskam(Panel(time, count) ~ 1, data = d, id = id, variance = "bootstrap",
                control = voskam_control(bootstrap = 10, cores = 1))
  expect_equal(dim(fit$bootstrap$coefficients), c(10L, 0L))
  expect_equal(nrow(baseline(fit, level = 0.9)), 4L)
})
