test_that("summary gives the coefficient table and print shows it", {
  d <- common_visits(n = 60)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  s <- summary(fit)
  se <- sqrt(diag(vcov(fit)))
  expect_equal(colnames(s$coefficients),
               c("Estimate", "exp(Estimate)", "Std. Error", "z value", "Pr(>|z|)"))
  expect_equal(s$coefficients[, "Estimate"], coef(fit))
  expect_equal(s$coefficients[, "Std. Error"], se)
  expect_equal(s$coefficients[, "Pr(>|z|)"], 2 * pnorm(-abs(coef(fit) / se)))
  expect_output(print(s), "60 subjects, 240 visits")
  expect_output(print(s), "sandwich variance")
  # One visit schedule: the likelihood is solved by Newton-Raphson.
  expect_output(print(s), sprintf("Converged after %d Newton-Raphson iterations",
                                   fit$iterations), fixed = TRUE)
  irregular <- voskam(Panel(time, count) ~ x1, data = irregular_visits(n = 40), id = id)
  expect_output(print(summary(irregular)),
                sprintf("Converged after %d Newton steps (baseline on %d of %d visit times)",
                        irregular$iterations, sum(irregular$lambda > 0),
                        length(irregular$lambda)), fixed = TRUE)
  em <- update(irregular, control = voskam_control(algorithm = "em"))
  expect_output(print(summary(em)),
                sprintf("onverged after %d EM iterations \\(%d passes\\)", em$iterations,
                        em$passes))
  expect_output(print(fit), "maximum likelihood")
  expect_output(print(summary(voskam(Panel(time, count) ~ x, data = d, id = id,
                                     method = "mean"))), "estimating equation")
  expect_output(print(summary(voskam(Panel(time, count) ~ 1, data = d, id = id))),
                "baseline alone")
  none <- summary(voskam(Panel(time, count) ~ x, data = d, id = id, variance = "none"))
  expect_true(is.na(none$coefficients[, "Std. Error"]))
  expect_output(print(none), "NA")
})

test_that("print() and summary() keep within 80 columns", {
  d <- common_visits(n = 40)
  irregular <- irregular_visits(n = 40)
  irregular$x1[3] <- NA
  fits <- list(
    mle = voskam(Panel(time, count) ~ group + x, data = d, id = id),
    em = suppressWarnings(voskam(Panel(time, count) ~ x1 + x2, data = irregular, id = id,
                                 control = voskam_control(algorithm = "em"))),
    support = suppressWarnings(voskam(Panel(time, count) ~ x1 + x2, data = irregular, id = id)),
    pseudo = suppressWarnings(voskam(Panel(time, count) ~ x1 + x2, data = irregular, id = id,
                                     method = "pseudo")),
    mean = voskam(Panel(time, count) ~ group + x, data = d, id = id, method = "mean"),
    bladder = suppressWarnings(voskam(Panel(time, count) ~ treatment + number,
                                      data = bladder_panel, id = id))
  )
  for (name in names(fits)) {
    shown <- c(capture.output(print(fits[[name]])), capture.output(print(summary(fits[[name]]))))
    # The call is R's own deparse; everything else is ours.
    ours <- shown[!startsWith(shown, "voskam(") & !startsWith(shown, "    ")]
    expect_lte(max(nchar(ours)), 80, label = name)
  }
})

test_that("confint, logLik, AIC and nobs work from the fit", {
  d <- common_visits(n = 60)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  ci <- confint(fit, level = 0.9)
  se <- sqrt(diag(vcov(fit)))
  expect_equal(ci[, 1], coef(fit) - qnorm(0.95) * se, ignore_attr = TRUE)
  expect_equal(rownames(ci), names(coef(fit)))
  ll <- logLik(fit)
  expect_equal(attr(ll, "df"), 3)
  expect_equal(nobs(fit), 60)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 6)
  by_mean <- voskam(Panel(time, count) ~ x, data = d, id = id, method = "mean")
  expect_error(logLik(by_mean), "has no likelihood", fixed = TRUE)
})

