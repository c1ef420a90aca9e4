# method = "pseudo": the maximum pseudo-likelihood estimator, checked against
# a plain R computation of the same profile pseudo-likelihood.

tight <- voskam_control(tol = 1e-10)

# Subjects seen at their own continuous times: every visit time distinct.
distinct_visits <- function(n = 50, seed = 5) {
  if (!is.null(seed)) set.seed(seed)
  k <- sample(1:4, n, replace = TRUE)
  id <- rep(seq_len(n), k)
  time <- unlist(lapply(k, function(m) sort(runif(m, 0, 5))))
  x1 <- rbinom(n, 1, 0.5)[id]
  x2 <- rnorm(n)[id]
  first <- !duplicated(id)
  since <- time - c(0, time[-length(time)])
  since[first] <- time[first]
  data.frame(id = id, time = time, x1 = x1, x2 = x2,
             count = rpois(length(id), 0.6 * since * exp(0.5 * x1 - 0.3 * x2)))
}

# Weighted isotonic regression, the textbook way: pool the first pair of
# adjacent violators until none is left. Gives the fitted values and the
# block of each element.
pava_plain <- function(y, w) {
  members <- as.list(seq_along(y))
  repeat {
    k <- which(diff(y) < 0)[1L]
    if (is.na(k)) break
    y[k] <- (w[k] * y[k] + w[k + 1L] * y[k + 1L]) / (w[k] + w[k + 1L])
    w[k] <- w[k] + w[k + 1L]
    members[[k]] <- c(members[[k]], members[[k + 1L]])
    y <- y[-(k + 1L)]
    w <- w[-(k + 1L)]
    members <- members[-(k + 1L)]
  }
  list(fit = rep(y, lengths(members)), block = rep(seq_along(members), lengths(members)))
}

# The profile pseudo-log-likelihood of the running totals at beta (user
# scale, covariates as given), from the data frame alone: the baseline at
# the distinct times is the isotonic regression of events over risk.
profile_r <- function(d, beta, X) {
  o <- order(d$id, d$time)
  d <- d[o, ]
  X <- X[o, , drop = FALSE]
  total <- ave(d$count, d$id, FUN = cumsum)
  eta <- drop(X %*% beta)
  events <- as.vector(tapply(total, d$time, sum))
  risk <- as.vector(tapply(exp(eta), d$time, sum))
  iso <- pava_plain(events / risk, risk)
  level <- iso$fit
  list(loglik = sum(total * eta) + sum(ifelse(events > 0, events * log(level), 0) - level * risk),
       baseline = level, block = iso$block, time = sort(unique(d$time)),
       d = d, X = X, total = total, eta = eta)
}

# The sandwich of Wellner & Zhang (2007) at beta, by hand: block means of
# the covariates for E[x e^{x'beta} | t] / E[e^{x'beta} | t].
sandwich_r <- function(d, beta, X) {
  at <- profile_r(d, beta, X)
  k <- match(at$d$time, at$time)
  block <- at$block[k]
  risk <- exp(at$eta)
  mean_x <- rowsum(at$X * risk, block) / as.vector(rowsum(risk, block))
  dev <- at$X - mean_x[block, , drop = FALSE]
  fitted <- at$baseline[k] * risk
  A <- crossprod(dev * sqrt(fitted))
  u <- rowsum(dev * (at$total - fitted), at$d$id)
  solve(A) %*% crossprod(u) %*% solve(A)
}

maximise_r <- function(d, X) {
  optim(numeric(ncol(X)), function(b) -profile_r(d, b, X)$loglik, method = "BFGS",
        control = list(reltol = 1e-15, maxit = 1000, ndeps = rep(1e-5, ncol(X))))$par
}

