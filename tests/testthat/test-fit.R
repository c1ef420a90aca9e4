tight <- voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000)

test_that("with common visit times the likelihood fit is the Poisson GLM", {
  d <- common_visits()
  for (accelerate in c(TRUE, FALSE)) {
    fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id,
                  control = voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000,
                                           accelerate = accelerate))
    g <- glm(count ~ factor(time) + group + x - 1, family = poisson, data = d)
    expect_true(fit$converged)
    expect_equal(coef(fit), coef(g)[c("groupb", "groupc", "x")], tolerance = 1e-7)
    expect_equal(baseline(fit, reference = "zero")$mean, cumsum(exp(coef(g)[1:4])), tolerance = 1e-7,
                 ignore_attr = TRUE)
    expect_equal(logLik(fit), logLik(g), tolerance = 1e-9, ignore_attr = TRUE)
  }
})

test_that("the estimating-equation fit is the Poisson GLM of running totals", {
  d <- common_visits()
  d$total <- ave(d$count, d$id, FUN = cumsum)
  fit <- voskam(Panel(time, count) ~ group + x, data = d, id = id, method = "mean",
                control = tight)
  g <- glm(total ~ factor(time) + group + x - 1, family = poisson, data = d)
  expect_true(fit$converged)
  expect_equal(coef(fit), coef(g)[c("groupb", "groupc", "x")], tolerance = 1e-8)
  expect_equal(baseline(fit, reference = "zero")$mean, exp(coef(g)[1:4]), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("with irregular visits the fit maximises the panel likelihood", {
  d <- irregular_visits()
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, control = tight)
  grid <- baseline(fit, reference = "zero")$time
  expect_equal(grid, sort(unique(d$time)))
  ll <- function(beta, lambda) twin_loglik(d, beta, lambda, grid, c("x1", "x2"))
  expect_equal(fit$loglik, ll(coef(fit), fit$lambda), tolerance = 1e-10)

  score <- numDeriv::grad(function(b) ll(b, fit$lambda), coef(fit))
  expect_lt(max(abs(score)), 1e-4)
  # No baseline increment can be scaled up or down to a higher likelihood.
  for (eps in c(-1e-3, 1e-3)) {
    moved <- vapply(seq_along(fit$lambda), function(j) {
      lambda <- fit$lambda
      lambda[j] <- lambda[j] * (1 + eps)
      ll(coef(fit), lambda)
    }, numeric(1))
    expect_true(all(moved <= fit$loglik + 1e-9))
  }
  expect_true(all(diff(baseline(fit, reference = "zero")$mean) >= 0))
})

test_that("EM, with or without acceleration, and Newton steps on the support reach one maximum", {
  d <- irregular_visits()
  plain <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                  control = voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 20000,
                                           accelerate = FALSE, algorithm = "em"))
  fast <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                 control = voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000,
                                          algorithm = "em"))
  newton <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id)
  expect_identical(c(plain$algorithm, fast$algorithm, newton$algorithm),
                   c("em", "em", "support-newton"))
  expect_equal(coef(fast), coef(plain), tolerance = 1e-5)
  expect_equal(fast$loglik, plain$loglik, tolerance = 1e-9)
  expect_lt(fast$iterations, plain$iterations)
  # EM only shrinks the increments that are 0 at the maximum; the Newton
  # fit sets them to 0, and is a little higher.
  expect_equal(coef(newton), coef(fast), tolerance = 1e-4)
  expect_gte(newton$loglik, fast$loglik - 1e-9)
  expect_lt(newton$loglik - fast$loglik, 1e-6)
  # Where the Newton fit's baseline rises, the two baselines agree (between
  # those times EM may split a rise that the likelihood leaves undetermined;
  # the increments EM only shrinks it reports as 0 where their slopes say so).
  rises <- newton$lambda > 0
  expect_lte(sum(rises), sum(fast$lambda > 0))
  expect_equal(cumsum(fast$lambda)[rises], cumsum(newton$lambda)[rises], tolerance = 1e-4)
})

test_that("the fit does not depend on row order or on how subjects are named", {
  d <- irregular_visits(n = 40)
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, control = tight)
  shuffled <- d[sample(nrow(d)), ]
  shuffled$id <- paste0("s", shuffled$id)
  again <- voskam(Panel(time, count) ~ x1 + x2, data = shuffled, id = id, control = tight)
  expect_equal(coef(again), coef(fit), tolerance = 1e-8)
  expect_equal(baseline(again, reference = "zero"), baseline(fit, reference = "zero"), tolerance = 1e-8)
  expect_equal(again$loglik, fit$loglik, tolerance = 1e-10)
})

test_that("subset picks the visits as in lm()", {
  d <- irregular_visits(n = 40)
  kept <- d$id != 3
  by_subset <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, subset = id != 3)
  direct <- voskam(Panel(time, count) ~ x1 + x2, data = d[kept, ], id = id)
  expect_equal(coef(by_subset), coef(direct))
  expect_equal(by_subset$n_visits, sum(kept))
})