test_that("predict gives linear predictors, rates and expected counts", {
  d <- common_visits(n = 60)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  b <- coef(fit)
  new <- data.frame(group = c("c", "a", "b"), x = c(1, 0, -2))
  lp <- c(b[["groupc"]] + b[["x"]], 0, b[["groupb"]] - 2 * b[["x"]])
  expect_equal(predict(fit, new, reference = "zero"), lp, ignore_attr = TRUE)
  expect_equal(predict(fit, new, type = "risk", reference = "zero"), exp(lp),
               ignore_attr = TRUE)
  base <- baseline(fit, reference = "zero")
  # Between grid times the baseline stays at its last value; it is 0 at the
  # start and unknown past the last visit time.
  cases <- data.frame(time = c(0, 0.5, 1, 3, 7, 8),
                      mean = c(0, 0, base$mean[1], base$mean[2], base$mean[4], NA))
  for (i in seq_len(nrow(cases))) {
    expect_equal(predict(fit, new, type = "mean", time = cases$time[i]),
                 cases$mean[i] * exp(lp), ignore_attr = TRUE, info = paste("time", cases$time[i]))
  }
  expect_equal(predict(fit, new, type = "mean", time = c(1, 2, 4)),
               base$mean[1:3] * exp(lp), ignore_attr = TRUE)
  # Without newdata: the fitted visits, in the order of the data.
  shuffled <- d[sample(nrow(d)), ]
  refit <- voskam(Panel(time, count) ~ group + x, data = shuffled, id = id)
  expect_equal(predict(refit, reference = "zero"),
               drop(model.matrix(~ group + x, shuffled)[, -1] %*% coef(refit)),
               ignore_attr = TRUE)
  expect_equal(predict(refit, type = "mean"),
               predict(refit, shuffled, type = "mean", time = shuffled$time))
})

test_that("predict refuses what it cannot use", {
  d <- common_visits(n = 30)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  new <- data.frame(group = "a", x = 0)
  cases <- list(
    list(args = list(newdata = list(group = "a", x = 0)), msg = "must be a data frame"),
    list(args = list(newdata = new, type = "mean"), msg = "`time` is required"),
    list(args = list(newdata = new, type = "mean", time = "1"), msg = "`time` must be numeric"),
    list(args = list(newdata = new[c(1, 1, 1), ], type = "mean", time = c(1, 2)),
         msg = "`time` must be numeric, of length 1 or 3 (one per row)"),
    list(args = list(newdata = new, type = "mean", time = -1), msg = "must not be negative"),
    list(args = list(newdata = data.frame(group = "a", x = "0")),
         msg = "`newdata` does not match the fitted data: variable 'x' was fitted with type \"numeric\""),
    list(args = list(newdata = new, time = 3), msg = "`time` is used only with type = \"mean\""),
    list(args = list(newdata = new, type = "mean", time = 3, se.fit = TRUE),
         msg = "`se.fit` is not available for type = \"mean\""),
    list(args = list(newdata = new, se.fit = NA), msg = "`se.fit` must be TRUE or FALSE"),
    list(args = list(newdata = new, intervals = "confidence"), msg = "Unknown argument: intervals"),
    list(args = list(newdata = new, type = "response"),
         msg = "type = \"response\" is the expected response of each visit fitted"),
    list(args = list(type = "response", se.fit = TRUE),
         msg = "type = \"response\" takes no `time`, `se.fit` or `interval`.")
  )
  for (case in cases) {
    expect_error(do.call(predict, c(list(fit), case$args)), case$msg, fixed = TRUE)
  }
  expect_error(predict(fit, data.frame(group = "z", x = 0)),
               "`newdata` does not match the fitted data: factor group has new level z.",
               fixed = TRUE)
  # One row of covariates at several times is its mean function.
  expect_equal(predict(fit, new, type = "mean", time = c(1, 2))[, "fit"],
               predict(fit, new[c(1, 1), ], type = "mean", time = c(1, 2)), ignore_attr = TRUE)
})

