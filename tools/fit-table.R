# The table of R-level fits that tools/routine-snapshot.R records with
# `fits` (sourced there, with `root` and `out` set): what a user sees of
# fits over a table of data sets and calls, so that a change of the R code
# that should change no result can be shown to change none.
# Recorded per fit: coefficients, every variance type, log-likelihood,
# nobs(), the printed fit and summary, baselines with bands at both
# references, predictions, fitted values and residuals, tidy(), glance(),
# augment(), confint(), anova() of nested fits and drop1(), and every
# message, warning and error on the way.
# It uses the data helpers of the tests.
suppressPackageStartupMessages(library(voskam))
for (h in c("helper-hard-data.R", "helper-visits.R")) {
  source(file.path(root, "tests", "testthat", h))
}

out <- list()
# The value of `expr`, its output and its conditions, under `name`; the
# value itself is returned (NULL after an error).
record <- function(name, expr) {
  conditions <- character()
  value <- NULL
  printed <- utils::capture.output(
    value <- tryCatch(withCallingHandlers(expr,
      warning = function(w) {
        conditions <<- c(conditions, paste("warning:", conditionMessage(w)))
        invokeRestart("muffleWarning")
      },
      message = function(m) {
        conditions <<- c(conditions, paste("message:", conditionMessage(m)))
        invokeRestart("muffleMessage")
      }),
      error = function(e) {
        conditions <<- c(conditions, paste("error:", conditionMessage(e)))
        NULL
      }))
  out[[name]] <<- list(value = if (!inherits(value, "voskam")) strip(value), printed = printed,
                       conditions = conditions)
  invisible(value)
}
# Environments (of formulas and terms, also as attributes) differ from
# session to session.
strip <- function(x) {
  if (is.environment(x) || is.function(x)) return("<environment>")
  if (!is.null(attr(x, ".Environment"))) attr(x, ".Environment") <- NULL
  kept <- c("names", "dim", "dimnames", "class", "row.names", "levels")
  for (a in setdiff(names(attributes(x)), kept)) attr(x, a) <- strip(attr(x, a))
  if (is.list(x)) x[] <- lapply(x, strip)
  x
}


common <- common_visits()
common$x1 <- as.numeric(common$group == "b")
common$x2 <- common$x
common$g <- factor(c("a", "b", "c")[1 + common$id %% 3])
with_na <- mixed_visits(120, 6, "grid")
with_na$count[c(3, 17, 40)] <- NA
with_na$x2[c(8, 55)] <- NA
designs <- list(common = common, grid = mixed_visits(150, 2, "grid"),
                continuous = mixed_visits(150, 1),
                time_varying = mixed_visits(120, 3, tv = TRUE),
                frailty = mixed_visits(150, 5, frailty = 1), with_na = with_na)
