# method = "frailty" through voskam(): the shape by the likelihood of the
# counts given each subject's total, the rate equation of the totals over
# it, and the stacked sandwich, each against the same objective written out
# in R; the visit patterns it reads, its refusals, and the methods on it.

# Visits that depend on the patient: a gamma frailty multiplies the event
# rate, how often the subject is seen and how soon follow-up ends. Age is
# far from 0 and spread over years, so the fit's centring and scaling of it
# must be undone on the way out.
frailty_panel <- function(n, seed) {
  set.seed(seed)
  g <- stats::rgamma(n, 2, 2)
  age <- round(stats::rnorm(n, 50, 8))
  sex <- stats::rbinom(n, 1, 0.5)
  end <- pmin(8, stats::rexp(n, 0.1 * g))
  rows <- lapply(seq_len(n), function(i) {
    t <- cumsum(stats::rexp(12, 0.7 * g[i]))
    t <- unique(pmax(round(c(t[t < end[i]], end[i]), 2), 0.01))
    left <- c(0, t[-length(t)])
    mu <- 1.5 * g[i] * exp(0.03 * (age[i] - 50) + 0.5 * sex[i]) * (sqrt(t) - sqrt(left))
    data.frame(id = i, time = t, count = stats::rpois(length(t), mu), age = age[i],
               sex = sex[i])
  })
  do.call(rbind, rows)
}

fit_frailty_r <- function(d, ...) {
  voskam(Panel(time, count) ~ age + sex, data = d, id = id, method = "frailty", ...)
}

# F on the knots, written out: piecewise linear, increments exp(eta), 1 at
# the last knot; and its gradient in eta_2.. (eta_1 = 0 is fixed), from
# F = G(t) / G(tau), G(t) = sum_l exp(eta_l) c_l(t), c_l(t) the share of
# knot interval l before t.
shape_r <- function(eta, knots, t) {
  level <- c(0, cumsum(exp(eta)))
  stats::approx(knots, level, xout = t, rule = 2)$y / level[length(level)]
}
shape_gradient_r <- function(eta, knots, t) {
  u <- exp(eta)
  L <- length(knots) - 1L
  share <- vapply(seq_len(L), function(l) {
    pmin(pmax((t - knots[l]) / (knots[l + 1L] - knots[l]), 0), 1)
  }, numeric(length(t)))
  share <- matrix(share, length(t), L)
  ((share - shape_r(eta, knots, t)) * rep(u / sum(u), each = length(t)))[, -1L, drop = FALSE]
}

# The estimator by hand for `knots`: the intervals between a subject's
# visits (from 0), the conditional log-likelihood maximised by optim, and
# y = m / max(F(T_K), 1 / n) fitted by quasi-Poisson glm.
frailty_by_hand <- function(d, knots, covariates = c("age", "sex")) {
  d <- d[order(d$id, d$time), ]
  d$left <- stats::ave(d$time, d$id, FUN = function(t) c(0, t[-length(t)]))
  last <- d[!duplicated(d$id, fromLast = TRUE), ]
  total <- as.vector(tapply(d$count, d$id, sum)[as.character(last$id)])
  n <- nrow(last)
  pos <- d$count > 0
  loglik <- function(free) {
    eta <- c(0, free)
    rise <- shape_r(eta, knots, d$time[pos]) - shape_r(eta, knots, d$left[pos])
    sum(d$count[pos] * log(rise)) - sum(total * log(shape_r(eta, knots, last$time)))
  }
  best <- stats::optim(numeric(length(knots) - 2L), loglik, method = "BFGS",
                       control = list(fnscale = -1, reltol = 1e-15, maxit = 5000))
  eta <- c(0, best$par)
  y_of <- function(eta) total / pmax(shape_r(eta, knots, last$time), 1 / n)
  y <- y_of(eta)
  X <- cbind(1, as.matrix(last[covariates]))
  g <- stats::glm.fit(X, y, family = stats::quasipoisson(),
                      control = stats::glm.control(epsilon = 1e-14, maxit = 100))
  list(d = d, last = last, total = total, n = n, knots = knots, X = X, eta = eta,
       loglik = best$value, level = shape_r(eta, knots, knots), y = y, y_of = y_of,
       theta = stats::setNames(g$coefficients, c("(Intercept)", covariates)))
}