test_that("the fit maximises the profile pseudo-likelihood, with the isotonic baseline", {
  shared <- common_visits(n = 60)
  distinct <- distinct_visits()
  varying <- distinct
  varying$x3 <- round(rnorm(nrow(varying)), 2)
  cases <- list(
    shared = list(d = shared, f = Panel(time, count) ~ group + x),
    distinct = list(d = distinct, f = Panel(time, count) ~ x1 + x2),
    varying = list(d = varying, f = Panel(time, count) ~ x1 + x3)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    if (name == "varying") {
      expect_warning(fit <- voskam(case$f, data = case$d, id = id, method = "pseudo",
                                   control = tight),
                     "`x3` changes within subjects. method = \"pseudo\" models", fixed = TRUE)
    } else {
      fit <- voskam(case$f, data = case$d, id = id, method = "pseudo", control = tight)
    }
    X <- model.matrix(case$f, case$d)[, -1L, drop = FALSE]
    expect_true(fit$converged, info = name)
    expect_identical(fit$algorithm, "pava-newton")
    expect_equal(coef(fit), maximise_r(case$d, X), tolerance = 1e-5, ignore_attr = TRUE,
                 info = name)
    at <- profile_r(case$d, coef(fit), X)
    expect_equal(baseline(fit, reference = "zero")$time, at$time, info = name)
    expect_equal(baseline(fit, reference = "zero")$mean, at$baseline, tolerance = 1e-9, info = name)
    # No coordinate direction raises it.
    for (k in seq_len(ncol(X))) {
      for (h in c(-1e-4, 1e-4)) {
        moved <- profile_r(case$d, coef(fit) + h * (seq_len(ncol(X)) == k), X)$loglik
        expect_lte(moved, at$loglik + 1e-9)
      }
    }
    lambda <- fit$lambda
    expect_true(all(lambda >= 0), info = name)
    expect_equal(cumsum(lambda), baseline(fit, reference = "zero")$mean, tolerance = 1e-12, info = name)
    expect_equal(vcov(fit, type = "sandwich", control = voskam_control(small_sample = FALSE)),
                 sandwich_r(case$d, coef(fit), X), tolerance = 1e-6,
                 ignore_attr = TRUE, info = name)
  }
  # Where every time is distinct the estimating equation of "mean" says
  # nothing; the pseudo-likelihood pools neighbouring times.
  expect_error(voskam(Panel(time, count) ~ x1 + x2, data = distinct, id = id, method = "mean"),
               "share their time")
})

test_that("the pseudo-log-likelihood and the baseline of a fit without covariates", {
  d <- distinct_visits(n = 30)
  fit <- voskam(Panel(time, count) ~ 1, data = d, id = id, method = "pseudo")
  at <- profile_r(d, numeric(0), matrix(0, nrow(d), 0))
  expect_length(coef(fit), 0)
  expect_equal(fit$iterations, 0L)
  expect_equal(baseline(fit, reference = "zero")$mean, at$baseline)
  # The first times, before any event, have a baseline of 0.
  expect_equal(baseline(fit, reference = "zero")$mean[1], 0)
  k <- match(at$d$time, at$time)
  expect_equal(fit$pseudo_loglik,
               sum(dpois(at$total, at$baseline[k], log = TRUE)), tolerance = 1e-12)
})

test_that("a shift or a change of units of a covariate changes nothing but the scale", {
  d <- distinct_visits(n = 60)
  ref <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "pseudo",
                control = tight)
  for (case in list(c(shift = 2000, factor = 1), c(shift = 0, factor = 1e-8),
                    c(shift = 1, factor = 1e-6), c(shift = 0, factor = -1e6))) {
    e <- d
    e$x2 <- case[["shift"]] + case[["factor"]] * d$x2
    fit <- voskam(Panel(time, count) ~ x1 + x2, data = e, id = id, method = "pseudo",
                  control = tight)
    scale <- c(1, case[["factor"]])
    info <- paste(case, collapse = " ")
    expect_equal(coef(fit) * scale, coef(ref), tolerance = 1e-7, info = info)
    expect_equal(vcov(fit) * tcrossprod(scale), vcov(ref), tolerance = 1e-6, info = info)
    expect_equal(fitted(fit), fitted(ref), tolerance = 1e-7, info = info)
    expect_equal(fit$pseudo_loglik, ref$pseudo_loglik, tolerance = 1e-10, info = info)
  }
})

test_that("the sandwich asked for later is the fit's, and the fit can skip it", {
  d <- distinct_visits()
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "pseudo")
  bare <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "pseudo",
                 variance = "none")
  expect_true(all(is.na(vcov(bare))))
  expect_equal(vcov(bare, type = "sandwich"), vcov(fit), tolerance = 1e-12)
  expect_error(vcov(fit, type = "profile"), "needs a likelihood fit")
  expect_error(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "pseudo",
                      variance = "profile"), "needs a likelihood")
})