test_that("subset warns where it leaves out a visit before a kept visit of a subject", {
  d <- irregular_visits(n = 40)
  d <- d[order(d$id, d$time), ]
  rownames(d) <- paste0("v", seq_len(nrow(d)))
  # The second of three or more visits of the first such subject.
  many <- as.integer(names(which(table(d$id) >= 3)))[1]
  middle <- which(d$id == many)[2]
  last <- tapply(seq_len(nrow(d)), d$id, max)
  first <- which(d$id == many)[1]
  said <- function(row) {
    sprintf("`subset` leaves out 1 visit before kept visits of the same subject (row %s)",
            rownames(d)[row])
  }
  msg <- said(middle)
  f <- Panel(time, count) ~ x1 + x2
  cases <- list(
    list(subset = quote(seq_len(nrow(d)) != middle), warn = msg),
    list(subset = -middle, warn = msg),
    list(subset = setdiff(seq_len(nrow(d)), middle), warn = msg),
    # A first visit left out: the next count would cover the time from 0.
    list(subset = -first, warn = said(first)),
    list(subset = quote(seq_len(nrow(d)) != first), warn = said(first)),
    # A whole subject, or the last visits, leave no visit between kept ones.
    list(subset = quote(id != many), warn = NA),
    list(subset = -last, warn = NA),
    list(subset = quote(time < 5), warn = NA)
  )
  for (case in cases) {
    call <- bquote(voskam(f, data = d, id = id, subset = .(case$subset)))
    if (is.na(case$warn)) {
      expect_silent(fit <- eval(call))
    } else {
      expect_warning(fit <- eval(call), case$warn, fixed = TRUE)
    }
    rows <- eval(case$subset, d)
    if (is.logical(rows)) rows <- which(rows)
    expect_equal(coef(fit), coef(voskam(f, data = d[rows, ], id = id)),
                 info = deparse(case$subset))
  }
  # Running totals stay totals without a visit between.
  d$total <- ave(d$count, d$id, FUN = cumsum)
  expect_silent(voskam(Panel(time, total) ~ x1 + x2, data = d, id = id, cumulative = TRUE,
                       subset = -middle))
})

test_that("dropping the intercept changes nothing: the baseline plays its part", {
  d <- common_visits(n = 60)
  with <- voskam(Panel(time, count) ~ group + x, data = d, id = id)
  without <- voskam(Panel(time, count) ~ group + x - 1, data = d, id = id)
  expect_equal(coef(without), coef(with))
  expect_equal(predict(without, data.frame(group = "b", x = 1)),
               predict(with, data.frame(group = "b", x = 1)))
})

test_that("a baseline-only fit has no coefficients", {
  d <- irregular_visits(n = 40)
  for (method in c("mle", "mean")) {
    fit <- voskam(Panel(time, count) ~ 1, data = d, id = id, method = method)
    expect_length(coef(fit), 0)
    expect_equal(dim(vcov(fit)), c(0L, 0L))
    expect_true(fit$converged)
    expect_equal(nrow(baseline(fit, reference = "zero")), length(unique(d$time)))
  }
})

test_that("starting values are taken by name or by position", {
  d <- common_visits(n = 60)
  ref <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = tight)
  named <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = tight,
                  start = c(x = -0.2, groupc = 0.1, groupb = 0.3))
  positional <- voskam(Panel(time, count) ~ group + x, data = d, id = id, control = tight,
                       start = c(0.3, 0.1, -0.2))
  expect_equal(coef(named), coef(ref), tolerance = 1e-6)
  expect_equal(coef(positional), coef(ref), tolerance = 1e-6)
})

test_that("running out of iterations warns and is flagged", {
  d <- irregular_visits(n = 40)
  for (method in c("mle", "mean")) {
    expect_warning(
      fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = method,
                    control = voskam_control(max_iter = 1)),
      "did not reach a maximum in 1 iteration:")
    expect_false(fit$converged)
    expect_output(print(fit), "did not converge")
  }
})

test_that("EM can stop on the log-likelihood, on the path of one long run", {
  d <- irregular_visits()
  f <- Panel(time, count) ~ x1 + x2
  fit <- voskam(f, data = d, id = id)
  visits <- fit$visits
  cells <- voskam:::likelihood_cells(visits)
  lambda0 <- voskam:::lambda_start(visits)
  loose <- voskam:::fit_em(cells, c(0, 0), lambda0,
                           voskam_control(loglik_tol = 1e-5, algorithm = "em"))
  expect_identical(loose$stopped_by, "loglik")
  # Stopping in rounds leaves the iterations themselves alone: one native
  # call for the same number of iterations lands on the same bits.
  one <- .Call(voskam:::`_voskam_em_fit_cpp`, cells$X, cells$cell_subject,
               cells$cell_grid, cells$cell_panel, cells$panel_count,
               cells$panel_subject, cells$n_subjects, cells$n_grid, c(0, 0),
               lambda0, loose$iterations, 1e-6, TRUE)
  expect_identical(loose$coefficients, as.vector(one$beta))
  expect_identical(loose$lambda, as.vector(one$lambda))
  expect_identical(loose$loglik, one$loglik)
  expect_identical(loose$passes, as.integer(one$passes))

  # With loglik_tol = 0 only the parameters count; a stricter loglik_tol
  # runs on towards the same maximum.
  exact <- voskam:::fit_em(cells, c(0, 0), lambda0,
                           voskam_control(loglik_tol = 0, algorithm = "em"))
  expect_identical(exact$stopped_by, "parameters")
  expect_gt(exact$iterations, loose$iterations)
  expect_equal(loose$coefficients, exact$coefficients, tolerance = 1e-3)
  expect_lte(loose$loglik, exact$loglik)

  # Stopped short of the maximum, an EM fit is not reported as converged:
  # it hands over to the Newton fit on the support, which ends at the
  # maximum, and the summary says how it got there.
  em <- voskam(f, data = d, id = id, start = c(0, 0),
               control = voskam_control(loglik_tol = 1e-5, algorithm = "em"))
  expect_true(em$converged)
  expect_identical(em$stopped_by, "loglik")
  expect_gt(em$newton_steps, 0L)
  expect_equal(em$loglik, fit$loglik, tolerance = 1e-9)
  expect_equal(coef(em), coef(fit), tolerance = 1e-5)
  expect_output(print(summary(em)), "EM iterations .* then [0-9]+ Newton step")
  unfinished <- suppressWarnings(voskam(f, data = d, id = id, start = c(0, 0),
                                        control = voskam_control(max_iter = 15,
                                                                 algorithm = "em")))
  expect_identical(unfinished$stopped_by, "none")
  expect_identical(unfinished$iterations, 15L)
})