# The subjects' stacked estimating functions at (eta_2.., alpha, beta), a
# row each: the score of the conditional log-likelihood, and x (y - mu).
frailty_psi <- function(h, par) {
  L <- length(h$knots) - 1L
  eta <- c(0, par[seq_len(L - 1L)])
  theta <- par[-seq_len(L - 1L)]
  d <- h$d
  pos <- d$count > 0
  rise <- shape_r(eta, h$knots, d$time[pos]) - shape_r(eta, h$knots, d$left[pos])
  drise <- shape_gradient_r(eta, h$knots, d$time[pos]) -
    shape_gradient_r(eta, h$knots, d$left[pos])
  subject <- match(d$id[pos], h$last$id)
  score <- matrix(0, h$n, L - 1L)
  score[sort(unique(subject)), ] <- rowsum(drise * (d$count[pos] / rise), subject)
  score <- score - shape_gradient_r(eta, h$knots, h$last$time) *
    (h$total / shape_r(eta, h$knots, h$last$time))
  mu <- exp(drop(h$X %*% theta))
  cbind(score, h$X * (h$y_of(eta) - mu))
}

test_that("the frailty fit maximises the conditional likelihood and solves the rate equation", {
  d <- frailty_panel(120, 3)
  # A subject seen once, very early: its F(T_K) is below 1 / n, so its y
  # takes the floor, and the summary says so.
  d <- rbind(d, data.frame(id = 999, time = 0.004, count = 1, age = 61, sex = 0))
  fit <- fit_frailty_r(d)
  expect_identical(fit$shape$floored, 1L)
  expect_output(print(summary(fit)), "1 subject with events left follow-up before the fitted",
                fixed = TRUE)
  expect_true(fit$converged)
  expect_true(fit$certificate$holds)
  # The default knots: 0, quantiles of the ends of intervals with events
  # (each one such end), the last visit; round(3 n^(1/3)) + 2 of them where
  # distinct.
  ends <- d$time[d$count > 0]
  n <- length(unique(d$id))
  k <- round(3 * n^(1 / 3)) + 2
  inner <- unique(stats::quantile(ends, seq_len(k - 2) / (k - 1), names = FALSE, type = 1))
  expect_equal(fit$shape$knots, c(0, inner[inner < max(d$time)], max(d$time)))
  h <- frailty_by_hand(d, fit$shape$knots)
  expect_lt(shape_r(h$eta, h$knots, 0.004), 1 / n)
  # An increment may sit at the boundary (eta far below 0, as here), where
  # optim stops a little short: the shape is compared by its levels, not by
  # eta, and the fit's log-likelihood is at least optim's.
  expect_gte(fit$shape$loglik, h$loglik - 1e-10)
  expect_equal(fit$shape$loglik, h$loglik, tolerance = 1e-8)
  expect_equal(fit$shape$level, h$level, tolerance = 1e-6)
  expect_equal(coef(fit), h$theta[c("age", "sex")], tolerance = 1e-6)
  t <- fit$baseline$time
  expect_equal(fit$baseline$mean, exp(h$theta[[1]]) * shape_r(h$eta, h$knots, t),
               tolerance = 1e-6)
  expect_equal(baseline(fit, reference = "zero")$mean, fit$baseline$mean)
  expect_equal(fit$n_events, sum(d$count))
})

test_that("two knots make the baseline a straight line", {
  d <- frailty_panel(80, 4)
  fit <- fit_frailty_r(d, control = voskam_control(knots = 2))
  expect_equal(fit$shape$knots, c(0, max(d$time)))
  b <- fit$baseline
  expect_equal(b$mean / b$time, rep(b$mean[nrow(b)] / max(d$time), nrow(b)), tolerance = 1e-10)
  h <- frailty_by_hand(d, c(0, max(d$time)))
  expect_equal(coef(fit), h$theta[c("age", "sex")], tolerance = 1e-7)
  expect_equal(b$mean, exp(h$theta[[1]]) * b$time / max(d$time), tolerance = 1e-7)
})

