# The certificate: a fit is called converged only where the conditions of a
# maximum hold at the point it returns.

test_that("the certificate of the likelihood tells a maximum from points that are not one", {
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = irregular_visits(), id = id)
  expect_true(fit$converged)
  expect_true(fit$certificate$holds)
  sg <- voskam:::likelihood_segments(fit$visits)
  beta <- fit$internal$beta
  lambda <- fit$internal$lambda
  support <- which(lambda > 0)
  at <- function(beta, support, level = cumsum(lambda)[support]) {
    voskam:::likelihood_certificate(sg, voskam:::level_point(sg, beta, support, level),
                                    fit$control)
  }
  # An increment of the fit held at 0 that cannot stay there: the largest
  # one, its rise moved onto the next support point.
  top <- support[which.max(lambda[support])]
  without <- setdiff(support, top)
  level <- cumsum(lambda)[without]
  cases <- list(
    list(what = "the fit", cert = at(beta, support), failed = character(0)),
    list(what = "a coefficient moved", cert = at(beta + c(0.2, 0), support), failed = "score"),
    list(what = "an increment taken away", cert = at(beta, without, level),
         failed = c("baseline", "score"))
  )
  for (case in cases) {
    expect_identical(case$cert$holds, !length(case$failed), info = case$what)
    expect_true(all(case$failed %in% case$cert$failed), info = case$what)
  }
  # Far above the tolerance, not at its edge.
  expect_gt(cases[[2]]$cert$rise, 1e-3)
  expect_gte(cases[[3]]$cert$n_rising, 1L)
})

test_that("a certified fit's baseline is the best for its coefficients", {
  # Against the independent maximiser of the baseline at the fit's
  # coefficients. With heavy counts on continuous times the fit once ended
  # with the mass of three support points on held increments beside them:
  # each held increment alone gained 1e-5 or less, moving the mass back
  # gained 8e-5 (and 3e-3 on the way to a cheaper join rule).
  sim <- function(n, seed, counts) {
    set.seed(seed)
    m <- sample(1:6, n, replace = TRUE)
    id <- rep.int(seq_len(n), m)
    time <- unlist(lapply(m, function(k) sort(stats::runif(k, 0, 10))))
    x1 <- stats::rbinom(n, 1, 0.5)[id]
    x2 <- stats::runif(n)[id]
    prev <- c(0, time[-length(time)])
    prev[!duplicated(id)] <- 0
    mu <- counts * 0.3 * (time - prev) * exp(0.5 * x1 - 0.5 * x2)
    data.frame(id = id, time = time, count = stats::rpois(length(mu), mu), x1 = x1, x2 = x2)
  }
  cases <- list(list(what = "heavy counts", d = sim(100, 4, 200)),
                list(what = "light counts", d = sim(100, 1, 1)))
  for (case in cases) {
    fit <- voskam(Panel(time, count) ~ x1 + x2, data = case$d, id = id)
    expect_true(fit$converged, info = case$what)
    best <- mx_profile(mx_panels(case$d, c("x1", "x2")), coef(fit))
    expect_lte(best$loglik - fit$loglik, fit$certificate$tolerance, label = case$what)
  }
})

test_that("where the data do not determine a coefficient, every algorithm says so", {
  # Two subjects with no visit time in common: the baseline fits both
  # exactly for a range of the coefficient of x.
  apart <- data.frame(id = c(1, 1, 2, 2), time = c(1, 3, 2, 4), count = c(3, 5, 2, 9),
                      x = c(0, 0, 1, 1))
  # The same on a common schedule with a covariate that follows the visit
  # times: the baseline absorbs it.
  of_time <- data.frame(id = rep(1:20, each = 3), time = rep(1:3, 20),
                        count = rep(c(2, 4, 3, 1, 5, 2), 10), x = rep(c(0, 1, 3), 20),
                        z = rep(c(0.2, -0.4, 1.1, 0.3), each = 15))
  fits <- list(newton = voskam_control(), em = voskam_control(algorithm = "em"),
               long = voskam_control(max_iter = 1e5))
  cases <- list(list(data = apart, f = Panel(time, count) ~ x, lost = "`x`"),
                list(data = of_time, f = Panel(time, count) ~ z + x, lost = "`x`"))
  for (case in cases) for (how in names(fits)) {
    expect_error(voskam(case$f, data = case$data, id = id, control = fits[[how]]),
                 paste(case$lost, "cannot be estimated from these visits"), fixed = TRUE,
                 info = how)
  }
})

test_that("fits that stop short say which condition of a maximum failed", {
  d <- irregular_visits(n = 40)
  short <- voskam_control(max_iter = 1)
  cases <- list(
    list(method = "mle", msg = "a Newton step would still raise the log-likelihood"),
    list(method = "pseudo", msg = "a Newton step would still raise the pseudo-log-likelihood"),
    list(method = "mean", msg = "the equation is not solved yet")
  )
  for (case in cases) {
    expect_warning(fit <- voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                                 method = case$method, control = short),
                   case$msg, info = case$method)
    expect_false(fit$converged)
    expect_false(fit$certificate$holds)
  }
})

