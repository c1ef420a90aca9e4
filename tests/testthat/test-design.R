# The visit table and the cells built from it, on fixtures small enough to
# check by hand.

table_of <- function(d, method = "mle", cumulative = FALSE, formula = Panel(time, count) ~ x) {
  mf <- model.frame(formula, d, id = id, na.action = na.pass)
  voskam:::visit_table(mf, voskam:::estimator(method), cumulative, "omit")
}

# Two subjects given out of order: B seen at 1 and 5, A at 2 and 5. The grid
# is (0,1], (1,2], (2,5]; B's second panel (1,5] and A's first (0,2] each
# cover two grid intervals.
hand_visits <- data.frame(id = c("B", "A", "B", "A"), time = c(5, 2, 1, 5),
                          count = c(2, 1, 0, 3), x = c(20, 1, 10, 2))

test_that("the visit table sorts by subject and time, once", {
  v <- table_of(hand_visits)
  expect_equal(v$row, c(2, 4, 3, 1))
  expect_equal(v$subject, c(1, 1, 2, 2))
  expect_equal(v$time, c(2, 5, 1, 5))
  expect_equal(v$value, c(1, 3, 0, 2))
  expect_equal(unname(v$x[1, ]), c(1, 2, 10, 20))
  expect_equal(v$grid, c(1, 2, 5))
  expect_equal(v$pos, c(2, 3, 1, 3))
  expect_equal(v$prev_pos, c(0, 2, 0, 1))
  expect_equal(v$panel, 1:4)
  # Centred inside the fit; a standard deviation this close to 1 leaves
  # the units alone.
  expect_equal(unname(v$centre), mean(hand_visits$x))
  expect_equal(unname(v$scale), 1)
  expect_equal(as.vector(voskam:::standardised_x(v)), c(1, 2, 10, 20) - 8.25)
  # Far from 1, the units change too.
  for (factor in c(1e-4, 1e4)) {
    w <- table_of(transform(hand_visits, x = x * factor))
    expect_equal(unname(w$scale), factor * sqrt(mean((hand_visits$x - 8.25)^2)))
    z <- voskam:::standardised_x(w)
    expect_equal(c(mean(z), mean(z^2)), c(0, 1))
  }
})

test_that("visits expand into cells of the common grid, zero-based", {
  cells <- voskam:::likelihood_cells(table_of(hand_visits))
  expect_equal(cells$n_grid, 3)
  expect_equal(cells$n_subjects, 2)
  expect_equal(cells$panel_count, c(1, 3, 0, 2))
  expect_equal(cells$panel_subject, c(0, 0, 1, 1))
  expect_equal(cells$cell_panel, c(0, 0, 1, 2, 3, 3))
  expect_equal(cells$cell_grid, c(0, 1, 2, 0, 1, 2))
  expect_equal(cells$cell_subject, c(0, 0, 0, 1, 1, 1))
  # A cell carries the (centred) covariates of the visit that closes
  # its panel.
  x <- c(1, 1, 2, 10, 20, 20)
  expect_equal(as.vector(cells$X), x - 8.25)
})

test_that("a common schedule needs no expansion: the cells are the visits", {
  d <- data.frame(id = rep(1:3, each = 2), time = rep(1:2, 3), count = 1:6, x = 1:6)
  cells <- voskam:::likelihood_cells(table_of(d))
  expect_equal(cells$cell_grid, c(0, 1, 0, 1, 0, 1))
  expect_equal(cells$cell_panel, 0:5)
  expect_equal(dim(cells$X), c(1L, 6L))
})

test_that("the estimating equation sees running totals at each visit", {
  cells <- voskam:::mean_cells(table_of(hand_visits, method = "mean"))
  expect_equal(cells$cell_count, c(1, 4, 0, 2))
  expect_equal(cells$cell_grid, c(1, 2, 0, 2))
  expect_equal(cells$cell_subject, c(0, 0, 1, 1))
})

test_that("a model without covariates expands to a zero-row X", {
  cells <- voskam:::likelihood_cells(table_of(hand_visits, formula = Panel(time, count) ~ 1))
  expect_equal(dim(cells$X), c(0L, 6L))
})

# Gaps and merges, by hand. Subject 1 is seen at 1, 2, 4 and 6; subject 2 at
# 1 and 3.
gap_visits <- data.frame(id = c(1, 1, 1, 1, 2, 2), time = c(1, 2, 4, 6, 1, 3),
                         count = c(1, 2, 3, 4, 5, 6), x = c(1, 2, 3, 4, 0, 9))

