# Missing values: a removed row never changes what another row means.
tight <- voskam_control(tol = 1e-11, loglik_tol = 0, max_iter = 5000)
f <- Panel(time, count) ~ group + x

# Middle visits of a common schedule with something unknown. Where the
# schedule is common, every interval is one grid interval, so the gap
# likelihood is the Poisson GLM of the rows whose count and covariates are
# known; dropping such a row and merging its interval into the next, the
# old fault, is not.
with_holes <- function(column) {
  d <- common_visits(n = 80)
  holes <- c(2, 3, 46, 150)  # second and third visits, then single ones
  d[[column]][holes] <- NA
  list(d = d, holes = holes)
}

test_that("an unknown count or covariate leaves a gap, and the fit is the GLM of the known rows", {
  for (column in c("count", "x", "group")) {
    h <- with_holes(column)
    expect_warning(fit <- voskam(f, data = h$d, id = id, control = tight),
                   "Missing values affect 4 visits of 3 subjects")
    known <- h$d[-h$holes, ]
    g <- glm(count ~ factor(time) + group + x - 1, family = poisson, data = known)
    expect_equal(coef(fit), coef(g)[names(coef(fit))], tolerance = 1e-7, info = column)
    expect_equal(fit$loglik, as.numeric(logLik(g)), tolerance = 1e-9, info = column)
    expect_equal(unclass(fit$na.action), stats::setNames(h$holes, h$holes), info = column)
    expect_s3_class(fit$na.action, "omit")
    expect_equal(fit$n_visits, nrow(h$d) - 4)
    # The warning says it all; print() and summary() keep a line of it.
    for (shown in list(capture.output(print(fit)), capture.output(print(summary(fit))))) {
      expect_equal(sum(grepl("Missing values", shown)), 1L, info = column)
      expect_true("Missing values affect 4 visits of 3 subjects; see `fit$na.action`." %in% shown,
                  info = column)
      expect_false(any(grepl("gap", shown)), info = column)
    }
  }
})

test_that("with irregular visits a gap's interval adds nothing and the next starts at its visit", {
  d <- irregular_visits(n = 60)
  many <- which(ave(d$time, d$id, FUN = length) >= 3)
  holes <- many[c(2, 8, 15)]
  d$count[holes] <- NA
  fit <- suppressWarnings(voskam(Panel(time, count) ~ x1 + x2, data = d, id = id,
                                 control = tight))
  ll <- function(beta, lambda) twin_loglik(d, beta, lambda, baseline(fit, reference = "zero")$time, c("x1", "x2"))
  expect_equal(fit$loglik, ll(coef(fit), fit$lambda), tolerance = 1e-10)
  expect_lt(max(abs(numDeriv::grad(function(b) ll(b, fit$lambda), coef(fit)))), 1e-4)
  for (eps in c(-1e-3, 1e-3)) {
    moved <- vapply(seq_along(fit$lambda), function(j) {
      ll(coef(fit), replace(fit$lambda, j, fit$lambda[j] * (1 + eps)))
    }, numeric(1))
    expect_true(all(moved <= fit$loglik + 1e-9))
  }
})

test_that("a visit of unknown time merges its count into the next visit's", {
  d <- common_visits(n = 80)
  # Subject 1's second visit: covariates are fixed per subject here, so
  # the merged interval (1, 4] has one set of covariates.
  e <- d
  e$time[2] <- NA
  by_hand <- d[-2, ]
  by_hand$count[2] <- d$count[2] + d$count[3]
  expect_warning(fit <- voskam(f, data = e, id = id, control = tight),
                 "1 visit of unknown time merged with the next visit")
  expect_equal(coef(fit), coef(voskam(f, data = by_hand, id = id, control = tight)),
               tolerance = 1e-9)
  expect_equal(unclass(fit$na.action), c(`2` = 2L))
  # The last visit of a subject: nothing follows, so it is dropped.
  e <- d
  e$time[4] <- NA
  expect_warning(fit <- voskam(f, data = e, id = id, control = tight),
                 "1 visit of unknown time after its subject's last known visit dropped")
  expect_equal(coef(fit), coef(voskam(f, data = d[-4, ], id = id, control = tight)),
               tolerance = 1e-9)
  # Placing by row order needs the subject's known visits in time order.
  e <- d
  e$time[1:4] <- c(4, NA, 2, 7)
  expect_error(voskam(f, data = e, id = id), "Subject 1 has a visit of unknown time")
})

test_that("running totals: an unknown total merges its interval into the next, exactly", {
  d <- common_visits(n = 80)
  d$total <- ave(d$count, d$id, FUN = cumsum)
  ft <- Panel(time, total) ~ group + x
  cases <- list(
    # unknown total: the next interval covers both; the count data merged by hand
    list(row = 2, column = "total", by_hand = function(d) {
      d$count[3] <- d$count[2] + d$count[3]
      d[-2, ]
    }, msg = "unknown running total, whose interval is merged into the next one"),
    # unknown time: the row is simply left out
    list(row = 2, column = "time", by_hand = function(d) {
      d$count[3] <- d$count[2] + d$count[3]
      d[-2, ]
    }, msg = "1 visit of unknown time left out")
  )
  for (case in cases) {
    e <- d
    e[[case$column]][case$row] <- NA
    expect_warning(fit <- voskam(ft, data = e, id = id, cumulative = TRUE, control = tight),
                   case$msg, fixed = TRUE)
    ref <- voskam(f, data = case$by_hand(d), id = id, control = tight)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-9, info = case$column)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, info = case$column)
  }
})