test_that("bad calls are refused with a message naming the problem", {
  d <- irregular_visits(n = 20)
  d$twice <- 2 * d$x2
  d$const <- 1
  d$g <- factor(rep(c("a", "b"), length.out = nrow(d)))
  cases <- list(
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d)), msg = "`id` is required"),
    list(call = quote(voskam("count ~ x1", data = d, id = id)), msg = "must be a formula"),
    list(call = quote(voskam(count ~ x1, data = d, id = id)), msg = "Panel(time, count)"),
    list(call = quote(voskam(cbind(time, count) ~ x1, data = d, id = id)),
         msg = "Panel(time, count)"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = id, method = "mean",
                             variance = "profile")), msg = "needs a likelihood"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = id, method = "glm")),
         msg = "should be one of"),
    list(call = quote(voskam(Panel(time, count) ~ x2 + twice, data = d, id = id)),
         msg = "collinear"),
    list(call = quote(voskam(Panel(time, count) ~ x2 + const, data = d, id = id)),
         msg = "`const` is constant among the visits fitted"),
    list(call = quote(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, start = 1)),
         msg = "`start` must hold 2 finite coefficients"),
    list(call = quote(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                             start = c(1, NA))), msg = "`start` must hold 2"),
    list(call = quote(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                             start = c(x1 = 0, x3 = 0))), msg = "names of `start`"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = cbind(id, id))),
         msg = "`id` must be a vector"),
    list(call = quote(voskam(Panel(time, count) ~ x1 + offset(x2), data = d, id = id)),
         msg = "Offsets are not supported"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = id, weights = x2)),
         msg = "Weights are not supported: every subject counts once."),
    list(call = quote(voskam(Panel(time, count) ~ x1 + strata(g), data = d, id = id)),
         msg = "Strata are not supported: `strata(g)` asks for a baseline for each stratum."),
    list(call = quote(voskam(Panel(time, count) ~ x1 * survival::strata(g), data = d, id = id)),
         msg = "Strata are not supported: `survival::strata(g)`"),
    # Nothing left to fit, with a factor in the formula.
    list(call = quote(voskam(Panel(time, count) ~ x1 + g, data = d, id = id, subset = time > 99)),
         msg = "There are no visits to fit."),
    list(call = quote(voskam(Panel(time, count) ~ x1 + g, data = d[0, ], id = id)),
         msg = "There are no visits to fit."),
    # (Every other visit left out: the warning that says so comes first.)
    list(call = quote(suppressWarnings(voskam(Panel(time, count) ~ x1 + g, data = d, id = id,
                                              subset = g == "a"))),
         msg = "`g` takes only one value (a) among the visits"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = "patient")),
         msg = "`id` is the string \"patient\", which names no column of `data`"),
    list(call = quote(voskam(Panel(count, time) ~ x1, data = d, id = id)),
         msg = "the time comes first"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = id, model = NA)),
         msg = "`model` must be TRUE or FALSE"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = id, control = list(5))),
         msg = "Every setting in `control` must be named"),
    list(call = quote(voskam(Panel(time, count) ~ x1, data = d, id = id,
                             control = list(max_iter = 5, 10))),
         msg = "Every setting in `control` must be named")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$msg, fixed = TRUE)
  }
})

