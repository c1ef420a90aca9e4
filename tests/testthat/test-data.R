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

test_that("epilepsy_panel is epil as panel counts, and its fit is the Poisson glm's", {
  skip_if_not_installed("MASS")
  e <- MASS::epil
  e <- e[order(e$subject, e$period), ]
  expect_named(epilepsy_panel, c("id", "treatment", "base", "age", "time", "count"))
  expect_equal(epilepsy_panel$id, e$subject)
  expect_equal(epilepsy_panel$time, 2 * e$period)
  expect_equal(epilepsy_panel$count, e$y)
  expect_equal(as.character(epilepsy_panel$treatment), as.character(e$trt))
  expect_equal(epilepsy_panel[c("base", "age")], e[c("base", "age")], ignore_attr = TRUE)

  # One schedule for all: the likelihood is the Poisson regression's with
  # a factor of the visit time, as the help page says.
  fit <- expect_silent(voskam(Panel(time, count) ~ treatment + log(base) + log(age),
                              data = epilepsy_panel, id = id))
  g <- glm(count ~ factor(time) + treatment + log(base) + log(age), family = poisson,
           data = epilepsy_panel)
  expect_equal(coef(fit), coef(g)[names(coef(fit))], tolerance = 1e-8)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(g)), tolerance = 1e-10)
})