test_that("the sandwich and the delta-method band are those of the stacked estimating functions", {
  d <- frailty_panel(100, 5)
  fit <- fit_frailty_r(d, control = voskam_control(knots = 5))
  h <- frailty_by_hand(d, fit$shape$knots)
  L <- length(h$knots) - 1L
  at <- c(h$eta[-1L], h$theta)
  psi <- frailty_psi(h, at)
  # The written-out score is that of the conditional log-likelihood, and
  # every estimating function sums to 0 at the fit.
  per_subject <- function(free) {
    eta <- c(0, free)
    dd <- h$d[h$d$count > 0, ]
    rise <- shape_r(eta, h$knots, dd$time) - shape_r(eta, h$knots, dd$left)
    l <- numeric(h$n)
    l[sort(unique(match(dd$id, h$last$id)))] <- rowsum(dd$count * log(rise), match(dd$id, h$last$id))
    l - h$total * log(shape_r(eta, h$knots, h$last$time))
  }
  expect_equal(unname(psi[, seq_len(L - 1L)]), numDeriv::jacobian(per_subject, h$eta[-1L]),
               tolerance = 1e-6)
  expect_lt(max(abs(colSums(psi))), 1e-5)
  D <- numDeriv::jacobian(function(par) colSums(frailty_psi(h, par)), at)
  bread <- solve(D)
  V <- bread %*% crossprod(psi) %*% t(bread)
  b <- L - 1L + 2:3
  plain <- vcov(fit, type = "sandwich", control = voskam_control(small_sample = FALSE))
  expect_equal(unname(plain), V[b, b], tolerance = 1e-5)
  # The default corrects each subject's residual in the rate equation by
  # its leverage there, h = mu x' (sum mu x x')^-1 x (Mancl & DeRouen).
  mu <- exp(drop(h$X %*% h$theta))
  h_ii <- mu * rowSums((h$X %*% solve(crossprod(h$X * sqrt(mu)))) * h$X)
  rate <- L - 1L + 1:3
  psi_c <- psi
  psi_c[, rate] <- psi[, rate] / (1 - h_ii)
  V_c <- bread %*% crossprod(psi_c) %*% t(bread)
  expect_equal(unname(vcov(fit)), V_c[b, b], tolerance = 1e-5)
  expect_identical(fit$var_correction, "Mancl-DeRouen")
  # The band of the mean function of one pattern: log of it is
  # alpha + z'beta + log F(t), its variance by the delta method from V.
  z <- c(1, 55, 1)
  grid <- fit$baseline$time[c(3, 40, length(fit$baseline$time))]
  band <- baseline(fit, newdata = data.frame(age = 55, sex = 1), level = 0.95)
  band <- band[match(grid, band$time), ]
  se <- vapply(grid, function(t) {
    g <- numDeriv::grad(function(par) {
      log(shape_r(c(0, par[seq_len(L - 1L)]), h$knots, t)) + sum(z * par[-seq_len(L - 1L)])
    }, at)
    sqrt(drop(g %*% V %*% g))
  }, numeric(1))
  mean <- exp(sum(z * h$theta)) * shape_r(h$eta, h$knots, grid)
  expect_equal(band$mean, mean, tolerance = 1e-6)
  expect_equal(band$lower, mean * exp(-stats::qnorm(0.975) * se), tolerance = 1e-5)
  expect_equal(band$upper, mean * exp(stats::qnorm(0.975) * se), tolerance = 1e-5)
  # A path of rows with the same covariates is that pattern's band, by the
  # other route (the gradient of each grid time, not its variance alone).
  times <- fit$baseline$time[c(5, 30, 60)]
  path <- predict(fit, newdata = data.frame(id = 1, time = times, age = 55, sex = 1),
                  type = "mean", interval = "confidence")
  direct <- predict(fit, newdata = data.frame(age = 55, sex = 1), type = "mean", time = times,
                    interval = "confidence")
  expect_equal(unname(path), unname(direct[, c("fit", "lwr", "upr")]), ignore_attr = TRUE,
               tolerance = 1e-10)
})