test_that("missing values become gaps and merges in the table", {
  cases <- list(
    # An unknown count: its interval (1, 2] is left out; (2, 4] still starts at 2.
    list(change = list(count = c(1, NA, 3, 4, 5, 6)), method = "mle", cumulative = FALSE,
         panel_count = c(1, 3, 4, 5, 6), cell_grid = c(0, 2, 3, 4, 0, 1, 2),
         cell_panel = c(0, 1, 1, 2, 3, 4, 4)),
    # An unknown covariate: the same gap.
    list(change = list(x = c(1, NA, 3, 4, 0, 9)), method = "mle", cumulative = FALSE,
         panel_count = c(1, 3, 4, 5, 6), cell_grid = c(0, 2, 3, 4, 0, 1, 2),
         cell_panel = c(0, 1, 1, 2, 3, 4, 4)),
    # An unknown time with the same covariates as the next visit: the two
    # counts cover (1, 4] together.
    list(change = list(time = c(1, NA, 4, 6, 1, 3), x = c(1, 3, 3, 4, 0, 9)), method = "mle",
         cumulative = FALSE, panel_count = c(1, 5, 4, 5, 6), cell_grid = c(0, 1, 2, 3, 0, 1),
         cell_panel = c(0, 1, 1, 2, 3, 4)),
    # ... with other covariates, that interval is a gap.
    list(change = list(time = c(1, NA, 4, 6, 1, 3)), method = "mle", cumulative = FALSE,
         panel_count = c(1, 4, 5, 6), cell_grid = c(0, 3, 0, 1), cell_panel = c(0, 1, 2, 3)),
    # Running totals: an unknown total merges (1, 2] into (2, 4], each part
    # with its own covariates.
    list(change = list(count = c(1, NA, 6, 10, 5, 11)), method = "mle", cumulative = TRUE,
         panel_count = c(1, 5, 4, 5, 6), cell_grid = c(0, 1, 2, 3, 4, 0, 1, 2),
         cell_panel = c(0, 1, 1, 1, 2, 3, 4, 4)),
    # The estimating equation after an unknown count: the later totals of
    # that subject are unknown.
    list(change = list(count = c(1, NA, 3, 4, 5, 6)), method = "mean", cumulative = FALSE,
         cell_count = c(1, 5, 11), cell_grid = c(0, 0, 1)),
    # ... but a given running total stands on its own.
    list(change = list(count = c(1, NA, 6, 10, 5, 11)), method = "mean", cumulative = TRUE,
         cell_count = c(1, 6, 10, 5, 11), cell_grid = c(0, 2, 3, 0, 1))
  )
  for (case in cases) {
    d <- gap_visits
    d[names(case$change)] <- case$change
    if (case$cumulative && is.null(case$change$x)) d$x <- rep(c(1, 2), c(4, 2))
    v <- suppressWarnings(table_of(d, case$method, case$cumulative))
    info <- paste(case$method, case$cumulative, names(case$change))
    if (case$method == "mle") {
      cells <- voskam:::likelihood_cells(v)
      expect_equal(cells$panel_count, case$panel_count, info = info)
      expect_equal(cells$cell_grid, case$cell_grid, info = info)
      expect_equal(cells$cell_panel, case$cell_panel, info = info)
    } else {
      cells <- voskam:::mean_cells(v)
      expect_equal(cells$cell_count, case$cell_count, info = info)
      expect_equal(cells$cell_grid, case$cell_grid, info = info)
    }
  }
})

test_that("a time that bounds only gaps stays off the grid", {
  d <- gap_visits
  d$count[4] <- NA  # (4, 6] is a gap, and 6 bounds nothing else
  v <- suppressWarnings(table_of(d))
  expect_equal(v$grid, c(1, 2, 3, 4))
  expect_true(is.na(v$pos[4]))
})
test_that("Panel() refuses what cannot be a time or a count", {
  cases <- list(
    list(time = c("1", "2"), count = 1:2, msg = "`time` must be a numeric vector"),
    list(time = 1:2, count = c("1", "2"), msg = "`count` must be a numeric vector"),
    list(time = matrix(1:4, 2), count = 1:4, msg = "`time` must be a numeric vector"),
    list(time = 1:3, count = 1:2, msg = "one per visit")
  )
  for (case in cases) {
    expect_error(Panel(case$time, case$count), case$msg, fixed = TRUE)
  }
  y <- Panel(c(1, 2, 4), c(0L, 3L, NA))
  expect_equal(unclass(y), cbind(time = c(1, 2, 4), count = c(0, 3, NA)), ignore_attr = "whole_counts")
  # Integer counts need no check for whole numbers later.
  expect_true(attr(y, "whole_counts"))
  expect_false(attr(Panel(1, 0.5), "whole_counts"))
  expect_true(attr(y[2:3, ], "whole_counts"))
  # Row selection, as subset and na.action make it, keeps the class.
  expect_s3_class(y[2:3, ], "Panel")
  expect_s3_class(na.omit(data.frame(y = I(y)))$y, "Panel")
  expect_equal(y[2, "count"], c(count = 3))
})

