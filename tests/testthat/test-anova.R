tight <- voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000)

test_that("anova() of one fit: a Wald test per term, a factor as one test", {
  d <- common_visits(n = 80)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  a <- anova(fit)
  expect_s3_class(a, "anova")
  expect_equal(rownames(a), c("group", "x"))
  expect_equal(colnames(a), c("Df", "Chisq", "Pr(>Chisq)"))
  expect_equal(a$Df, c(2, 1))
  b <- coef(fit)
  v <- vcov(fit)
  g <- c("groupb", "groupc")
  expect_equal(a["group", "Chisq"], drop(b[g] %*% solve(v[g, g], b[g])))
  expect_equal(a["x", "Chisq"], unname(b["x"]^2 / v["x", "x"]))
  expect_equal(a[["Pr(>Chisq)"]], pchisq(a$Chisq, a$Df, lower.tail = FALSE))
  expect_output(print(a), "Wald tests of the terms \\(sandwich variance\\)")
  # An interaction is a term of its own.
  inter <- anova(voskam(Panel(time, count) ~ group * x, data = d, id = id))
  expect_equal(rownames(inter), c("group", "x", "group:x"))
  expect_equal(inter$Df, c(2, 1, 2))
  expect_error(anova(voskam(Panel(time, count) ~ 1, data = d, id = id)), "no terms to test")
  # Without a variance there is nothing to test with.
  none <- voskam(Panel(time, count) ~ group + x, data = d, id = id, variance = "none")
  expect_error(anova(none), "variance = \"none\"", fixed = TRUE)
})

test_that("anova() of one fit warns when the fit did not converge, and has no LR test", {
  d <- common_visits(n = 60)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  expect_error(anova(fit, test = "LR"), "compares two fits", fixed = TRUE)
  expect_error(anova(fit, test = "F"), "should be one of")
  loose <- suppressWarnings(voskam(Panel(time, count) ~ group + x, data = d, id = id,
                                   control = voskam_control(max_iter = 1)))
  expect_warning(anova(loose), "The fit did not converge, so its tests may be wrong")
})

test_that("anova() of two fits is by default the Wald test of the added coefficients", {
  # Each method, visit pattern and variance: the statistic is b' V^-1 b of
  # the coefficients only the larger model has, with the larger fit's vcov().
  dc <- common_visits(n = 80)
  di <- irregular_visits(n = 80)
  di$z <- factor(sample(c("u", "v", "w"), nrow(di), replace = TRUE))
  boot <- voskam_control(bootstrap = 30, cores = 1)
  cases <- list(
    list(d = dc, small = ~ x, large = ~ group + x, method = "mle", variance = "sandwich"),
    list(d = dc, small = ~ x, large = ~ group + x, method = "mle", variance = "profile"),
    list(d = dc, small = ~ x, large = ~ group + x, method = "mean", variance = "sandwich"),
    list(d = dc, small = ~ group, large = ~ group * x, method = "pseudo", variance = "sandwich"),
    list(d = di, small = ~ x1, large = ~ x1 + x2 + z, method = "mle", variance = "sandwich"),
    list(d = di, small = ~ x1, large = ~ x1 + x2, method = "mle", variance = "bootstrap"),
    list(d = di, small = ~ x2, large = ~ x1 + x2, method = "pseudo", variance = "sandwich")
  )
  for (case in cases) {
    fit <- function(rhs) {
      voskam(update(Panel(time, count) ~ 1, rhs), data = case$d, id = id, method = case$method,
             variance = case$variance, control = boot)
    }
    set.seed(3)
    small <- fit(case$small)
    large <- fit(case$large)
    added <- setdiff(names(coef(large)), names(coef(small)))
    b <- coef(large)[added]
    v <- vcov(large)[added, added, drop = FALSE]
    chisq <- sum(b * solve(v, b))
    a <- anova(small, large)
    label <- paste(case$method, case$variance, deparse1(case$large))
    expect_equal(a$Df, c(NA, length(added)), info = label)
    expect_equal(a$Chisq[2], chisq, info = label)
    expect_equal(a[["Pr(>Chisq)"]][2], pchisq(chisq, length(added), lower.tail = FALSE),
                 info = label)
    expect_equal(anova(large, small), a, info = label)
    expect_equal(anova(small, large, test = "Wald"), a, info = label)
    heading <- paste(capture.output(print(a)), collapse = "\n")
    expect_match(heading, sprintf("Wald test of the added coefficients (%s variance of Model 2)",
                                  case$variance), fixed = TRUE, info = label)
    expect_match(heading, paste0("Model 2: ", deparse1(formula(large))), fixed = TRUE,
                 info = label)
  }
})