test_that("unknown counts, covariates and running totals are read as the visits allow", {
  d <- frailty_panel(100, 6)
  full <- fit_frailty_r(d)
  rows_of <- split(seq_len(nrow(d)), d$id)
  long <- rows_of[lengths(rows_of) >= 3]
  a <- long[[1]]; b <- long[[2]]; cc <- long[[3]]
  same_fit <- function(fit, ref, info) {
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, info = info)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8, info = info)
    expect_equal(fit$baseline, ref$baseline, tolerance = 1e-10, info = info)
    expect_equal(fit$shape$knots, ref$shape$knots, info = info)
  }
  # An unknown count (second visit of a, first of b): the later totals are
  # unknown, so follow-up ends at the last known total (b drops out).
  holed <- d
  holed$count[c(a[2], b[1])] <- NA
  later <- length(a) - 2L + length(b) - 1L
  expect_warning(fit <- fit_frailty_r(holed), sprintf(paste0(
    "Missing values affect %d visits of 2 subjects: 2 visits with an unknown count, after ",
    "which the running totals are unknown; %d visits after an unknown count left out"),
    later + 2L, later), fixed = TRUE)
  same_fit(fit, fit_frailty_r(d[-c(a[-1], b), ]), "unknown count")
  expect_identical(fit$n_subjects, 99L)

  # Unknown covariates at a middle visit (its count is known): its interval
  # merges into the next; at the last visit, follow-up ends before it.
  holed <- d
  holed$age[a[2]] <- NA
  holed$sex[cc[length(cc)]] <- NA
  merged <- d
  merged$count[a[3]] <- merged$count[a[3]] + merged$count[a[2]]
  merged <- merged[-c(a[2], cc[length(cc)]), ]
  expect_warning(fit <- fit_frailty_r(holed),
                 "Missing values affect 2 visits of 2 subjects: 2 visits with unknown covariates",
                 fixed = TRUE)
  same_fit(fit, fit_frailty_r(merged), "unknown covariates")

  # Running totals: the same fit as the counts; an unknown total merges its
  # interval into the next, as above.
  totals <- d
  totals$count <- stats::ave(d$count, d$id, FUN = cumsum)
  fit_totals <- function(data) {
    voskam(Panel(time, count) ~ age + sex, data = data, id = id, method = "frailty",
           cumulative = TRUE)
  }
  same_fit(fit_totals(totals), full, "running totals")
  # A term fixed per subject up to rounding (poly() of a fixed covariate)
  # is fixed.
  expect_equal(coef(voskam(Panel(time, count) ~ poly(age, 2), data = d, id = id,
                           method = "frailty")),
               coef(voskam(Panel(time, count) ~ poly(age, 2), data = d[order(d$time), ], id = id,
                           method = "frailty")), tolerance = 1e-8)
  totals$count[a[2]] <- NA
  merged <- d
  merged$count[a[3]] <- merged$count[a[3]] + merged$count[a[2]]
  expect_warning(fit <- fit_totals(totals), "1 visit with an unknown running total", fixed = TRUE)
  same_fit(fit, fit_frailty_r(merged[-a[2], ]), "unknown running total")
})

test_that("the frailty fit refuses what it cannot fit, saying why", {
  d <- frailty_panel(60, 7)
  changing <- d
  changing$age <- changing$age + floor(changing$time)
  quiet <- d
  quiet$count[quiet$sex == 1] <- 0
  quiet$group <- factor(ifelse(quiet$sex == 1, "treated", "control"))
  none <- d
  none$count <- 0
  once <- d[!duplicated(d$id), ]
  cases <- list(
    "every subject seen once" = list(
      call = quote(fit_frailty_r(once)),
      msg = "No subject with events was seen more than once"),
    "a knot count that is no whole number" = list(
      call = quote(fit_frailty_r(d, control = voskam_control(knots = 2.5))),
      msg = "`knots` must be a single whole number, at least 2"),
    "covariate changing within subjects" = list(
      call = quote(fit_frailty_r(changing)),
      msg = paste0("`age` changes within subjects, and method = \"frailty\" needs covariates ",
                   "fixed per subject")),
    "a start" = list(
      call = quote(fit_frailty_r(d, start = c(0, 0))),
      msg = "method = \"frailty\" takes no `start`"),
    "a start as a list" = list(
      call = quote(fit_frailty_r(d, start = list(beta = c(0.1, 0)))),
      msg = "method = \"frailty\" takes no `start`"),
    "the profile variance" = list(
      call = quote(fit_frailty_r(d, variance = "profile")),
      msg = "`variance = \"profile\"` needs a likelihood"),
    "no events" = list(
      call = quote(fit_frailty_r(none)),
      msg = "No events were observed"),
    "a binary covariate without events at 1" = list(
      call = quote(fit_frailty_r(quiet)),
      msg = "`sex` has no finite estimate: none of the events are in the visits where it is 1"),
    "a factor level without events" = list(
      call = quote(voskam(Panel(time, count) ~ age + group, data = quiet, id = id,
                          method = "frailty")),
      msg = "`grouptreated` has no finite estimate"))
  for (name in names(cases)) {
    expect_error(eval(cases[[name]]$call), cases[[name]]$msg, fixed = TRUE, info = name)
  }
})

