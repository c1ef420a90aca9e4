# Rows at time 0, the start of follow-up, and times given as difftime.

# Each subject of `d` gets a row at time 0 with count 0, in among the
# others; its covariates are not those of the subject's visits (some
# unknown, one a level no visit has), since no interval ends there. A visit
# of unknown time is placed by the order of the rows, which `shuffle = FALSE`
# keeps.
with_start_rows <- function(d, shuffle = TRUE) {
  start <- d[!duplicated(d$id), ]
  start$time <- 0
  start$count <- 0
  start$x <- ifelse(seq_len(nrow(start)) %% 2 == 0, NA, start$x + 5)
  levels(start$group) <- levels(d$group) <- c(levels(d$group), "none")
  start$group[1:3] <- "none"
  rownames(start) <- paste0("s", seq_len(nrow(start)))
  out <- rbind(d, start)
  if (!shuffle) return(out[order(out$id, out$time %in% 0, decreasing = c(FALSE, TRUE),
                                 method = "radix"), ])
  set.seed(1)
  out[sample(nrow(out)), ]
}

test_that("rows at time 0 with count 0 change no fit, and per-row results give them 0", {
  d <- common_visits(n = 30)
  d$total <- ave(d$count, d$id, FUN = cumsum)
  d0 <- with_start_rows(d)
  d0$total[d0$time == 0] <- 0
  start <- d0$time == 0
  for (method in c("mle", "pseudo", "mean")) {
    for (cumulative in c(FALSE, TRUE)) {
      f <- if (cumulative) Panel(time, total) ~ group + x else Panel(time, count) ~ group + x
      info <- paste(method, cumulative)
      plain <- voskam(f, data = d, id = id, method = method, cumulative = cumulative)
      fit <- expect_silent(voskam(f, data = d0, id = id, method = method,
                                  cumulative = cumulative))
      for (part in c("coefficients", "var", "baseline", "lambda", "loglik", "n", "nobs",
                     "n_events", "xlevels", "converged")) {
        expect_identical(fit[[part]], plain[[part]], info = paste(info, part))
      }
      expect_null(fit$na.action)
      # Per row of the data: the visits as without the start rows, and 0 at
      # those, where nothing can have been counted or expected.
      for (type in c("response", "pearson", "deviance")) {
        r <- residuals(fit, type = type)
        expect_equal(unname(r[!start]), unname(residuals(plain, type = type)[rownames(d0)[!start]]),
                     info = paste(info, type))
        expect_identical(unname(r[start]), rep(0, sum(start)), info = paste(info, type))
      }
      expect_identical(names(fitted(fit)), rownames(d0))
      expect_equal(fitted(fit)[!start], fitted(plain)[rownames(d0)[!start]], info = info)
      expect_identical(unname(fitted(fit)[start]), rep(0, sum(start)))
      expect_identical(unname(predict(fit, type = "mean")[start]), rep(0, sum(start)))
      expect_equal(predict(fit, type = "mean")[!start],
                   predict(plain, type = "mean")[rownames(d0)[!start]], info = info)
    }
  }
  # The linear predictor of a start row is that of its own covariates
  # (unknown where they are; a level no visit has is unknown too).
  fit <- voskam(Panel(time, count) ~ group + x, data = d0, id = id)
  mm <- model.matrix(fit)
  expect_identical(rownames(mm), rownames(d0))
  lp <- predict(fit, reference = "zero")
  b <- coef(fit)
  own <- (d0$group == "b") * b[["groupb"]] + (d0$group == "c") * b[["groupc"]] + d0$x * b[["x"]]
  own[d0$group == "none"] <- NA
  expect_equal(unname(lp), own)
})

test_that("start rows sit beside missing values without being reported as them", {
  d <- common_visits(n = 30)
  d$count[c(6, 11)] <- NA
  d$time[17] <- NA
  d0 <- with_start_rows(d, shuffle = FALSE)
  said <- "Missing values affect 3 visits of 3 subjects"
  expect_warning(plain <- voskam(Panel(time, count) ~ x, data = d, id = id,
                                 na.action = na.exclude), said)
  expect_warning(fit <- voskam(Panel(time, count) ~ x, data = d0, id = id,
                               na.action = na.exclude), said)
  expect_identical(coef(fit), coef(plain))
  # Only the rows with a missing value are recorded, by name.
  expect_setequal(names(fit$na.action), c("6", "11", "17"))
  f <- fitted(fit)
  expect_length(f, nrow(d0))
  expect_true(all(is.na(f[c("6", "11", "17")])))
  expect_identical(unname(f[d0$time %in% 0]), rep(0, nrow(d0) - nrow(d)))
  expect_equal(f[rownames(d)], fitted(plain))
  # Unknown covariates at time 0 are no missing value, even for na.fail.
  known <- d0[!is.na(d0$count) & !is.na(d0$time), ]
  expect_true(anyNA(known$x))
  expect_silent(voskam(Panel(time, count) ~ x, data = known, id = id, na.action = na.fail))
  skip_if_not_installed("generics")
  # The data as given: NA where a value is missing, 0 at time 0.
  omitted <- suppressWarnings(voskam(Panel(time, count) ~ x, data = d0, id = id))
  a <- generics::augment(omitted, data = d0)
  expect_identical(a$.fitted[d0$time %in% 0], rep(0, 30))
  expect_true(all(is.na(a$.fitted[is.na(a$count) | is.na(a$time)])))
  expect_equal(a$.fitted[!is.na(d0$count) & !is.na(d0$time)], unname(fitted(omitted)))
})