test_that("the sandwich standard error matches the spread of the estimates", {
  # Small, to stay quick: 60 data sets of 100 subjects at continuous times.
  # bench/pseudo_check.R runs the larger check.
  set.seed(42)
  out <- t(replicate(60, {
    fit <- voskam(Panel(time, count) ~ x1 + x2, data = distinct_visits(n = 100, seed = NULL),
                  id = id, method = "pseudo")
    c(coef(fit), sqrt(diag(vcov(fit))))
  }))
  ratio <- colMeans(out[, 3:4]) / apply(out[, 1:2], 2, sd)
  expect_true(all(ratio > 0.75 & ratio < 1.3), info = paste(round(ratio, 3), collapse = " "))
})

test_that("missing counts leave the later running totals out, as for method = \"mean\"", {
  d <- common_visits(n = 60)
  holes <- c(2, 47, 150)
  d$count[holes] <- NA
  expect_warning(fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id,
                               method = "pseudo", control = tight),
                 "after which the running totals are unknown")
  mean_fit <- suppressWarnings(voskam(Panel(time, count) ~ group + x, data = d, id = id,
                                      method = "mean"))
  expect_equal(fit$n_visits, mean_fit$n_visits)
  expect_equal(fit$na.action, mean_fit$na.action)
  # The same as leaving out each hole and the later visits of its subject.
  later <- unlist(lapply(holes, function(h) which(d$id == d$id[h] & d$time >= d$time[h])))
  by_hand <- voskam(Panel(time, count) ~ group + x, data = d[-later, ], id = id,
                    method = "pseudo", control = tight)
  expect_equal(coef(fit), coef(by_hand), tolerance = 1e-8)
  expect_equal(baseline(fit, reference = "zero"), baseline(by_hand, reference = "zero"), tolerance = 1e-8)
})

test_that("a user's start, near or far, reaches the same maximum", {
  d <- distinct_visits()
  f <- Panel(time, count) ~ x1 + x2
  fit <- voskam(f, data = d, id = id, method = "pseudo", control = tight)
  expect_identical(fit$start_method, "zero")
  again <- voskam(f, data = d, id = id, method = "pseudo", control = tight, start = coef(fit))
  expect_identical(again$start_method, "user")
  expect_lte(again$iterations, 2L)
  for (start in list(coef(fit), c(x2 = -20, x1 = 20), c(-5, 5))) {
    moved <- voskam(f, data = d, id = id, method = "pseudo", control = tight, start = start)
    expect_equal(coef(moved), coef(fit), tolerance = 1e-8)
    expect_equal(baseline(moved, reference = "zero"), baseline(fit, reference = "zero"), tolerance = 1e-8)
  }
  expect_warning(stopped <- voskam(f, data = d, id = id, method = "pseudo",
                                   control = voskam_control(max_iter = 1)),
                 "did not reach a maximum in 1 iteration")
  expect_false(stopped$converged)
})

test_that("fits without a finite maximum or without information are refused with the reason", {
  d <- distinct_visits()
  d$count <- 0
  expect_error(voskam(Panel(time, count) ~ x1, data = d, id = id, method = "pseudo"),
               "No events were observed")
  # Events only where a three-valued covariate is at its top: its
  # coefficient runs off to +Inf.
  d <- distinct_visits()
  d$x3 <- d$id %% 3
  d$count[d$x3 < 2] <- 0
  expect_error(voskam(Panel(time, count) ~ x1 + x3, data = d, id = id, method = "pseudo"),
               "no maximum at finite coefficients: it keeps rising as `x3` grows")
  # On a common schedule x is a function of the visit time, which the
  # baseline absorbs; varying among the subjects seen at each time, it is not.
  set.seed(4)
  v <- data.frame(id = rep(1:30, each = 2), time = rep(c(1, 3), 30), x = rep(0:1, 30),
                  z = rnorm(60))
  v$count <- rpois(60, exp(0.4 * v$x))
  for (variance in c("sandwich", "none")) {
    expect_error(suppressWarnings(voskam(Panel(time, count) ~ z + x, data = v, id = id,
                                         method = "pseudo", variance = variance)),
                 "`x` cannot be estimated from these visits", info = variance)
  }
  v$x <- rep(0:1, each = 30)
  expect_s3_class(suppressWarnings(voskam(Panel(time, count) ~ z + x, data = v, id = id,
                                          method = "pseudo")), "voskam")
})