test_that("the methods on a frailty fit run and agree with its variance", {
  d <- frailty_panel(80, 8)
  fit <- fit_frailty_r(d, control = voskam_control(knots = 6))
  expect_true(fit$converged)
  expect_true(fit$certificate$holds)
  expect_output(print(fit), "frailty method")
  s <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Mancl-DeRouen", s, fixed = TRUE)))
  se <- sqrt(diag(vcov(fit)))
  ci <- confint(fit)
  expect_equal(unname(ci), unname(coef(fit) + outer(se, stats::qnorm(c(0.025, 0.975)))))
  a <- anova(fit)
  expect_equal(a$Chisq, unname((coef(fit) / se)^2))
  smaller <- voskam(Panel(time, count) ~ age, data = d, id = id, method = "frailty",
                    control = voskam_control(knots = 6))
  expect_equal(anova(smaller, fit)$Chisq[2], a["sex", "Chisq"])
  expect_error(logLik(fit), "has no likelihood", fixed = TRUE)
  # Bands: the fit inside its limits, at every grid time after 0.
  b <- baseline(fit, level = 0.95)
  expect_true(all(b$lower < b$mean & b$mean < b$upper))
  p <- predict(fit, newdata = data.frame(age = c(40, 60), sex = c(0, 1)), type = "mean",
               time = 2, interval = "confidence")
  expect_true(all(p[, "lwr"] < p[, "fit"] & p[, "fit"] < p[, "upr"]))
  expect_match(attr(p, "band"), "delta method")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(fit))
  # The subject bootstrap, reproducible under a seed.
  boot <- function() {
    set.seed(42)
    vcov(fit, type = "bootstrap", control = voskam_control(knots = 6, bootstrap = 30))
  }
  vb <- boot()
  expect_identical(dimnames(vb), dimnames(vcov(fit)))
  expect_true(all(diag(vb) > 0))
  expect_identical(boot(), vb)
  skip_if_not_installed("generics")
  td <- generics::tidy(fit)
  expect_equal(td$std.error, unname(se))
  gl <- generics::glance(fit)
  expect_identical(gl$method, "frailty")
  expect_true(gl$converged)
})

test_that("variance = \"bootstrap\" fits and bands from the resamples", {
  d <- frailty_panel(60, 9)
  set.seed(1)
  fit <- fit_frailty_r(d, variance = "bootstrap",
                       control = voskam_control(knots = 4, bootstrap = 30))
  expect_identical(fit$variance, "bootstrap")
  expect_equal(vcov(fit), stats::cov(fit$bootstrap$coefficients, use = "complete.obs"))
  expect_true(any(grepl("subject bootstrap variance, 30 resamples",
                        capture.output(print(summary(fit))), fixed = TRUE)))
  # Percentile bands are given, with a warning that they undercover.
  expect_warning(b <- baseline(fit, level = 0.9), "Percentile bands of the frailty method",
                 fixed = TRUE)
  expect_match(attr(b, "band"), "bootstrap percentile")
  expect_warning(confint(fit, method = "bootstrap", level = 0.9),
                 "Percentile intervals of the frailty method",
                 fixed = TRUE)
  ok <- !is.na(b$lower)
  expect_true(all(b$lower[ok] <= b$mean[ok] & b$mean[ok] <= b$upper[ok]))
})

test_that("a frailty fit short of its answer warns, saying what to change", {
  two <- data.frame(id = c(1, 1, 2, 2), time = c(1, 3, 2, 4), count = c(3, 5, 2, 9))
  cases <- list(
    # Cut short: estimates, not converged, and max_iter to raise.
    list(data = frailty_panel(60, 11), formula = Panel(time, count) ~ age + sex,
         control = voskam_control(max_iter = 1), warning = "Increase `max_iter`"),
    # Two subjects cannot tell the rises of F between four knots apart.
    list(data = two, formula = Panel(time, count) ~ 1, control = voskam_control(),
         warning = "Give fewer knots"))
  for (case in cases) {
    expect_warning(fit <- voskam(case$formula, data = case$data, id = id, method = "frailty",
                                 control = case$control), case$warning, fixed = TRUE)
    expect_false(fit$converged)
    expect_true(all(is.finite(coef(fit))))
  }
  # With as few knots as the visits can tell apart, the fit is a maximum.
  fit <- voskam(Panel(time, count) ~ 1, data = two, id = id, method = "frailty",
                control = voskam_control(knots = 3))
  expect_true(fit$converged)
})