test_that("test = \"LR\" is the likelihood-ratio test, the GLM's on one schedule", {
  # With one visit schedule the likelihood is the Poisson GLM's, so the
  # statistic is glm's deviance difference.
  d <- common_visits(n = 80)
  small <- voskam(Panel(time, count) ~ x, data = d, id = id, control = tight)
  large <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = tight)
  g0 <- glm(count ~ factor(time) + x - 1, family = poisson, data = d)
  g1 <- glm(count ~ factor(time) + group + x - 1, family = poisson, data = d)
  a <- anova(small, large, test = "LR")
  expect_equal(a$Df, c(NA, 2))
  expect_equal(a$Chisq[2], 2 * (large$loglik - small$loglik))
  expect_equal(a$Chisq[2], deviance(g0) - deviance(g1), tolerance = 1e-7)
  expect_equal(a[["Pr(>Chisq)"]][2], pchisq(a$Chisq[2], 2, lower.tail = FALSE))
  expect_equal(anova(large, small, test = "LR"), a)
  expect_false(isTRUE(all.equal(anova(small, large)$Chisq, a$Chisq)))
  out <- capture.output(print(a))
  expect_match(out[1], "Likelihood-ratio test, which assumes Poisson counts", fixed = TRUE)
  expect_true(any(out == "Model 2: Panel(time, count) ~ group + x"))
  # On visits at their own times too, and without a variance.
  di <- irregular_visits(n = 80)
  s <- voskam(Panel(time, count) ~ x1, data = di, id = id, variance = "none")
  l <- voskam(Panel(time, count) ~ x1 + x2, data = di, id = id, variance = "none")
  expect_equal(anova(s, l, test = "LR")$Chisq[2], 2 * (l$loglik - s$loglik))
})

test_that("anova() of more than two fits tests each against the one before", {
  d <- common_visits(n = 80)
  f1 <- voskam(Panel(time, count) ~ x, data = d, id = id)
  f2 <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  f3 <- voskam(Panel(time, count) ~ group * x, data = d, id = id)
  for (test in c("Wald", "LR")) {
    a <- anova(f3, f1, f2, test = test)
    expect_equal(rownames(a), paste("Model", 1:3))
    expect_equal(a$Df, c(NA, 2, 2))
    expect_equal(a$Chisq[2:3], c(anova(f1, f2, test = test)$Chisq[2],
                                 anova(f2, f3, test = test)$Chisq[2]), info = test)
  }
  expect_output(print(anova(f1, f2, f3)),
                "each model adds to the one before \\(sandwich variance of the model that adds them\\)")
  expect_output(print(anova(f1, f2, f3)), "Model 3: Panel\\(time, count\\) ~ group \\* x")
})

test_that("anova() refuses fits that cannot be compared", {
  d <- common_visits(n = 60)
  large <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  e <- d
  e$x[5] <- NA
  on_fewer <- suppressWarnings(voskam(Panel(time, count) ~ x, data = e, id = id))
  shifted <- d
  shifted$x <- shifted$x + 1
  totals <- function(data, rhs = ~ x, method = "pseudo") {
    voskam(update(Panel(time, count) ~ 1, rhs), data = data, id = id, method = method)
  }
  fewer_totals <- d
  fewer_totals$count[10] <- NA
  cases <- list(
    list(a = large, b = large, msg = "have the same coefficients, so there is nothing to test"),
    list(a = large, b = voskam(Panel(time, count) ~ x + I(x^2) + I(x^3), data = d, id = id),
         msg = "are the same size (3 coefficients) but not the same model"),
    list(a = large, b = voskam(Panel(time, count) ~ x + I(x^2), data = d, id = id),
         msg = "`I(x^2)` of Model 1 (Panel(time, count) ~ x + I(x^2)) is not in Model 2"),
    list(a = voskam(Panel(time, count) ~ x, data = shifted, id = id), b = large,
         msg = "`x` has the same name in Model 1 and Model 2 but different covariate values"),
    list(a = on_fewer, b = large, msg = "not fitted to the same visits"),
    list(a = suppressWarnings(totals(fewer_totals)), b = totals(d, ~ group + x),
         msg = "times and running totals"),
    list(a = totals(d), b = large, msg = "different methods (pseudo, mle)"),
    list(a = totals(d), b = totals(d, ~ group + x), test = "LR",
         msg = "needs likelihood fits (method = \"mle\"), and these were made with method = \"pseudo\""),
    list(a = totals(d, method = "mean"), b = totals(d, ~ group + x, method = "mean"),
         test = "LR", msg = "method = \"mean\""),
    list(a = voskam(Panel(time, count) ~ x, data = d, id = id),
         b = voskam(Panel(time, count) ~ group + x, data = d, id = id, variance = "none"),
         msg = "variance of Model 2, which was fitted with variance = \"none\": refit it with a variance, or use `test = \"LR\"`"),
    list(a = large, b = 1, msg = "argument 2 is not one"),
    list(a = large, b = large, c = list(), msg = "argument 3 is not one")
  )
  for (case in cases) {
    args <- c(list(case$a, case$b), if (!is.null(case$c)) list(case$c),
              list(test = if (is.null(case$test)) "Wald" else case$test))
    expect_error(do.call(anova, args), case$msg, fixed = TRUE, info = case$msg)
  }
  # One covariate coded two ways is nested in fact, but not by name.
  d$k <- rep(1:3, length.out = nrow(d))
  by_number <- voskam(Panel(time, count) ~ k, data = d, id = id)
  by_level <- voskam(Panel(time, count) ~ factor(k) + x, data = d, id = id)
  expect_error(anova(by_number, by_level), "`k` of Model 1 (Panel(time, count) ~ k) is not in Model 2",
               fixed = TRUE)
})