test_that("a variance of 0 gives no interval of width 0", {
  # In units of 1e200 the standard error of x is about 1e-201, whose
  # square underflows to 0: no estimate has that variance.
  d <- common_visits(n = 30)
  fit <- voskam(Panel(time, count) ~ group + big, data = transform(d, big = x * 1e200), id = id)
  expect_equal(unname(diag(vcov(fit))[["big"]]), 0)
  new <- data.frame(group = "a", big = 1e200)
  cases <- list(
    list(quote(confint(fit)), "Wald intervals need"),
    list(quote(confint(fit, "big")), "Wald intervals need"),
    list(quote(predict(fit, new, se.fit = TRUE)), "Standard errors and intervals need"),
    list(quote(predict(fit, new, type = "risk", interval = "confidence")),
         "Standard errors and intervals need")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), paste(case[[2]], paste0(
      "the variance of the coefficients, but that of `big` is 0 in double precision, which no ",
      "estimate has")), fixed = TRUE, info = deparse(case[[1]]))
  }
  # The mean function's band comes from the variance inside the fit, where
  # the covariate has units near 1, and stands.
  ci <- predict(fit, new, type = "mean", time = 2, interval = "confidence")
  expect_true(ci[, "lwr"] < ci[, "fit"] && ci[, "fit"] < ci[, "upr"])
})

test_that("plot draws the baseline as a step function", {
  d <- common_visits(n = 30)
  fit <- voskam(Panel(time, count) ~ x, data = d, id = id)
  path <- tempfile(fileext = ".pdf")
  pdf(path)
  on.exit(unlink(path))
  expect_identical(plot(fit), fit)
  dev.off()
  expect_gt(file.size(path), 0)
})

test_that("se.fit is the delta-method standard error from vcov()", {
  d <- common_visits(n = 60)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  new <- data.frame(group = c("a", "b", "c"), x = c(0, 1, -1))
  x <- model.matrix(~ group + x, new)[, -1]
  se <- sqrt(diag(x %*% vcov(fit) %*% t(x)))
  lp <- predict(fit, new, se.fit = TRUE, reference = "zero")
  expect_equal(lp$se.fit, se, ignore_attr = TRUE)
  risk <- predict(fit, new, type = "risk", se.fit = TRUE, reference = "zero")
  expect_equal(risk$fit, exp(lp$fit))
  expect_equal(risk$se.fit, exp(lp$fit) * se, ignore_attr = TRUE)
})

test_that("fitted values and residuals are those of the GLM where the fits coincide", {
  d <- common_visits(n = 60)
  d$total <- ave(d$count, d$id, FUN = cumsum)
  tight <- voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000)
  cases <- list(
    list(formula = Panel(time, count) ~ group + x, method = "mle", cumulative = FALSE,
         glm = count ~ factor(time) + group + x - 1),
    list(formula = Panel(time, total) ~ group + x, method = "mean", cumulative = TRUE,
         glm = total ~ factor(time) + group + x - 1)
  )
  for (case in cases) {
    fit <- voskam(case$formula, data = d, id = id, method = case$method,
                  cumulative = case$cumulative, control = tight)
    g <- glm(case$glm, family = poisson, data = d)
    expect_equal(fitted(fit), fitted(g), tolerance = 1e-7, ignore_attr = TRUE, info = case$method)
    expect_identical(predict(fit, type = "response"), fitted(fit))
    expect_equal(residuals(fit), d[[all.vars(case$glm)[1]]] - fitted(g), tolerance = 1e-7,
                 ignore_attr = TRUE, info = case$method)
    expect_equal(residuals(fit, type = "pearson"), residuals(g, type = "pearson"),
                 tolerance = 1e-6, ignore_attr = TRUE, info = case$method)
    expect_equal(residuals(fit, type = "deviance"), residuals(g, type = "deviance"),
                 tolerance = 1e-6, ignore_attr = TRUE, info = case$method)
  }
  # Counts since the previous visit from the mean fit: differences of totals.
  by_mean <- voskam(Panel(time, count) ~ group + x, data = d, id = id, method = "mean",
                    control = tight)
  expect_equal(ave(fitted(by_mean), d$id, FUN = cumsum),
               fitted(glm(total ~ factor(time) + group + x - 1, family = poisson, data = d)),
               tolerance = 1e-7, ignore_attr = TRUE)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  expect_equal(model.matrix(fit), model.matrix(~ group + x, d)[, -1], ignore_attr = TRUE)
  expect_equal(colnames(model.matrix(fit)), c("groupb", "groupc", "x"))
  expect_error(fitted(fit, 1), "Unknown argument: (unnamed)", fixed = TRUE)
})