test_that("impossible visit data is refused before any fit", {
  base <- data.frame(id = c(1, 1, 2), time = c(1, 2, 1), count = c(1, 0, 2))
  cases <- list(
    list(change = list(time = c(0, 2, 1)), msg = "A visit at time 0 must have count 0"),
    list(change = list(time = c(-1, 2, 1)), msg = "not negative"),
    list(change = list(time = c(Inf, 2, 1)), msg = "finite"),
    list(change = list(count = c(-1, 0, 2)), msg = "non-negative"),
    list(change = list(count = c(Inf, 0, 2)), msg = "non-negative"),
    list(change = list(time = c(1, 1, 1)), msg = "Subject 1 has two visits at time 1 (2 rows (1, 2))"),
    list(change = list(count = c(0, 0, 0)), msg = "No events"),
    list(change = list(count = rep(NA_real_, 3)), msg = "no visits"),
    list(change = list(count = c(2^53, 0, 2)), msg = "must be below 2^53"),
    # The arguments swapped: a count of 0 read as a time, a time as its count.
    list(change = list(time = c(1, 0, 3), count = c(1, 2, 3)), msg = "the time comes first")
  )
  for (case in cases) {
    d <- base
    d[names(case$change)] <- case$change
    expect_error(voskam(Panel(time, count) ~ 1, data = d, id = id), case$msg, fixed = TRUE)
  }
})

test_that("a covariate that is not finite is an error naming it and its rows; NaN is missing", {
  d <- common_visits(n = 30)
  rownames(d) <- paste0("v", seq_len(nrow(d)))
  d$w <- abs(d$x) + 1
  cases <- list(
    list(change = list(x = replace(d$x, 5, Inf)), f = Panel(time, count) ~ x,
         msg = "Covariates must be finite (or NA where unknown), but `x` is infinite in 1 row (v5)."),
    list(change = list(x = replace(d$x, c(5, 9), -Inf)), f = Panel(time, count) ~ group + x,
         msg = "`x` is infinite in 2 rows (v5, v9)"),
    # Made by a term of the formula, and named as the term.
    list(change = list(w = replace(d$w, 7, 0)), f = Panel(time, count) ~ log(w),
         msg = "`log(w)` is infinite in 1 row (v7)"),
    # Every covariate that has one is named.
    list(change = list(x = replace(d$x, 3, Inf), w = replace(d$w, 4, -Inf)),
         f = Panel(time, count) ~ x + w, msg = "`x` is infinite in 1 row (v3); `w` is infinite in 1 row (v4)"),
    # Also in a row that an unknown count leaves out of the fit: it is an
    # error in the data, not a missing value.
    list(change = list(x = replace(d$x, 5, Inf), count = replace(d$count, 5, NA)),
         f = Panel(time, count) ~ x, msg = "`x` is infinite in 1 row (v5)"),
    # The times and counts were checked before; infinite ones still are.
    list(change = list(time = replace(d$time, 6, -Inf)), f = Panel(time, count) ~ x,
         msg = "Visit times must be finite and not negative (follow-up starts at time 0), but 1 row (v6) is not."),
    list(change = list(count = replace(d$count, 6, Inf)), f = Panel(time, count) ~ x,
         msg = "Event counts must be finite and non-negative, but 1 row (v6) is not.")
  )
  for (case in cases) {
    dd <- d
    dd[names(case$change)] <- case$change
    for (method in c("mle", "mean")) {
      expect_error(voskam(case$f, data = dd, id = id, method = method), case$msg, fixed = TRUE,
                   info = paste(method, case$msg))
    }
  }
  # NaN is NA in R: the visit is fitted as one with an unknown covariate,
  # time or count.
  for (column in c("x", "time", "count")) {
    nan <- d
    nan[[column]][6] <- NaN
    na <- d
    na[[column]][6] <- NA
    expect_warning(by_nan <- voskam(Panel(time, count) ~ x, data = nan, id = id),
                   "Missing values affect 1 visit of 1 subject", info = column)
    by_na <- suppressWarnings(voskam(Panel(time, count) ~ x, data = na, id = id))
    expect_equal(coef(by_nan), coef(by_na), info = column)
  }
})