test_that("anova() warns about an unconverged fit only where the test uses it", {
  d <- irregular_visits(n = 80)
  loose <- voskam_control(max_iter = 1)
  small <- voskam(Panel(time, count) ~ x1, data = d, id = id)
  large <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id)
  small_loose <- suppressWarnings(voskam(Panel(time, count) ~ x1, data = d, id = id,
                                         control = loose))
  large_loose <- suppressWarnings(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                                         control = loose))
  expect_false(small_loose$converged || large_loose$converged)
  msg <- "did not converge, so the test that uses it may be wrong"
  expect_warning(anova(small, large_loose), paste("Model 2", msg), fixed = TRUE)
  expect_warning(anova(small_loose, large, test = "LR"), paste("Model 1", msg), fixed = TRUE)
  expect_warning(anova(small_loose, large_loose, test = "LR"),
                 "Model 1 and Model 2 did not converge, so the tests that use them may be wrong",
                 fixed = TRUE)
  # The Wald test does not use the smaller fit.
  expect_silent(a <- anova(small_loose, large))
  expect_equal(a, anova(small, large))
})

test_that("tidy() and glance() follow the broom convention", {
  skip_if_not_installed("generics")
  d <- common_visits(n = 60)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  t <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_equal(t$term, names(coef(fit)))
  expect_equal(t$estimate, unname(coef(fit)))
  expect_equal(t$std.error, unname(sqrt(diag(vcov(fit)))))
  expect_equal(t$p.value, unname(summary(fit)$coefficients[, "Pr(>|z|)"]))
  expect_equal(cbind(t$conf.low, t$conf.high), unname(confint(fit, level = 0.9)))
  rr <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9, exponentiate = TRUE)
  expect_equal(cbind(rr$estimate, rr$conf.low, rr$conf.high),
               exp(cbind(t$estimate, t$conf.low, t$conf.high)))
  g <- generics::glance(fit)
  expect_equal(nrow(g), 1L)
  expect_equal(g$logLik, fit$loglik)
  expect_equal(g$AIC, AIC(fit))
  expect_equal(c(g$nobs, g$visits), c(nobs(fit), 240))
  expect_true(is.na(generics::glance(voskam(Panel(time, count) ~ x, data = d, id = id,
                                            method = "mean"))$logLik))
  # A fit without coefficients has no rows, but the same columns.
  none <- generics::tidy(voskam(Panel(time, count) ~ 1, data = d, id = id), conf.int = TRUE)
  expect_equal(nrow(none), 0L)
  expect_named(none, names(t))
})