test_that("on small data with heavy counts every algorithm ends at the top or says why there is none", {
  # Each fixture against the independent maximiser: where the top is
  # finite, every algorithm ends there and says it converged; where it is
  # at infinity, or flat over a range, every algorithm stops naming the term.
  fixtures <- list(em_zero_increment = hard_em_zero_increment(),
                   support_stop = hard_support_stop(), stall = hard_stall(),
                   infinite = hard_infinite(), runaway_baseline = hard_runaway_baseline(),
                   em_infinite = hard_em_infinite(), internal_error = hard_internal_error(),
                   unidentified = hard_unidentified(), quiet = hard_quiet())
  fits <- list(newton = list(), em = list(algorithm = "em"),
               plain_em = list(algorithm = "em", accelerate = FALSE),
               long = list(max_iter = 1e5), long_em = list(algorithm = "em", max_iter = 1e5),
               pseudo = list())
  for (name in names(fixtures)) {
    d <- fixtures[[name]]
    covariates <- setdiff(names(d), c("id", "time", "count"))
    f <- stats::reformulate(covariates, response = quote(Panel(time, count)))
    tops <- list(mle = mx_global(d, covariates, "mle"),
                 pseudo = mx_global(d, covariates, "pseudo"))
    for (how in names(fits)) {
      top <- tops[[if (how == "pseudo") "pseudo" else "mle"]]
      info <- paste(name, how)
      fit <- tryCatch(suppressWarnings(
        voskam(f, data = d, id = id, method = if (how == "pseudo") "pseudo" else "mle",
               control = do.call(voskam_control, fits[[how]]))), error = function(e) e)
      if (top$status == "finite") {
        expect_s3_class(fit, "voskam")
        if (!inherits(fit, "voskam")) next
        reached <- if (how == "pseudo") fit$pseudo_loglik else fit$loglik
        expect_true(fit$converged, info = info)
        expect_equal(reached, top$loglik, tolerance = 1e-8, info = info)
        expect_equal(unname(coef(fit)), unname(top$beta), tolerance = 1e-4, info = info)
      } else {
        expect_s3_class(fit, "error")
        expect_match(conditionMessage(fit), if (top$status == "infinite") {
          "has no maximum at finite coefficients: it keeps rising as `x"
        } else {
          "cannot be estimated from these visits"
        }, info = info)
      }
    }
  }
})

test_that("an iteration creeping toward a top at infinity is checked on the way", {
  # When to look (creeping() in the core) is tested with the core.
  # Given all the steps it likes, a fit toward a top at infinity still
  # stops with the reason, on the way.
  seen <- new.env()
  seen$steps <- 0L
  trace(voskam:::support_newton, print = FALSE, where = asNamespace("voskam"),
        exit = bquote(assign("steps", max(.(seen)$steps, iterations), envir = .(seen))))
  on.exit(untrace(voskam:::support_newton, where = asNamespace("voskam")))
  expect_error(voskam(Panel(time, count) ~ x1, data = hard_internal_error(), id = id,
                      control = voskam_control(max_iter = 1e5)),
               "no maximum at finite coefficients", fixed = TRUE)
  expect_lt(seen$steps, 1000L)
})

test_that("the baseline is settled by the rise left in it, not by a ratio alone", {
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = irregular_visits(), id = id)
  sg <- voskam:::likelihood_segments(fit$visits)
  lambda <- fit$internal$lambda
  support <- which(lambda > 0)
  settled <- function(increment) {
    pt <- list(beta = fit$internal$beta, support = support, level = cumsum(increment[support]))
    !"baseline" %in% voskam:::likelihood_certificate(sg, pt, fit$control)$failed
  }
  smallest <- support[which.min(lambda[support])]
  largest <- support[which.max(lambda[support])]
  nudge <- function(j, factor) replace(lambda, j, lambda[j] * factor)
  cases <- list(
    list(what = "the fit", lambda = lambda, settled = TRUE),
    # Events a few millionths off those expected where few are expected:
    # no rise worth a step (the study's fits that stopped unconverged).
    list(what = "the smallest increment off by 3e-6", lambda = nudge(smallest, 1 + 3e-6),
         settled = TRUE),
    list(what = "the largest increment halved", lambda = nudge(largest, 0.5), settled = FALSE),
    list(what = "the smallest increment nearly gone", lambda = nudge(smallest, 1e-9),
         settled = FALSE)
  )
  for (case in cases) expect_identical(settled(case$lambda), case$settled, info = case$what)
})

test_that("a fit creeping toward a top at infinity keeps its own end, not a start cut short", {
  # Other starts are followed for a few hundred steps only; where none is
  # certified, the fit's own end is the one checked for a top at infinity.
  d <- hard_cut_short()
  expect_identical(mx_global(d, c("x1", "x2"), "mle")$status, "infinite")
  for (how in list(list(), list(algorithm = "em"))) {
    expect_error(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                        control = do.call(voskam_control, how)),
                 "has no maximum at finite coefficients: it keeps rising as `x1`",
                 info = paste(names(how), how))
  }
})