test_that("the estimating equation leaves out the visits whose running total is unknown", {
  d <- common_visits(n = 80)
  d$total <- ave(d$count, d$id, FUN = cumsum)
  e <- d
  e$count[2] <- NA
  expect_warning(fit <- voskam(f, data = e, id = id, method = "mean", control = tight),
                 "2 visits after an unknown count left out of the fit")
  expect_equal(coef(fit), coef(voskam(f, data = d[-(2:4), ], id = id, method = "mean",
                                      control = tight)), tolerance = 1e-9)
  # Given as running totals, only the visit itself is unknown.
  e <- d
  e$total[2] <- NA
  fit <- suppressWarnings(voskam(Panel(time, total) ~ group + x, data = e, id = id,
                                 method = "mean", cumulative = TRUE, control = tight))
  g <- glm(total ~ factor(time) + group + x - 1, family = poisson, data = d[-2, ])
  expect_equal(coef(fit), coef(g)[names(coef(fit))], tolerance = 1e-8)
})

test_that("na.action: exclude pads, fail stops, pass is refused, an unknown id is an error", {
  h <- with_holes("x")
  fit <- suppressWarnings(voskam(f, data = h$d, id = id, na.action = na.exclude))
  expect_s3_class(fit$na.action, "exclude")
  for (value in list(predict(fit), predict(fit, type = "mean"), fitted(fit), residuals(fit))) {
    expect_length(value, nrow(h$d))
    expect_true(all(is.na(value[h$holes])))
    expect_false(anyNA(value[-h$holes]))
  }
  omitted <- suppressWarnings(voskam(f, data = h$d, id = id))
  expect_length(predict(omitted), nrow(h$d) - 4)
  expect_equal(nrow(model.matrix(omitted)), nrow(h$d) - 4)
  expect_equal(rownames(model.matrix(omitted)), as.character(setdiff(seq_len(nrow(h$d)), h$holes)))
  expect_equal(predict(fit, se.fit = TRUE)$fit, predict(fit))
  expect_error(voskam(f, data = h$d, id = id, na.action = na.fail), "missing values")
  expect_error(voskam(f, data = h$d, id = id, na.action = "na.fail"), "missing values")
  expect_error(voskam(f, data = h$d, id = id, na.action = na.pass), "cannot pass missing values")
  expect_error(voskam(f, data = h$d, id = id, na.action = function(x) x),
               "`na.action` must be na.omit, na.exclude, na.fail or na.pass")
  d <- common_visits(n = 20)
  d$id[c(5, 9)] <- NA
  for (na in list(na.omit, na.exclude, na.fail)) {
    expect_error(voskam(f, data = d, id = id, na.action = na),
                 "The subject of 2 rows (5, 9) is unknown", fixed = TRUE)
  }
})

test_that("without missing values nothing is reported", {
  d <- common_visits(n = 30)
  expect_silent(fit <- voskam(f, data = d, id = id))
  expect_null(fit$na.action)
  expect_length(predict(fit), nrow(d))
})

test_that("a subject whose visits are all unusable leaves no trace in the fit", {
  d <- irregular_visits(n = 40)
  kept <- d$id != 3
  with_na <- d
  with_na$x1[!kept] <- NA
  by_na <- suppressWarnings(voskam(Panel(time, count) ~ x1 + x2, data = with_na, id = id))
  direct <- voskam(Panel(time, count) ~ x1 + x2, data = d[kept, ], id = id)
  expect_equal(coef(by_na), coef(direct), tolerance = 1e-6)
  expect_equal(by_na$n_subjects, direct$n_subjects)
  all_na <- d
  all_na$count <- NA
  expect_error(suppressWarnings(voskam(Panel(time, count) ~ x1, data = all_na, id = id)),
               "There are no visits to fit: every visit has a missing value")
})

