# The README's main command (`make demo`) runs this once voskam is
# installed: the bladder tumour visits fitted both ways, and the baseline
# plot written to voskam-baseline.png in the working directory.
library(voskam)

formula <- Panel(time, count) ~ treatment + number + size
cat("Bladder tumour recurrences:", nrow(bladder_panel), "visits of",
    length(unique(bladder_panel$id)), "patients,", sum(is.na(bladder_panel$count)),
    "of them with an unknown number of new tumours\n\n")

# Each fit warns about the visits with missing values; the summary says the
# same, so the demo shows it once.
fit <- suppressWarnings(voskam(formula, data = bladder_panel, id = id))
print(summary(fit))

fit_mean <- suppressWarnings(voskam(formula, data = bladder_panel, id = id, method = "mean"))
cat("\nMaximum likelihood against the estimating equation:\n")
print(round(cbind(mle = coef(fit), mle_se = sqrt(diag(vcov(fit))),
                  mean = coef(fit_mean), mean_se = sqrt(diag(vcov(fit_mean)))), 4))
cat(sprintf("\nEM started from the %s fit: %d iterations, %d passes.\n",
            if (fit$start_method == "mean") "estimating-equation" else fit$start_method,
            fit$iterations, fit$passes))

path <- file.path(getwd(), "voskam-baseline.png")
# Cairo draws without an X server; the default device is the fallback.
opened <- capabilities("cairo") &&
  !inherits(try(png(path, width = 800, height = 560, res = 110, type = "cairo"),
                silent = TRUE), "try-error")
if (!opened) png(path, width = 800, height = 560, res = 110)
plot(fit, main = "Bladder tumours: baseline mean function",
     xlab = "Months since randomisation")
invisible(dev.off())
cat("\nBaseline plot written to", normalizePath(path), "\n")