test_that("a shift or a change of units never decides the fit: the estimate follows the covariate", {
  d <- common_visits(n = 60)
  # A shift of s leaves the coefficient as it is; a factor k divides it by
  # k. After a shift the values keep only the digits doubles hold beside
  # s: about 7 of the spread after 1e9, 4 after 1e12, hence the tolerances.
  cases <- list(
    list(shift = 1e9, factor = 1, tolerance = 1e-6),
    list(shift = 1e12, factor = 1, tolerance = 1e-3),
    list(shift = 0, factor = 1e200, tolerance = 1e-10),
    list(shift = 0, factor = 1e-200, tolerance = 1e-10),
    list(shift = -1e12, factor = 1e100, tolerance = 1e-3)
  )
  for (method in c("mle", "mean", "pseudo")) {
    plain <- voskam(Panel(time, count) ~ group + x, data = d, id = id, method = method)
    for (case in cases) {
      moved <- transform(d, x = (x + case$shift) * case$factor)
      info <- paste(method, case$shift, case$factor)
      expect_no_warning(fit <- voskam(Panel(time, count) ~ group + x, data = moved, id = id,
                                      method = method, variance = "none"))
      expect_equal(coef(fit)[["x"]] * case$factor, coef(plain)[["x"]],
                   tolerance = case$tolerance, info = info)
      expect_equal(coef(fit)[c("groupb", "groupc")], coef(plain)[c("groupb", "groupc")],
                   tolerance = case$tolerance, info = info)
      # The fit sees the same covariate, up to its units.
      unit_free <- function(v) v$z[3, ] / sqrt(v$z_var[3])
      expect_equal(unit_free(fit$visits), unit_free(plain$visits), tolerance = case$tolerance,
                   info = info)
    }
  }
})

test_that("a covariate whose variation doubles cannot hold is refused, or warned of, with the reason", {
  d <- common_visits(n = 30)
  cases <- list(
    # Exactly constant: the baseline absorbs it.
    list(x = rep(2, nrow(d)), error = "`x` is constant among the visits fitted: every one has x = 2."),
    # Its variation lost to rounding before the fit.
    list(x = d$x + 1e17, error = paste0(
      "`x` is constant in double precision among the visits fitted: every one has x = 1e+17, ",
      "and doubles there are 16 apart, so any smaller variation was lost before the fit.")),
    list(x = d$x + 1e15, error = paste0(
      "`x` is constant in double precision among the visits fitted: the values of x (about ",
      "1e+15) differ by no more than rounding, and doubles there are 0.12 apart")),
    # Values that differ in their last bit only.
    list(x = 0.3 + (d$x > 0) * 2^-54, error = "the values of x (about 0.3) differ by no more than rounding."),
    # Its coefficient would pass the largest double.
    list(x = d$x * 1e-310, error = "`x` is too small in absolute terms (standard deviation"),
    # Still there, but with few digits left.
    list(x = d$x + 1e13, warning = paste0(
      "`x` varies little for its size: its values are about 1e\\+13 with standard deviation ",
      "[0-9.]+, and doubles there are 0.002 apart, so its variation and its estimate keep ",
      "only about 2.[0-9] significant digits"))
  )
  for (case in cases) {
    dd <- d
    dd$x <- case$x
    if (!is.null(case$error)) {
      expect_error(voskam(Panel(time, count) ~ group + x, data = dd, id = id), case$error,
                   fixed = TRUE, info = case$error)
    } else {
      expect_warning(voskam(Panel(time, count) ~ group + x, data = dd, id = id), case$warning)
    }
  }
  # Several at once are all named; collinear covariates in extreme units too.
  dd <- transform(d, a = 1, b = 1e17, big = x * 1e200, twice = 2e200 * x)
  expect_error(voskam(Panel(time, count) ~ a + b + x, data = dd, id = id),
               "`a`, `b` are constant in double precision among the visits fitted: every one has a = 1; every one has b = 1e+17",
               fixed = TRUE)
  expect_error(voskam(Panel(time, count) ~ big + twice, data = dd, id = id),
               "The covariates are collinear: `twice` is a linear combination of the others.",
               fixed = TRUE)
})