f <- Panel(time, count) ~ x1 + x2 + g
methods <- c("mle", "pseudo", "mean", "frailty")
new_x <- data.frame(x1 = c(0, 1), x2 = c(0.5, 0.2), g = c("a", "c"))
for (name in names(designs)) {
  d <- designs[[name]]
  for (method in methods) {
    key <- paste(name, method, sep = ":")
    fit <- record(key, voskam(f, data = d, id = id, method = method,
                              na.action = if (name == "with_na") stats::na.exclude))
    if (is.null(fit)) next
    at <- function(what, expr) record(paste(key, what, sep = ":"), expr)
    at("object", fit[setdiff(names(fit), c("call", "terms", "formula", "model", "visits",
                                           "control"))])
    at("coef", coef(fit))
    for (type in c("sandwich", "profile")) at(paste0("vcov_", type), vcov(fit, type = type))
    at("loglik", logLik(fit))
    at("nobs", nobs(fit))
    at("print", print(fit))
    at("summary", print(summary(fit)))
    at("confint", confint(fit))
    at("baseline", baseline(fit))
    at("baseline_zero", baseline(fit, level = 0.9, reference = "zero"))
    at("baseline_new", baseline(fit, newdata = new_x, level = 0.95))
    at("predict_lp", predict(fit))
    at("predict_risk", predict(fit, type = "risk", reference = "zero"))
    at("predict_mean", predict(fit, newdata = cbind(new_x, time = 5), type = "mean",
                               interval = "confidence"))
    at("fitted", fitted(fit))
    at("residuals", residuals(fit))
    at("tidy", generics::tidy(fit, conf.int = TRUE))
    at("glance", generics::glance(fit))
    at("augment", utils::head(generics::augment(fit), 20))
    small <- record(paste(key, "small", sep = ":"),
                    voskam(Panel(time, count) ~ x1, data = d, id = id, method = method,
                           na.action = if (name == "with_na") stats::na.exclude))
    if (!is.null(small)) at("anova", anova(small, fit))
    at("anova_terms", anova(fit))
    at("drop1", drop1(fit))
    if (method == "mle") at("drop1_lr", drop1(fit, test = "LR"))
    png(tempfile(fileext = ".png"))
    at("plot", plot(fit, newdata = new_x))
    grDevices::dev.off()
  }
  record(paste(name, "em", sep = ":"),
         voskam(f, data = d, id = id, control = voskam_control(algorithm = "em")))
}
set.seed(1)
record("bootstrap", {
  fit <- voskam(Panel(time, count) ~ x1 + x2, data = designs$continuous, id = id,
                variance = "bootstrap", control = voskam_control(bootstrap = 20, cores = 1))
  list(vcov = vcov(fit), ci = confint(fit, method = "bootstrap"),
       band = baseline(fit, level = 0.9))
})
record("bladder", print(summary(voskam(Panel(time, count) ~ treatment + number + size,
                                       data = bladder_panel, id = id))))
record("epilepsy", print(summary(voskam(Panel(time, count) ~ treatment + age,
                                        data = epilepsy_panel, id = id))))
hard <- list(stall = hard_stall(), infinite = hard_infinite(), internal = hard_internal_error(),
             unidentified = hard_unidentified(), quiet = hard_quiet(),
             cut_short = hard_cut_short(), support_stop = hard_support_stop(),
             runaway = hard_runaway_baseline())
for (name in names(hard)) {
  d <- hard[[name]]
  covs <- intersect(c("x1", "x2"), names(d))
  g <- stats::reformulate(if (length(covs)) covs else "1", response = quote(Panel(time, count)))
  for (method in methods) {
    record(paste("hard", name, method, sep = ":"),
           summary(voskam(g, data = d, id = id, method = method)))
  }
}
# Fits cut short.
for (method in methods) {
  record(paste("short", method, sep = ":"),
         summary(voskam(f, data = designs$grid, id = id, method = method,
                        control = voskam_control(max_iter = 1))))
}
# Calls that stop, and data that warn.
d <- designs$grid
errors <- list(
  no_id = quote(voskam(f, data = d)),
  weights = quote(voskam(f, data = d, id = id, weights = x1)),
  profile_mean = quote(voskam(f, data = d, id = id, method = "mean", variance = "profile")),
  strata = quote(voskam(Panel(time, count) ~ strata(g), data = d, id = id)),
  bad_control = quote(voskam(f, data = d, id = id, control = list(tol = -1))),
  offset = quote(voskam(Panel(time, count) ~ x1 + offset(x2), data = d, id = id)),
  negative = quote(voskam(f, data = transform(d, count = -count), id = id)),
  subset_gap = quote(voskam(f, data = d, id = id, subset = time != 3)),
  cumulative = quote(voskam(f, data = d, id = id, cumulative = TRUE)),
  start = quote(voskam(f, data = d, id = id, start = list(beta = c(x1 = 40, x2 = 0, gb = 0,
                                                                       gc = 0)))))
for (name in names(errors)) record(paste("call", name, sep = ":"), eval(errors[[name]]))
saveRDS(out, file)
cat(length(out), "records written to", file, "\n")