test_that("the methods refuse an argument they do not know, and tidy() checks its own", {
  d <- common_visits(n = 40)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  unknown <- list(
    list(call = quote(summary(fit, foo = 1)), msg = "Unknown argument: foo."),
    list(call = quote(vcov(fit, tpye = "profile")), msg = "Unknown argument: tpye."),
    list(call = quote(logLik(fit, 2)), msg = "Unknown argument: (unnamed)."),
    list(call = quote(confint(fit, levle = 0.9)), msg = "Unknown argument: levle."),
    list(call = quote(baseline(fit, lvel = 0.9)), msg = "Unknown argument: lvel.")
  )
  if (requireNamespace("generics", quietly = TRUE)) {
    unknown <- c(unknown, list(
      list(call = quote(generics::tidy(fit, conf.lvl = 0.9)), msg = "Unknown argument: conf.lvl."),
      list(call = quote(generics::glance(fit, foo = 1)), msg = "Unknown argument: foo."),
      list(call = quote(generics::tidy(fit, conf.int = "yes")),
           msg = "`conf.int` must be TRUE or FALSE."),
      list(call = quote(generics::tidy(fit, exponentiate = NA)),
           msg = "`exponentiate` must be TRUE or FALSE."),
      list(call = quote(generics::tidy(fit, conf.int = TRUE, conf.level = 2)),
           msg = "`conf.level` must be a single number between 0 and 1."),
      list(call = quote(generics::tidy(fit, conf.int = TRUE, conf.level = NA)),
           msg = "`conf.level` must be a single number between 0 and 1."),
      list(call = quote(generics::tidy(fit, conf.level = c(0.9, 0.95))),
           msg = "`conf.level` must be a single number between 0 and 1.")
    ))
  }
  for (case in unknown) {
    expect_error(eval(case$call), case$msg, fixed = TRUE, info = deparse(case$call))
  }
  # What a generic passes on is still taken.
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * length(coef(fit)))
  expect_equal(nobs(fit, use.fallback = TRUE), nobs(fit))
})

test_that("the summary says whether the starts tried reached one maximum", {
  fit <- voskam(Panel(time, count) ~ x, data = common_visits(n = 30), id = id)
  cases <- list(
    list(loglik = c(-10, -10 - 1e-9, -10), said = "All 3 starts reached the same maximum"),
    list(loglik = c(-10, -12, -10), said = "maxima reached from 3 starts, 2 of which reached it")
  )
  for (case in cases) {
    fit$starts <- data.frame(start = c("a", "b", "c"), loglik = case$loglik, converged = TRUE)
    expect_output(print(summary(fit)), case$said, fixed = TRUE)
  }
})

test_that("a fit saved by an earlier version still prints, predicts, tests and resamples", {
  fit <- voskam(Panel(time, count) ~ treatment + log(base), data = epilepsy_panel, id = id)
  # What a fit of the previous release lacks, and its names for the counts.
  old <- fit
  old[c("n_subjects", "n_visits", "cache")] <- NULL
  old$visits$on_totals <- NULL
  expect_identical(capture.output(print(old)), capture.output(print(fit)))
  expect_identical(capture.output(summary(old)), capture.output(summary(fit)))
  expect_identical(nobs(old), nobs(fit))
  expect_identical(fitted(old), fitted(fit))
  expect_identical(residuals(old, type = "pearson"), residuals(fit, type = "pearson"))
  expect_identical(generics::glance(old), generics::glance(fit))
  expect_identical(baseline(old, level = 0.9), baseline(fit, level = 0.9))
  expect_identical(vcov(old, type = "profile"), vcov(fit, type = "profile"))
  expect_identical(anova(old), anova(fit))
  set.seed(4)
  a <- vcov(old, type = "bootstrap", control = voskam_control(bootstrap = 5, cores = 1))
  set.seed(4)
  expect_identical(a, vcov(fit, type = "bootstrap", control = voskam_control(bootstrap = 5, cores = 1)))
  # Its bootstrap's baselines under their old name still give the band.
  set.seed(5)
  boot <- suppressWarnings(voskam(Panel(time, count) ~ treatment, data = epilepsy_panel, id = id,
                                  variance = "bootstrap",
                                  control = voskam_control(bootstrap = 40, cores = 1)))
  old <- boot
  old$bootstrap$baseline <- old$bootstrap$internal_baseline
  old$bootstrap$internal_baseline <- NULL
  old$cache <- NULL
  expect_identical(suppressWarnings(baseline(old, level = 0.9)),
                   suppressWarnings(baseline(boot, level = 0.9)))
})
