# Two subjects given out of order: B seen at 1 and 5, A at 2 and 5. The grid
# is (0,1], (1,2], (2,5]; B's second panel (1,5] and A's first (0,2] each
# cover two grid intervals. Checked by hand.
hand_visits <- data.frame(id = c("B", "A", "B", "A"), time = c(5, 2, 1, 5),
                          count = c(2, 1, 0, 3), x = c(20, 1, 10, 2))

test_that("visits expand into cells of the common grid, zero-based", {
  p <- voskam:::expand_panel(hand_visits$id, hand_visits$time, hand_visits$count,
                             as.matrix(hand_visits["x"]))
  expect_equal(p$grid, c(1, 2, 5))
  expect_equal(p$n_grid, 3)
  expect_equal(p$n_subjects, 2)
  expect_equal(p$panel_count, c(0, 2, 1, 3))
  expect_equal(p$panel_subject, c(0, 0, 1, 1))
  expect_equal(p$cell_panel, c(0, 1, 1, 2, 2, 3))
  expect_equal(p$cell_grid, c(0, 1, 2, 0, 1, 2))
  expect_equal(p$cell_subject, c(0, 0, 0, 1, 1, 1))
  # A cell carries the covariates of the visit that closes its panel.
  expect_equal(p$X, matrix(c(10, 20, 20, 1, 1, 2), nrow = 1, dimnames = list("x", NULL)))
})

test_that("the estimating equation sees running totals at each visit", {
  p <- voskam:::expand_panel(hand_visits$id, hand_visits$time, hand_visits$count,
                             as.matrix(hand_visits["x"]))
  cells <- voskam:::cumulative_cells(p)
  expect_equal(cells$cell_count, c(0, 2, 1, 4))
  expect_equal(cells$cell_grid, c(0, 2, 1, 2))
  expect_equal(cells$cell_subject, c(0, 0, 1, 1))
  expect_equal(as.vector(cells$X), c(10, 20, 1, 2))
})

test_that("a model without covariates expands to a zero-row X", {
  p <- voskam:::expand_panel(hand_visits$id, hand_visits$time, hand_visits$count,
                             matrix(numeric(0), 4, 0))
  expect_equal(dim(p$X), c(0L, 6L))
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
  expect_equal(unclass(y), cbind(time = c(1, 2, 4), count = c(0, 3, NA)))
  # Row selection, as subset and na.action make it, keeps the class.
  expect_s3_class(y[2:3, ], "Panel")
  expect_s3_class(na.omit(data.frame(y = I(y)))$y, "Panel")
  expect_equal(y[2, "count"], c(count = 3))
})

test_that("impossible visit data is refused before any fit", {
  base <- data.frame(id = c(1, 1, 2), time = c(1, 2, 1), count = c(1, 0, 2))
  cases <- list(
    list(change = list(time = c(0, 2, 1)), msg = "greater than 0"),
    list(change = list(time = c(-1, 2, 1)), msg = "greater than 0"),
    list(change = list(time = c(Inf, 2, 1)), msg = "finite"),
    list(change = list(count = c(-1, 0, 2)), msg = "non-negative"),
    list(change = list(count = c(Inf, 0, 2)), msg = "non-negative"),
    list(change = list(time = c(1, 1, 1)), msg = "two visits at the same time"),
    list(change = list(count = c(0, 0, 0)), msg = "No events"),
    list(change = list(count = rep(NA_real_, 3)), msg = "no visits")
  )
  for (case in cases) {
    d <- base
    d[names(case$change)] <- case$change
    expect_error(voskam(Panel(time, count) ~ 1, data = d, id = id), case$msg, fixed = TRUE)
  }
})