test_that("a row at time 0 that cannot be a start of follow-up is refused, saying why", {
  base <- data.frame(id = c(1, 1, 1, 2, 2), time = c(0, 1, 2, 0, 1.5),
                     count = c(0, 1, 0, 0, 2), x = c(0, 0, 0, 1, 1))
  rownames(base) <- c("a0", "a1", "a2", "b0", "b1")
  cases <- list(
    list(change = list(count = c(0, 1, 0, 2, 2)),
         msg = paste0("A visit at time 0 must have count 0: follow-up starts at 0, so no events ",
                      "can have been counted before it, but row b0, of subject 2, has count 2. ",
                      "Counts from before follow-up can enter as a covariate instead. (The ",
                      "response is Panel(time, count): the time comes first.)")),
    list(change = list(count = c(3, 1, 0, 2, 2)),
         msg = "but 2 rows (a0, b0) do not: row a0, of subject 1, has count 3."),
    list(change = list(count = c(NA, 1, 0, 0, 2)),
         msg = paste0("row a0, of subject 1, has count NA. A row at time 0 only marks the start ",
                      "of follow-up: give it 0, or leave it out.")),
    list(change = list(count = c(2, 3, 3, 0, 2)), cumulative = TRUE,
         msg = "A visit at time 0 must have running total 0: follow-up starts at 0"),
    list(change = list(time = c(0, 0, 2, 0, 1.5), count = c(0, 0, 1, 0, 2)),
         msg = "Subject 1 has two visits at time 0 (2 rows (a0, a1)); each (id, time) pair must be unique."),
    list(change = list(time = c(0, 1, -2, 0, 1.5)),
         msg = "Visit times must be finite and not negative (follow-up starts at time 0), but 1 row (a2) is not."),
    list(change = list(time = c(0, 0, 0, 0, 0), id = 1:5, count = rep(0, 5)),
         msg = "There are no visits to fit: every row is at time 0, where follow-up starts."),
    # Placed by the order of the rows, the visit of unknown time would come
    # before follow-up started.
    list(change = list(time = c(NA, 0, 2, 0, 1.5), count = c(1, 0, 0, 0, 2)),
         msg = "Subject 1 has a visit of unknown time before its row at time 0 in the data")
  )
  for (case in cases) {
    d <- base
    d[names(case$change)] <- case$change
    for (method in c("mle", "mean")) {
      expect_error(voskam(Panel(time, count) ~ x, data = d, id = id, method = method,
                          cumulative = isTRUE(case$cumulative)),
                   case$msg, fixed = TRUE, info = paste(method, case$msg))
    }
  }
})

test_that("difftime times are taken in days, and the fit says so; dates are refused", {
  d <- irregular_visits(n = 60)
  days <- voskam(Panel(time * 7, count) ~ x1 + x2, data = d, id = id)
  weeks <- voskam(Panel(as.difftime(time, units = "weeks"), count) ~ x1 + x2, data = d, id = id)
  expect_equal(coef(weeks), coef(days))
  expect_equal(weeks$var, days$var)
  expect_equal(baseline(weeks), baseline(days))
  expect_identical(weeks$time_unit, "days")
  expect_null(days$time_unit)
  expect_output(print(weeks), "Times are in days.", fixed = TRUE)
  expect_output(print(summary(weeks)), "Times are in days.", fixed = TRUE)
  nd <- data.frame(x1 = 0:1, x2 = 0)
  at_14 <- predict(days, newdata = nd, type = "mean", time = 14)
  expect_equal(predict(weeks, newdata = nd, type = "mean", time = as.difftime(2, units = "weeks")),
               at_14)
  expect_equal(predict(weeks, newdata = nd, type = "mean", time = 14), at_14)
  expect_error(predict(days, newdata = nd, type = "mean", time = as.difftime(2, units = "weeks")),
               "`time` is a difftime, but the visit times of the fit were plain numbers",
               fixed = TRUE)

  # Dates minus the entry date: days since entry, the entry row at time 0.
  entry <- as.Date("2024-01-10") + d$id[!duplicated(d$id)]
  d$date <- entry[d$id] + round(d$time * 10)
  d$entry <- entry[d$id]
  start <- d[!duplicated(d$id), ]
  start$date <- start$entry
  start$count <- 0
  dated <- rbind(d, start)
  by_date <- voskam(Panel(date - entry, count) ~ x1 + x2, data = dated, id = id)
  by_number <- voskam(Panel(as.numeric(date - entry), count) ~ x1 + x2, data = d, id = id)
  expect_identical(coef(by_date), coef(by_number))
  expect_identical(by_date$time_unit, "days")

  msg <- "`time` is a calendar date, but the model's time is the time since the subject's follow-up started"
  expect_error(Panel(as.Date("2024-01-01") + 1:2, 1:2), msg, fixed = TRUE)
  expect_error(voskam(Panel(date, count) ~ x1, data = d, id = id), msg, fixed = TRUE)
  expect_error(Panel(as.POSIXct("2024-01-01", tz = "UTC") + 1:2, 1:2), msg, fixed = TRUE)

  # The unit stays through row selection, and shows when printed.
  y <- Panel(as.difftime(c(12, 36, 60), units = "hours"), c(0, 1, 2))
  expect_equal(unclass(y)[, "time"], c(0.5, 1.5, 2.5))
  expect_identical(attr(y[2:3, ], "time_unit"), "days")
  expect_output(print(y), "(times in days)", fixed = TRUE)
  expect_null(attr(Panel(1:2, 1:2), "time_unit"))
})