test_that("control settings are checked", {
  cases <- list(
    list(args = list(max_iter = -1), msg = "`max_iter` must be a single whole number"),
    list(args = list(max_iter = 2.5), msg = "`max_iter` must be a single whole number"),
    list(args = list(max_iter = NA), msg = "`max_iter` must be a single whole number"),
    list(args = list(max_iter = 1:2), msg = "`max_iter` must be a single whole number"),
    list(args = list(max_iter = 2^40), msg = "`max_iter` must be a single whole number"),
    list(args = list(profile_max_iter = "10"), msg = "`profile_max_iter` must be"),
    list(args = list(tol = 0), msg = "`tol` must be a single positive number"),
    list(args = list(tol = NaN), msg = "`tol` must be a single positive number"),
    list(args = list(profile_tol = -1), msg = "`profile_tol` must be"),
    list(args = list(loglik_tol = -1e-8), msg = "`loglik_tol` must be a single number, 0 or more"),
    list(args = list(loglik_tol = NA), msg = "`loglik_tol` must be a single number, 0 or more"),
    list(args = list(loglik_tol = "0"), msg = "`loglik_tol` must be a single number, 0 or more"),
    list(args = list(h = 0), msg = "`h` must be a single positive number"),
    list(args = list(accelerate = NA), msg = "`accelerate` must be TRUE or FALSE"),
    list(args = list(accelerate = "yes"), msg = "`accelerate` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(do.call(voskam_control, case$args), case$msg, fixed = TRUE)
  }
  d <- irregular_visits(n = 20)
  expect_error(voskam(Panel(time, count) ~ x1, data = d, id = id, control = list(tolerance = 1)),
               "Unknown setting in `control`: tolerance", fixed = TRUE)
  expect_error(voskam(Panel(time, count) ~ x1, data = d, id = id, control = 1),
               "`control` must be a list", fixed = TRUE)
  # A plain list gets the defaults for what it leaves out.
  fit <- voskam(Panel(time, count) ~ x1, data = d, id = id, control = list(tol = 1e-6))
  expect_equal(fit$control$max_iter, 1000)
  expect_null(fit$control$h)
})

test_that("the bladder tumour visits fit to a likelihood maximum", {
  b <- bladder_panel
  # Three visits have an unknown count: gaps, which the twin skips too.
  expect_warning(fit <- voskam(Panel(time, count) ~ treatment + number + size, data = b,
                               id = id, control = tight),
                 "3 visits with an unknown count, whose interval is left out as a gap")
  expect_true(fit$converged)
  expect_equal(fit$start_method, "pseudo")
  expect_equal(fit$n_subjects, length(unique(b$id)))
  x <- model.matrix(~ treatment + number + size, b)[, -1]
  d <- data.frame(id = b$id, time = b$time, count = b$count, x)
  covariates <- colnames(d)[-(1:3)]
  ll <- function(beta) twin_loglik(d, beta, fit$lambda, baseline(fit, reference = "zero")$time, covariates)
  expect_equal(fit$loglik, ll(coef(fit)), tolerance = 1e-10)
  expect_lt(max(abs(numDeriv::grad(ll, coef(fit)))), 1e-4)
  expect_true(all(is.finite(vcov(fit))))
})

test_that("a fit counts its subjects and visits under one name each", {
  b <- bladder_panel
  fit <- suppressWarnings(voskam(Panel(time, count) ~ treatment, data = b, id = id))
  fitted <- !is.na(b$count)
  expect_equal(c(fit$n_subjects, fit$n_visits), c(length(unique(b$id)), sum(fitted)))
  expect_equal(nobs(fit), fit$n_subjects)
  expect_equal(attr(logLik(fit), "nobs"), fit$n_subjects)
  # The deprecated names of this release.
  expect_equal(c(fit$n, fit$nobs), c(fit$n_subjects, fit$n_visits))
  s <- summary(fit)
  expect_equal(c(s$n_subjects, s$n_visits, s$n, s$nobs), rep(c(fit$n_subjects, fit$n_visits), 2))
  expect_output(print(fit), sprintf("%d subjects, %d visits", fit$n_subjects, fit$n_visits))
})

test_that("running totals with cumulative = TRUE give the fit of the counts", {
  d <- irregular_visits(n = 60)
  d$total <- ave(d$count, d$id, FUN = cumsum)
  # Rows out of order: the totals are differenced in time order per subject.
  shuffled <- d[sample(nrow(d)), ]
  for (method in c("mle", "mean")) {
    counts <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = method,
                     control = tight)
    totals <- voskam(Panel(time, total) ~ x1 + x2, data = shuffled, id = id,
                     method = method, cumulative = TRUE, control = tight)
    expect_equal(coef(totals), coef(counts), tolerance = 1e-7, info = method)
    expect_equal(baseline(totals, reference = "zero"), baseline(counts, reference = "zero"), tolerance = 1e-7, info = method)
    expect_equal(totals$n_events, sum(d$count), info = method)
  }
  # A decrease names the subject, the totals and the time.
  bad <- data.frame(id = c(1, 1, 1, 2, 2), time = c(1, 2, 3, 1, 2),
                    total = c(0, 2, 2, 3, 1))
  expect_error(voskam(Panel(time, total) ~ 1, data = bad, id = id, cumulative = TRUE),
               "cannot decrease within a subject, but subject 2 goes from 3 to 1 at time 2",
               fixed = TRUE)
  # Not running totals, the same data fits as counts.
  expect_s3_class(voskam(Panel(time, total) ~ 1, data = bad, id = id), "voskam")
  expect_error(voskam(Panel(time, total) ~ 1, data = bad, id = id, cumulative = NA),
               "`cumulative` must be TRUE or FALSE", fixed = TRUE)
})