test_that("the warning names every visit left out, also those a merge pulls into a gap", {
  d <- common_visits(n = 40)
  d$total <- ave(d$count, d$id, FUN = cumsum)
  cases <- list(
    # Unknown time and count: the merged count is unknown, so the next
    # visit's interval is a gap too.
    list(change = list(time = c(NA, 2), count = c(NA, NA)), rows = 2, cumulative = FALSE,
         msg = c("Missing values affect 2 visits of 1 subject",
                 "1 visit of unknown time merged with the next visit",
                 "1 visit with nothing missing whose interval is left out too"),
         nobs = 158),
    # Unknown total and covariate: merged into the next interval, which then
    # has unknown covariates.
    list(change = list(total = c(NA, 2), x = c(NA, 2)), rows = 2, cumulative = TRUE,
         msg = c("Missing values affect 2 visits of 1 subject",
                 "1 visit with an unknown running total, whose interval is merged into the next one",
                 "1 visit with nothing missing whose interval is left out too"),
         nobs = 158)
  )
  for (case in cases) {
    e <- d
    for (column in names(case$change)) e[[column]][case$rows] <- case$change[[column]][1]
    f <- if (case$cumulative) Panel(time, total) ~ x else Panel(time, count) ~ x
    w <- character(0)
    fit <- withCallingHandlers(
      voskam(f, data = e, id = id, cumulative = case$cumulative),
      warning = function(cond) {
        w <<- c(w, conditionMessage(cond))
        invokeRestart("muffleWarning")
      })
    for (m in case$msg) expect_match(w, m, fixed = TRUE, all = FALSE, info = m)
    expect_equal(fit$n_visits, case$nobs)
    expect_equal(unclass(fit$na.action), c(`2` = 2L))
  }
})

test_that("a factor level taken only by visits left out is dropped, as lm() does", {
  d <- common_visits(n = 60)
  d$group <- factor(as.character(d$group), levels = c("a", "b", "c", "d"))
  d$group[2] <- "d"
  d$count[2] <- NA
  fit <- suppressWarnings(voskam(f, data = d, id = id))
  expect_equal(names(coef(fit)), c("groupb", "groupc", "x"))
  expect_equal(fit$xlevels$group, c("a", "b", "c"))
  g <- glm(count ~ factor(time) + group + x - 1, family = poisson, data = d[-2, ])
  expect_equal(coef(fit), coef(g)[names(coef(fit))], tolerance = 1e-5)
  expect_error(predict(fit, data.frame(group = "d", x = 0)), "new level")
})

test_that("a subset that is NA for a row leaves that row out", {
  d <- irregular_visits(n = 40)
  d$x2[3] <- NA
  # Row 3 is its subject's first visit: leaving it out is said.
  expect_warning(fit <- voskam(Panel(time, count) ~ x1, data = d, id = id, subset = x2 > -5),
                 "leaves out 1 visit before kept visits of the same subject (row 3)", fixed = TRUE)
  expect_equal(coef(fit), coef(voskam(Panel(time, count) ~ x1, data = d[-3, ], id = id)))
  # A variable holding the name of the id column works as the name does.
  column <- "id"
  expect_equal(coef(voskam(Panel(time, count) ~ x1, data = d, id = column)),
               coef(voskam(Panel(time, count) ~ x1, data = d, id = id)))
})

test_that("decreasing running totals are refused by both methods", {
  bad <- data.frame(id = c(1, 1, 1, 2, 2), time = c(1, 2, 3, 1, 2), total = c(0, 2, 2, 3, 1))
  for (method in c("mle", "mean")) {
    expect_error(voskam(Panel(time, total) ~ 1, data = bad, id = id, cumulative = TRUE,
                        method = method),
                 "subject 2 goes from 3 to 1 at time 2", fixed = TRUE, info = method)
  }
})

test_that("a stretch of time no fitted interval covers leaves the mean function unknown from there", {
  f <- Panel(time, count) ~ treatment + log(base) + log(age)
  cases <- list(
    list(lost = 6, known = c(2, 4), from = "from 4 to 6"),
    list(lost = 2, known = numeric(0), from = "from 0 to 2")
  )
  for (case in cases) {
    d <- epilepsy_panel
    d$count[d$time == case$lost] <- NA
    warnings <- character(0)
    fit <- withCallingHandlers(voskam(f, data = d, id = id), warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_match(warnings, paste("No interval between visits fitted covers the time", case$from),
                 fixed = TRUE, all = FALSE)
    # The coefficients and the determined part of the baseline are the
    # Poisson regression's on the visits with counts.
    g <- glm(count ~ 0 + factor(time) + treatment + log(base) + log(age), family = poisson,
             data = d[!is.na(d$count), ])
    expect_equal(coef(fit), coef(g)[names(coef(fit))], tolerance = 1e-7)
    b <- baseline(fit, level = 0.9, reference = "zero")
    unknown <- !b$time %in% case$known
    expect_true(all(is.na(b[unknown, c("mean", "lower", "upper")])), info = case$from)
    expect_equal(b$mean[!unknown], cumsum(exp(coef(g)[seq_along(case$known)])),
                 tolerance = 1e-7, ignore_attr = TRUE)
    expect_identical(is.na(fit$baseline$mean), unknown)
    nd <- data.frame(treatment = "placebo", base = 22, age = 28)
    expect_identical(unname(is.na(predict(fit, nd, type = "mean", time = c(2, 4, 6, 8))[, "fit"])),
                     unknown)
    # The fitted counts of the intervals fitted need only the rises there.
    expect_false(anyNA(fitted(fit)))
  }
  pdf(NULL)
  on.exit(dev.off())
  expect_error(plot(fit), "does not determine the mean function at any visit time", fixed = TRUE)
})
