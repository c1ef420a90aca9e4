# The README's main command (`make demo`) runs this once voskam is
# installed: the bladder tumour visits fitted by the three methods, and the
# mean functions of the three arms, with confidence bands, written to
# voskam-arms.png in the working directory.
library(voskam)

formula <- Panel(time, count) ~ treatment + number + size
cat("Bladder tumour recurrences:", nrow(bladder_panel), "visits of",
    length(unique(bladder_panel$id)), "patients,", sum(is.na(bladder_panel$count)),
    "of them with an unknown number of new tumours\n\n")

# Each fit warns about the visits with missing values; the summary keeps a
# line of it, so the demo shows it once.
fit <- suppressWarnings(voskam(formula, data = bladder_panel, id = id))
print(summary(fit))

others <- lapply(c(pseudo = "pseudo", mean = "mean"), function(m)
  suppressWarnings(voskam(formula, data = bladder_panel, id = id, method = m)))
cat("\nMaximum likelihood, pseudo-likelihood and estimating equation",
    "(estimates and sandwich standard errors):\n")
table <- do.call(cbind, lapply(c(list(mle = fit), others), function(f)
  cbind(coef(f), sqrt(diag(vcov(f))))))
colnames(table) <- paste0(rep(c("mle", "pseudo", "mean"), each = 2), c("", "_se"))
print(round(table, 4))
start <- switch(fit$start_method, pseudo = "pseudo-likelihood",
                mean = "estimating-equation", fit$start_method)
cat(sprintf("\nThe likelihood fit started from the %s fit (%d %s).\n", start,
            fit$iterations, if (fit$algorithm == "em") "EM iterations" else "Newton steps"))

path <- file.path(getwd(), "voskam-arms.png")
# Cairo draws without an X server; the default device is the fallback.
opened <- capabilities("cairo") &&
  !inherits(try(png(path, width = 800, height = 560, res = 110, type = "cairo"),
                silent = TRUE), "try-error")
if (!opened) png(path, width = 800, height = 560, res = 110)
arms <- data.frame(treatment = levels(bladder_panel$treatment), number = 1, size = 1)
plot(fit, newdata = arms, main = "Bladder tumours: expected new tumours by arm",
     xlab = "Months since randomisation", ylab = "Expected number of new tumours")
invisible(dev.off())
cat("\nMean functions of the three arms (one tumour of size 1 at entry) plotted to",
    normalizePath(path), "\n")
