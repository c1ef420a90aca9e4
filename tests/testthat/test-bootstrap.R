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
  # print() and summary() keep saying so.
  note <- sprintf("%d of the 20 bootstrap resamples were left out (%d failed, 0 did not",
                  sum(failed), sum(failed))
  for (shown in list(capture.output(print(fit)), capture.output(print(summary(fit))))) {
    expect_equal(sum(startsWith(shown, note)), 1L)
  }
  whole <- voskam(Panel(time, count) ~ x, data = d, id = id, variance = "bootstrap",
                  control = voskam_control(bootstrap = 5, cores = 1))
  expect_false(any(grepl("left out", capture.output(print(whole), print(summary(whole))))))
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
  b <- baseline(fit, level = 0.9, reference = "zero")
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
  # 10 resamples reach the tails of an 80 % interval (9 are needed).
  expect_equal(nrow(baseline(fit, level = 0.8, reference = "zero")), 4L)
})

# Six subjects, one alone in level b: a resample without it cannot estimate
# `gb` and fails. With this seed 1 of 3 resamples is usable.
rare_level_fit <- function(B = 3, seed = 3) {
  set.seed(3)
  d <- data.frame(id = rep(1:6, each = 3), time = rep(c(1, 2, 4), 6),
                  g = factor(rep(c("a", "a", "a", "a", "a", "b"), each = 3)))
  d$count <- rpois(nrow(d), 2)
  set.seed(seed)
  suppressWarnings(voskam(Panel(time, count) ~ g, data = d, id = id, variance = "bootstrap",
                          control = voskam_control(bootstrap = B, cores = 1)))
}

test_that("percentile intervals need 2 usable resamples, and enough for their level", {
  fit <- rare_level_fit()
  expect_equal(sum(fit$bootstrap$status == "ok"), 1L)
  account <- paste0("need at least 2 usable bootstrap resamples, but 1 of 3 was usable: 2 failed ",
                    "(the first: `gb` is constant in the resample) and 0 did not converge.")
  nd <- data.frame(g = "b")
  cases <- list(
    quote(confint(fit, method = "bootstrap")),
    quote(baseline(fit, level = 0.95, reference = "zero")),
    quote(predict(fit, nd, type = "mean", time = 2, interval = "confidence")),
    # No variance to make a Wald interval from either.
    quote(confint(fit))
  )
  for (case in cases) {
    expect_error(eval(case), if (identical(case, quote(confint(fit)))) "is not available"
                 else account, fixed = TRUE, info = deparse(case))
  }
  # The plot is drawn without a band, and says why.
  file <- tempfile(fileext = ".png")
  png(file)
  expect_warning(plot(fit), paste("No confidence band: Bootstrap confidence bands", account),
                 fixed = TRUE)
  dev.off()
  unlink(file)

  # With every resample usable, the level decides how many are enough:
  # (1 + level) / (1 - level), below which even their range is too narrow.
  expect_equal(voskam:::resamples_for_level(c(0.8, 0.9, 0.95, 0.99)), c(9L, 19L, 39L, 199L))
  d <- common_visits(n = 40)
  set.seed(5)
  ten <- voskam(Panel(time, count) ~ x, data = d, id = id, variance = "bootstrap",
                control = voskam_control(bootstrap = 10, cores = 1))
  few <- "Only 10 usable bootstrap resamples: %g%% percentile intervals need at least %d"
  for (case in list(list(level = 0.95, needed = 39), list(level = 0.9, needed = 19))) {
    msg <- sprintf(few, 100 * case$level, case$needed)
    expect_warning(confint(ten, method = "bootstrap", level = case$level), msg, fixed = TRUE)
    expect_warning(baseline(ten, level = case$level, reference = "zero"), msg, fixed = TRUE)
    expect_warning(predict(ten, data.frame(x = 1), type = "mean", time = 2,
                           interval = "confidence", level = case$level), msg, fixed = TRUE)
  }
  expect_no_warning(confint(ten, method = "bootstrap", level = 0.8))
  expect_no_warning(baseline(ten, level = 0.8, reference = "zero"))
})

test_that("the bootstrap band is NA at a time that fewer than 2 resamples reach", {
  # A resample has no baseline before its own first visit time; where only
  # one resample has one, a percentile of it would be a band of width 0.
  d <- common_visits(n = 40)
  set.seed(6)
  fit <- voskam(Panel(time, count) ~ x, data = d, id = id, variance = "bootstrap",
                control = voskam_control(bootstrap = 20, cores = 1))
  fit$bootstrap$internal_baseline[1, -1] <- NA
  expect_warning(b <- baseline(fit, level = 0.8, reference = "zero"),
                 "The bootstrap band is NA at 1 time (the first 1) that fewer than 2 of the 20",
                 fixed = TRUE)
  expect_true(all(is.na(b[1, c("lower", "upper")])))
  expect_true(all(b$lower[-1] < b$mean[-1] & b$mean[-1] < b$upper[-1]))
  # Two resamples there are enough for an interval.
  fit$bootstrap$internal_baseline[1, 2] <- fit$bootstrap$internal_baseline[2, 2] / 2
  b <- expect_no_warning(baseline(fit, level = 0.8, reference = "zero"))
  expect_lt(b$lower[1], b$upper[1])
})

test_that("the bootstrap runs on one core unless asked, and on no more than the machine has", {
  old <- options(mc.cores = NULL)
  on.exit(options(old))
  cases <- list(
    list(cores = NULL, option = NULL, available = 8L, want = 1L, warn = NA),
    list(cores = NULL, option = 3L, available = 8L, want = 3L, warn = NA),
    list(cores = 2, option = 3L, available = 8L, want = 2L, warn = NA),
    list(cores = 16, option = NULL, available = 2L, want = 2L,
         warn = "The bootstrap was asked for 16 cores (`cores`); this machine has 2, and it runs on those."),
    list(cores = NULL, option = 4L, available = 2L, want = 2L,
         warn = "The bootstrap was asked for 4 cores (getOption(\"mc.cores\")); this machine has 2"),
    list(cores = 4, option = NULL, available = NA_integer_, want = 4L, warn = NA)
  )
  for (case in cases) {
    options(mc.cores = case$option)
    info <- paste(format(case$cores), format(case$option), case$available)
    if (is.na(case$warn)) {
      expect_silent(got <- voskam:::bootstrap_cores(case$cores, case$available))
    } else {
      expect_warning(got <- voskam:::bootstrap_cores(case$cores, case$available), case$warn,
                     fixed = TRUE)
    }
    if (.Platform$OS.type != "windows") expect_identical(got, case$want, info = info)
  }
})