test_that("EM starts from the pseudo-likelihood fit and reaches the same maximum", {
  d <- irregular_visits()
  f <- Panel(time, count) ~ x1 + x2
  default <- voskam(f, data = d, id = id, control = tight)
  naive <- voskam(f, data = d, id = id, control = tight, start = c(0, 0))
  by_pseudo <- voskam(f, data = d, id = id, method = "pseudo", control = tight)
  by_mean <- voskam(f, data = d, id = id, method = "mean", control = tight)
  expect_equal(default$start_method, "pseudo")
  expect_equal(naive$start_method, "user")
  expect_equal(by_mean$start_method, "zero")
  expect_equal(default$loglik, naive$loglik, tolerance = 1e-10)
  expect_equal(coef(default), coef(naive), tolerance = 1e-6)

  # The start itself, on the standardised scale of the fit: the pseudo
  # fit's coefficients and a positive baseline that follows its mean
  # function (the likelihood's grid has the same times here).
  v <- default$visits
  none <- list(beta = NULL, lambda = NULL)
  init <- voskam:::mle_start(v, none, tight)
  expect_equal(init$method, "pseudo")
  expect_equal(init$beta, unname(coef(by_pseudo) * v$scale), tolerance = 1e-8)
  expect_true(all(init$lambda > 0))
  mu <- baseline(by_pseudo, reference = "zero")$mean * exp(sum(v$centre * coef(by_pseudo)))
  expect_equal(init$lambda, voskam:::baseline_increments(mu, rep(1, v$n_grid)),
               tolerance = 1e-8)
  # Without it, the estimating equation's fit, weighted by the visits at
  # each time: its own ratio at each time (running totals over risk), not
  # the monotone mean function it reports.
  init <- voskam:::mle_start(v, none, tight, pseudo_fit = function(...) stop("no"))
  expect_equal(init$method, "mean")
  expect_equal(init$beta, unname(coef(by_mean) * v$scale), tolerance = 1e-10)
  risk <- exp(drop(as.matrix(d[c("x1", "x2")]) %*% coef(by_mean)))
  ratio <- tapply(ave(d$count, d$id, FUN = cumsum), d$time, sum) / tapply(risk, d$time, sum)
  mu <- unname(ratio) * exp(sum(v$centre * coef(by_mean)))
  expect_equal(init$lambda, voskam:::baseline_increments(mu, tabulate(v$pos, v$n_grid)),
               tolerance = 1e-8)

  # Failing or unconverged fits fall back to the naive start, quietly.
  naive_start <- list(beta = c(0, 0), lambda = voskam:::lambda_start(v), method = "naive")
  failing <- list(
    error = function(...) stop("singular"),
    unconverged = function(...) list(converged = FALSE, beta = c(1, 1)),
    infinite = function(...) list(converged = TRUE, beta = c(Inf, 0)),
    bad_baseline = function(...) list(converged = TRUE, beta = c(0, 0),
                                      means = rep(NaN, v$n_grid), weight = rep(1, v$n_grid))
  )
  for (name in names(failing)) {
    expect_equal(voskam:::mle_start(v, none, tight, pseudo_fit = failing[[name]],
                                    mean_fit = failing[[name]]),
                 naive_start, info = name)
  }
})

test_that("the baseline start is non-decreasing and positive in every interval", {
  cases <- list(
    list(mu = c(1, 3, 2, 4), weight = c(1, 1, 1, 1), lambda = c(1, 1.5, 0.4 / 3, 1.5)),
    # The heavier time wins the pooled value.
    list(mu = c(1, 3, 2, 4), weight = c(1, 1, 3, 1), lambda = c(1, 1.25, 0.4 / 3, 1.75)),
    list(mu = c(-1, 2, 2), weight = c(1, 1, 1), lambda = c(0.2, 2, 0.2)),
    list(mu = c(0, 0), weight = c(1, 1), lambda = NULL),
    list(mu = c(1, NA), weight = c(1, 1), lambda = NULL),
    # A grid time without visits keeps the value before it.
    list(mu = c(1, 0, 3), weight = c(1, 0, 1), lambda = c(1, 0.15, 2)),
    list(mu = c(1, 2), weight = c(0, 0), lambda = NULL),
    list(mu = numeric(0), weight = numeric(0), lambda = NULL)
  )
  for (case in cases) {
    expect_equal(voskam:::baseline_increments(case$mu, case$weight), case$lambda,
                 info = paste(case$mu, collapse = " "))
  }
  set.seed(3)
  y <- cumsum(rnorm(50))
  expect_equal(voskam:::monotone_fit(y, rep(1, 50)), stats::isoreg(y)$yf)
})

test_that("a start given as a list sets coefficients and baseline", {
  d <- irregular_visits(n = 60)
  f <- Panel(time, count) ~ x1 + x2
  fit <- voskam(f, data = d, id = id, control = tight)
  again <- voskam(f, data = d, id = id, control = tight,
                  start = list(beta = coef(fit), lambda = fit$lambda))
  expect_equal(again$start_method, "user")
  # From the maximum itself: converged at once (up to the rounding of the
  # start's trip to the fit's internal scale and back).
  expect_lte(again$iterations, 2L)
  expect_equal(coef(again), coef(fit), tolerance = 1e-8)
  only_lambda <- voskam(f, data = d, id = id, control = tight,
                        start = list(lambda = fit$lambda))
  expect_equal(only_lambda$loglik, fit$loglik, tolerance = 1e-10)
  G <- length(fit$lambda)
  cases <- list(
    list(start = list(beta = c(0, 0), lambda = fit$lambda[-1]),
         msg = sprintf("`start$lambda` must hold %d finite, non-negative", G)),
    list(start = list(lambda = replace(fit$lambda, 2, -1)), msg = "`start$lambda` must hold"),
    list(start = list(lambda = replace(fit$lambda, 2, NA)), msg = "`start$lambda` must hold"),
    list(start = list(lambda = 0 * fit$lambda), msg = "not all 0"),
    list(start = list(beta = 0), msg = "`start` must hold 2 finite coefficients"),
    list(start = list(beta = c(0, 0), baseline = 1), msg = "may hold only `beta`"),
    list(start = list(c(0, 0)), msg = "may hold only `beta`")
  )
  for (case in cases) {
    expect_error(voskam(f, data = d, id = id, start = case$start), case$msg, fixed = TRUE)
  }
})


