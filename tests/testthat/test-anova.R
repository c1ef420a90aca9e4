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

test_that("anova() of two nested likelihood fits is the likelihood-ratio test of the GLM", {
  # With one visit schedule the likelihood is the Poisson GLM's, so the
  # statistic is glm's deviance difference.
  d <- common_visits(n = 80)
  small <- voskam(Panel(time, count) ~ x, data = d, id = id, control = tight)
  large <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = tight)
  g0 <- glm(count ~ factor(time) + x - 1, family = poisson, data = d)
  g1 <- glm(count ~ factor(time) + group + x - 1, family = poisson, data = d)
  a <- anova(small, large)
  expect_equal(a$Df, c(NA, 2))
  expect_equal(a$Chisq[2], deviance(g0) - deviance(g1), tolerance = 1e-7)
  expect_equal(a[["Pr(>Chisq)"]][2], pchisq(a$Chisq[2], 2, lower.tail = FALSE))
  # The order of the fits does not matter.
  expect_equal(anova(large, small), a)
  expect_output(print(a), "Model 2: Panel\\(time, count\\) ~ group \\+ x")
})

test_that("anova() refuses fits that cannot be compared", {
  d <- common_visits(n = 60)
  large <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  e <- d
  e$x[5] <- NA
  on_fewer <- suppressWarnings(voskam(Panel(time, count) ~ x, data = e, id = id))
  cases <- list(
    list(other = voskam(Panel(time, count) ~ x, data = d, id = id, method = "mean"),
         msg = "needs two likelihood fits"),
    list(other = on_fewer, msg = "not to the same visits"),
    list(other = voskam(Panel(time, count) ~ x + I(x^2), data = d, id = id),
         msg = "not nested"),
    list(other = 1, msg = "give at most one more")
  )
  for (case in cases) {
    expect_error(anova(large, case$other), case$msg, fixed = TRUE)
  }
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
  kept <- voskam(Panel(time, count) ~ x, data = common_visits(n = 30), id = id, model = TRUE)
  expect_equal(model.frame(kept), kept$model)
})
