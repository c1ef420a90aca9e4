test_that("bladder_panel is bladder1 as panel counts", {
  skip_if_not_installed("survival")
  # Rebuilt here rather than by the data-raw script, so a fault in the script
  # shows. Rows ending at 0 are not visits; a recurrence counts its tumours,
  # any other row none.
  b <- survival::bladder1
  b <- b[b$stop > 0, ]
  b <- b[order(b$id, b$stop), ]
  rtumor <- as.character(b$rtumor)
  unknown <- rtumor == "."
  expected <- ifelse(b$status == 1, suppressWarnings(as.integer(rtumor)), 0L)

  # A recurrence whose number of tumours was not recorded stays as a visit
  # with count NA: dropping it would credit the next visit with too few.
  na_rows <- b$status == 1 & unknown
  expect_equal(b$id[na_rows], c(47, 65, 103))
  expect_equal(which(is.na(bladder_panel$count)), which(na_rows))

  expect_named(bladder_panel, c("id", "treatment", "number", "size", "time", "count"))
  expect_type(bladder_panel$count, "integer")
  expect_equal(bladder_panel$id, b$id)
  expect_equal(bladder_panel$time, b$stop)
  expect_equal(bladder_panel$count, expected)
  expect_equal(as.character(bladder_panel$treatment), as.character(b$treatment))
  expect_equal(bladder_panel[c("number", "size")], b[c("number", "size")],
               ignore_attr = TRUE)

  # One count per visit, each after entry.
  expect_false(anyDuplicated(bladder_panel[c("id", "time")]) > 0)
  expect_true(all(bladder_panel$time > 0))
})