test_that("a start that makes the fit fail is named as the cause", {
  d <- bladder_panel[!is.na(bladder_panel$count), ]
  f <- Panel(time, count) ~ treatment + number
  em <- voskam_control(algorithm = "em")
  expect_error(voskam(f, data = d, id = id, method = "mean", start = c(2, 2, 2)),
               paste("The fit from `start` failed (the linear predictor overflowed); without",
                     "`start` it does not: give a start nearer the estimates, or none."),
               fixed = TRUE)
  # EM hands over to the Newton fit from the same start.
  expect_warning(fit <- voskam(f, data = d, id = id, start = c(5, 5, 5), control = em),
                 paste("The EM algorithm failed: its coefficient step overflowed or its",
                       "information was singular, as from a start far from the maximum. The",
                       "Newton fit on the support of the baseline took its place, from the",
                       "same start."), fixed = TRUE)
  expect_true(fit$converged)
  expect_equal(coef(fit), coef(voskam(f, data = d, id = id, control = em)), tolerance = 1e-6)
})

test_that("`id` may name its column", {
  d <- irregular_visits(n = 30)
  expect_equal(coef(voskam(Panel(time, count) ~ x1, data = d, id = "id")),
               coef(voskam(Panel(time, count) ~ x1, data = d, id = id)))
})

test_that("`~ .` stands for every column but the time, the count and the subject's", {
  d <- irregular_visits(n = 30)[c("id", "time", "count", "x1", "x2")]
  direct <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id)
  for (id_arg in list(quote(id), "id")) {
    dot <- eval(bquote(voskam(Panel(time, count) ~ ., data = d, id = .(id_arg))))
    expect_equal(coef(dot), coef(direct))
    expect_equal(formula(dot), Panel(time, count) ~ x1 + x2, ignore_attr = TRUE)
    expect_equal(names(model.frame(dot)), names(model.frame(direct)))
    expect_equal(coef(update(dot, . ~ . - x2)), coef(update(direct, . ~ . - x2)))
  }
  # An id that is no column of the data leaves `.` as model.frame() has it.
  subject <- d$id
  expect_equal(coef(voskam(Panel(time, count) ~ . - id, data = d, id = subject)), coef(direct))
})

test_that("a shift or a change of units of a covariate never decides the fit", {
  d <- irregular_visits(n = 60)
  d$x2 <- d$x2 + 0.5 * d$x1
  for (method in c("mle", "mean")) {
    ref <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = method,
                  control = tight)
    cases <- list(
      list(x2 = function(x) x + 2000, factor = 1),
      list(x2 = function(x) x + 1e8, factor = 1),
      list(x2 = function(x) x * 1e-8, factor = 1e-8),
      list(x2 = function(x) 1 + 1e-6 * x, factor = 1e-6),
      list(x2 = function(x) -x * 1e6, factor = -1e6)
    )
    for (case in cases) {
      e <- d
      e$x2 <- case$x2(d$x2)
      fit <- voskam(Panel(time, count) ~ x1 + x2, data = e, id = id, method = method,
                    control = tight)
      info <- paste(method, deparse(body(case$x2)))
      scale <- c(1, case$factor)
      expect_equal(coef(fit) * scale, coef(ref), tolerance = 1e-6, info = info)
      expect_equal(vcov(fit) * tcrossprod(scale), vcov(ref), tolerance = 1e-5, info = info)
      if (method == "mle") expect_equal(fit$loglik, ref$loglik, tolerance = 1e-9, info = info)
      # The same fitted means, whatever the baseline is relative to.
      expect_equal(fitted(fit), fitted(ref), tolerance = 1e-6, info = info)
    }
  }
})

test_that("counts in the millions or more fit as the counts they scale", {
  # Multiplying every count by c multiplies the baseline by c and leaves
  # the coefficients; the information of coefficients and levels then
  # lies orders of magnitude apart.
  d <- irregular_visits(n = 40)
  ref <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id)
  for (c in c(1e3, 1e9, 1e15)) {
    e <- d
    e$count <- d$count * c
    fit <- voskam(Panel(time, count) ~ x1 + x2, data = e, id = id)
    expect_true(fit$converged, info = format(c))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-6, info = format(c))
    expect_equal(baseline(fit, reference = "zero")$mean, c * baseline(ref, reference = "zero")$mean, tolerance = 1e-6, info = format(c))
  }
})

test_that("counts that are not whole numbers: the likelihood warns, the estimating equation does not", {
  d <- common_visits(n = 40)
  d$count <- d$count + 0.25
  expect_warning(voskam(Panel(time, count) ~ group + x, data = d, id = id),
                 "160 visits have counts that are not whole numbers (the first: 1.25)", fixed = TRUE)
  expect_silent(voskam(Panel(time, count) ~ group + x, data = d, id = id, method = "mean"))
  d$total <- ave(d$count, d$id, FUN = cumsum)
  expect_warning(voskam(Panel(time, total) ~ group + x, data = d, id = id, cumulative = TRUE),
                 "not whole numbers")
})

test_that("the estimating equation warns when covariates change within subjects", {
  d <- irregular_visits(n = 40)
  d$z <- rnorm(nrow(d))
  expect_warning(voskam(Panel(time, count) ~ x1 + z, data = d, id = id, method = "mean"),
                 "`z` changes within subjects. method = \"mean\" models the running total",
                 fixed = TRUE)
  expect_silent(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "mean"))
  expect_silent(voskam(Panel(time, count) ~ x1 + z, data = d, id = id))
})