test_that("augment() adds the fitted values and residuals to the rows", {
  skip_if_not_installed("generics")
  d <- common_visits(n = 40)
  d$x[c(5, 9)] <- NA
  fit <- suppressWarnings(voskam(Panel(time, count) ~ group + x, data = d, id = id))
  a <- generics::augment(fit)
  expect_equal(nrow(a), nrow(d) - 2L)
  expect_equal(a$.fitted, unname(fitted(fit)))
  expect_equal(a$.resid, unname(residuals(fit)))
  expect_equal(a[names(model.frame(fit))], model.frame(fit), ignore_attr = "terms")
  # On the data the fit was made from, the rows left out get NA.
  full <- generics::augment(fit, data = d, type.residuals = "pearson")
  expect_equal(full[-c(5, 9), c(".fitted", ".resid")],
               data.frame(.fitted = unname(fitted(fit)),
                          .resid = unname(residuals(fit, type = "pearson"))),
               ignore_attr = TRUE)
  expect_true(all(is.na(full[c(5, 9), c(".fitted", ".resid")])))
  expect_error(generics::augment(fit, data = d[1:3, ]), "`data` has 3 rows", fixed = TRUE)
  expect_error(generics::augment(fit, type.residuals = "working"), "should be one of")
  # With na.exclude, whose fitted values are padded with NA, the same rows.
  excluded <- suppressWarnings(voskam(Panel(time, count) ~ group + x, data = d, id = id,
                                      na.action = na.exclude))
  expect_equal(generics::augment(excluded), a)
  expect_equal(generics::augment(excluded, data = d, type.residuals = "pearson"), full)
})

test_that("update(), formula(), terms() and model.frame() work on a fit", {
  d <- common_visits(n = 60)
  d$x[7] <- NA
  fit <- suppressWarnings(voskam(Panel(time, count) ~ group + x, data = d, id = id))
  expect_equal(formula(fit), Panel(time, count) ~ group + x)
  expect_equal(attr(terms(fit), "term.labels"), c("group", "x"))
  mf <- model.frame(fit)
  expect_equal(nrow(mf), nrow(d) - 1L)
  expect_false("7" %in% rownames(mf))
  smaller <- suppressWarnings(update(fit, . ~ . - group))
  expect_equal(names(coef(smaller)), "x")
  by_mean <- suppressWarnings(update(fit, method = "mean"))
  expect_equal(by_mean$method, "mean")
  kept <- voskam(Panel(time, count) ~ x, data = common_visits(n = 30), id = id)
  expect_equal(model.frame(kept), kept$model)
  # The frame is the one fitted: a change of the data, or their going out
  # of sight, does not change it; without it the call is read again.
  fitted_frame <- model.frame(fit)
  lean <- suppressWarnings(update(fit, model = FALSE))
  expect_null(lean$model)
  expect_equal(model.frame(lean), fitted_frame)
  d$x <- d$x + 1
  expect_equal(model.frame(fit), fitted_frame)
  expect_false(isTRUE(all.equal(model.frame(lean), fitted_frame)))
  rm(d)
  expect_equal(model.frame(fit), fitted_frame)
})

test_that("drop1() gives anova()'s Wald rows, or the likelihood-ratio tests of the refits", {
  d <- common_visits(n = 60)
  d$z <- rnorm(length(unique(d$id)))[match(d$id, unique(d$id))]
  fit <- voskam(Panel(time, count) ~ group * x + z, data = d, id = id)
  # The main effects inside the interaction stay.
  wald <- drop1(fit)
  expect_s3_class(wald, "anova")
  expect_equal(rownames(wald), c("z", "group:x"))
  expect_equal(as.data.frame(wald), as.data.frame(anova(fit))[c("z", "group:x"), ],
               ignore_attr = "heading")
  expect_equal(rownames(drop1(fit, ~ group + z)), c("group", "z"))
  lr <- drop1(fit, test = "LR")
  for (term in rownames(lr)) {
    smaller <- voskam(stats::as.formula(paste("Panel(time, count) ~ group * x + z -", term)),
                      data = d, id = id)
    expect_equal(unlist(lr[term, ]), unlist(anova(smaller, fit, test = "LR")[2L, names(lr)]),
                 info = term)
  }
  refused <- list(
    list(call = quote(drop1(fit, "w")), msg = "`scope` names `w`, which is no term of the fit."),
    list(call = quote(drop1(fit, 3)), msg = "`scope` must be term labels or a formula."),
    list(call = quote(drop1(fit, test = "F")), msg = "should be one of"),
    list(call = quote(drop1(fit, k = 2)), msg = "Unknown argument: k."),
    list(call = quote(drop1(update(fit, method = "mean"), test = "LR")),
         msg = "`test = \"LR\"` needs a likelihood fit")
  )
  for (case in refused) expect_error(eval(case$call), case$msg, fixed = TRUE)
  # Without a covariate that has missing values the refit would use other
  # visits: said, with what to do.
  gappy <- d
  gappy$z[gappy$id == gappy$id[1]] <- NA
  partial <- suppressWarnings(voskam(Panel(time, count) ~ group + z, data = gappy, id = id))
  expect_error(drop1(partial, test = "LR"),
               "but without `z` the fit uses visits this one left out", fixed = TRUE)
  expect_equal(rownames(drop1(partial)), c("group", "z"))
})