test_that("a failure of the native fit reaches the user with the user's call", {
  d <- irregular_visits(n = 30)
  # A start whose linear predictor overflows makes the first pass of the
  # estimating equation fail.
  e <- tryCatch(voskam(Panel(time, count) ~ x1, data = d, id = id, start = 1e4,
                       method = "mean"),
                error = function(e) e)
  expect_s3_class(e, "voskam_native_error")
  expect_match(conditionMessage(e), "failed (the linear predictor overflowed)", fixed = TRUE)
  expect_identical(conditionCall(e)[[1]], quote(voskam))
  # The routine's own condition is kept, untouched.
  expect_s3_class(e$parent, "Rcpp::exception")
  # Newton steps on the support say what is wrong with the start, also
  # where EM failed on it and handed over to them.
  for (algorithm in c("newton", "em")) {
    expect_error(voskam(Panel(time, count) ~ x1, data = d, id = id, start = 1e4,
                        control = voskam_control(algorithm = algorithm)),
                 "The starting coefficients make the linear predictor overflow", info = algorithm)
  }
})

test_that("a covariate the baseline absorbs is refused, not reported with a zero standard error", {
  # On a common schedule, x here is a function of the visit time.
  set.seed(4)
  v <- data.frame(id = rep(1:30, each = 2), time = rep(c(1, 3), 30), x = rep(0:1, 30),
                  z = rnorm(60))
  v$count <- rpois(60, exp(0.4 * v$x))
  for (method in c("mle", "mean")) {
    for (variance in c("sandwich", "none")) {
      expect_error(suppressWarnings(voskam(Panel(time, count) ~ z + x, data = v, id = id,
                                           method = method, variance = variance)),
                   "`x` cannot be estimated from these visits", info = paste(method, variance))
    }
  }
  # Varying among the subjects seen at each time, it is estimated.
  v$x <- rep(0:1, each = 30)
  expect_s3_class(voskam(Panel(time, count) ~ z + x, data = v, id = id), "voskam")
})

test_that("the estimating equation says when too few visits share a time", {
  # Every visit time distinct: each time's equation has one visit and says
  # nothing. The reason given is the design, not the covariates.
  d <- irregular_visits(n = 40)
  d$time <- d$time + d$id / 1000
  expect_error(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "mean"),
               "only 0 of the [0-9]+ visits fitted share their time.*method = \"pseudo\"")
  # A few shared times: the fit rests on them alone, and says so.
  d$time[!duplicated(d$id)][1:8] <- 0.05
  expect_warning(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id, method = "mean",
                        control = voskam_control(small_sample = FALSE)),
                 "Only 8 of the [0-9]+ visits fitted share their time")
  # Two visits sharing one time leave the equation singular: one error,
  # with no warning that says the same first.
  two <- d
  two$time[!duplicated(two$id)][3:8] <- two$time[!duplicated(two$id)][3:8] + seq_len(6) / 1e4
  expect_error(expect_no_warning(
    voskam(Panel(time, count) ~ x1 + x2, data = two, id = id, method = "mean")),
    "only 2 of the [0-9]+ visits fitted share their time")
  d$time[!duplicated(d$id)][1:8] <- d$time[!duplicated(d$id)][1:8] + seq_len(8) / 1e4
  # The likelihood pools across times and fits the same visits.
  expect_s3_class(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id), "voskam")
})

test_that("a fit without a finite maximum stops and names the term", {
  # A handful of visits: the level with no events sends its coefficient
  # to -Inf; a reference level with no events sends the others to +Inf.
  d <- data.frame(id = rep(1:6, c(2, 2, 2, 2, 2, 1)), time = c(1, 2, 1, 3, 2, 4, 1, 2, 3, 5, 2),
                  x1 = c(1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1),
                  g = factor(c("a", "a", "b", "b", "c", "c", "a", "a", "b", "b", "c")),
                  z = rep(c(0.3, 0.8, -0.5, -0.7, 1.1, 0.6), c(2, 2, 2, 2, 2, 1)))
  cases <- list(
    list(count = ifelse(d$x1 == 1, 0, 2), f = Panel(time, count) ~ x1 + z,
         msg = "`x1` has no finite estimate: none of the events"),
    list(count = ifelse(d$x1 == 0, 0, 2), f = Panel(time, count) ~ x1 + z,
         msg = "`x1` has no finite estimate: all of the events"),
    list(count = ifelse(d$g == "a", 0, 2), f = Panel(time, count) ~ g,
         msg = "reference level of the term of `gb`, `gc` have no events"),
    list(count = ifelse(d$g == "c", 0, 2), f = Panel(time, count) ~ g,
         msg = "`gc` has no finite estimate")
  )
  for (case in cases) {
    d$count <- case$count
    for (method in c("mle", "pseudo")) {
      expect_error(voskam(case$f, data = d, id = id, method = method), case$msg, fixed = TRUE,
                   info = paste(method, case$msg))
    }
  }
  # Without an indicator to blame: only the subject with the largest z,
  # seen at the times of all the others, has events.
  d <- data.frame(id = rep(1:6, each = 2), time = rep(1:2, 6),
                  z = rep(c(0.3, 0.8, -0.5, -0.7, 1.1, 0.6), each = 2))
  d$count <- ifelse(d$z > 1, 3, 0)
  expect_error(voskam(Panel(time, count) ~ z, data = d, id = id),
               "no maximum at finite coefficients: it keeps rising as `z` grows")
  # On visits at their own times, where the iteration drifts off or stops
  # where the information has vanished on the way to infinity: the reason
  # is the maximum at infinity, never a covariate the baseline absorbs.
  one_visit <- data.frame(id = 1:7, time = c(3.11, 4.07, 2.9, 4.97, 0.13, 2.4, 0.6),
                          count = c(2, 0, 2, 1, 0, 0, 0),
                          x1 = c(0.15, -0.26, -1.23, 0.69, -1.17, 1.15, 1.04),
                          x2 = c(1, 0, 0, 1, 0, 1, 1))
  two_valued <- data.frame(id = c(1, 1, 1, 2, 2, 3, 3, 3, 4, 5, 5),
                           time = c(0.7, 1.9, 3.3, 0.4, 2.2, 1.1, 2.8, 4.1, 3.7, 0.9, 2.5),
                           count = c(1, 0, 2, 0, 0, 0, 1, 1, 0, 2, 0),
                           x2 = c(5, 5, 5, 2, 2, 5, 5, 5, 2, 5, 5))
  set.seed(3)
  of_time <- do.call(rbind, lapply(1:20, function(i) {
    t <- sort(runif(3, 0, 5))
    data.frame(id = i, time = t, count = rpois(3, diff(c(0, t))), z = rnorm(1))
  }))
  of_time$t2 <- of_time$time^2
  cases <- list(
    list(data = one_visit, f = Panel(time, count) ~ x1 + x2, grow = "`x1`, `x2` grow"),
    list(data = two_valued, f = Panel(time, count) ~ x2, grow = "`x2` grows"),
    list(data = of_time, f = Panel(time, count) ~ t2, grow = "`t2` grows")
  )
  # EM, whose step fails on the way to infinity, and a long EM fit say the
  # same, not that the covariates may be collinear.
  fits <- list(mle = list(method = "mle"), pseudo = list(method = "pseudo"),
               em = list(control = voskam_control(algorithm = "em")),
               long_em = list(control = voskam_control(algorithm = "em", max_iter = 1e5)))
  for (case in cases) {
    for (how in names(fits)) {
      expect_error(suppressWarnings(do.call(voskam, c(list(case$f, data = case$data, id = quote(id)),
                                                      fits[[how]]))),
                   paste("no maximum at finite coefficients: it keeps rising as", case$grow),
                   fixed = TRUE, info = paste(how, case$grow))
    }
  }
})

test_that("a sandwich that rests on fewer subjects than coefficients gives no standard errors", {
  # Two subjects seen at the same times: the coefficients are determined,
  # but two subjects' scores, which sum to zero, leave the sandwich singular.
  d <- data.frame(id = rep(1:2, each = 4), time = rep(c(1, 2.5, 4, 6), 2),
                  count = c(1, 2, 0, 3, 2, 1, 2, 1), x = rep(c(0, 1), each = 4),
                  tv = c(0.2, 0.5, -0.1, 0.3, 0.7, -0.4, 0.1, 0.6))
  cases <- list(
    list(control = voskam_control(small_sample = FALSE),
         msg = "The sandwich variance is singular (it rests on 2 subjects for 2 coefficients)"),
    # The small-sample correction needs every coefficient to rest on more
    # than one subject.
    list(control = voskam_control(),
         msg = "The small-sample correction of the sandwich does not exist"))
  for (case in cases) {
    expect_warning(fit <- voskam(Panel(time, count) ~ x + tv, data = d, id = id,
                                 control = case$control), case$msg, fixed = TRUE)
    expect_true(all(is.na(vcov(fit))))
    expect_true(all(is.na(summary(fit)$coefficients[, "Std. Error"])))
  }
})

test_that("EM in rounds, long or short, takes the path of one uninterrupted run", {
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = irregular_visits(n = 60), id = id)
  cells <- voskam:::likelihood_cells(fit$visits)
  start <- voskam:::mle_start(fit$visits, list(), voskam_control())
  control <- voskam_control(max_iter = 37, tol = 1e-14, loglik_tol = 0)
  once <- .Call(voskam:::`_voskam_em_fit_cpp`, cells$X, cells$cell_subject, cells$cell_grid,
                cells$cell_panel, cells$panel_count, cells$panel_subject, cells$n_subjects,
                cells$n_grid, start$beta, start$lambda, 37, 1e-14, TRUE)
  # Rounds of ten iterations, and of one (as when an iteration is slow).
  for (seconds in c(0.5, 0)) {
    rounds <- voskam:::fit_em(cells, start$beta, start$lambda, control, seconds = seconds)
    expect_equal(rounds$iterations, 37L)
    expect_equal(rounds$coefficients, as.vector(once$beta), tolerance = 1e-12)
    expect_equal(rounds$lambda, as.vector(once$lambda), tolerance = 1e-12)
    expect_equal(rounds$loglik, once$loglik, tolerance = 1e-12)
  }
})

test_that("every estimator's record has the same fields, each of one kind", {
  records <- lapply(c(mle = "mle", pseudo = "pseudo", mean = "mean", frailty = "frailty"),
                    voskam:::estimator)
  fields <- names(records$mle)
  for (name in names(records)) {
    expect_setequal(names(records[[name]]), fields)
    expect_identical(records[[name]]$method, name)
  }
  for (field in fields) {
    kinds <- vapply(records, function(r) {
      f <- r[[field]]
      if (is.function(f)) paste(c("function", names(formals(f))), collapse = " ") else
        if (is.null(f)) "NULL" else class(f)[1L]
    }, "")
    # The estimating equation has no objective, and so no profile of it.
    defined <- kinds[kinds != "NULL"]
    expect_length(unique(defined), 1L)
    if (any(kinds == "NULL")) {
      expect_true(field %in% c("profile", "objective"), info = field)
      expect_false(records$mean$has_objective)
    }
  }
})
