# The README's main command (`make demo`) runs this once voskam is
# installed: the seizure counts of the progabide trial fitted by the three
# methods, the likelihood fit checked against the Poisson glm it equals on
# this schedule, and the mean functions of the two arms, with confidence
# bands, written to voskam-arms.png in the working directory.
library(voskam)

formula <- Panel(time, count) ~ treatment + log(base) + log(age)
patients <- epilepsy_panel[!duplicated(epilepsy_panel$id), ]
cat("Progabide epilepsy trial:", nrow(epilepsy_panel), "visits of",
    nrow(patients), "patients, seizures counted every two weeks\n\n")

fit <- voskam(formula, data = epilepsy_panel, id = id)
print(summary(fit))

others <- lapply(c(pseudo = "pseudo", mean = "mean"), function(m)
  voskam(formula, data = epilepsy_panel, id = id, method = m))
cat("\nMaximum likelihood, pseudo-likelihood and estimating equation\n",
    "(estimates and sandwich standard errors):\n", sep = "")
table <- do.call(cbind, lapply(c(list(mle = fit), others), function(f)
  cbind(coef(f), sqrt(diag(vcov(f))))))
colnames(table) <- paste0(rep(c("mle", "pseudo", "mean"), each = 2), c("", "_se"))
print(round(table, 4))

# On one visit schedule the likelihood is a Poisson regression with a
# factor of the visit time: the same estimates and log-likelihood.
g <- glm(count ~ factor(time) + treatment + log(base) + log(age),
         family = poisson, data = epilepsy_panel)
cat("\nThe likelihood fit against glm(count ~ factor(time) + ..., poisson):\n")
print(round(cbind(voskam = coef(fit), glm = coef(g)[names(coef(fit))]), 6))
cat(sprintf("log-likelihood: voskam %.4f, glm %.4f\n", logLik(fit), logLik(g)))

path <- file.path(getwd(), "voskam-arms.png")
# Cairo draws without an X server; the default device is the fallback.
opened <- capabilities("cairo") &&
  !inherits(try(png(path, width = 800, height = 560, res = 110, type = "cairo"),
                silent = TRUE), "try-error")
if (!opened) png(path, width = 800, height = 560, res = 110)
arms <- data.frame(treatment = c("placebo", "progabide"),
                   base = median(patients$base), age = median(patients$age))
plot(fit, newdata = arms, main = "Epilepsy trial: expected seizures by arm",
     xlab = "Weeks since randomisation", ylab = "Expected number of seizures")
invisible(dev.off())
cat(sprintf(paste("\nMean functions of the two arms (a patient of median baseline count, %g,",
                  "and age, %g)\nplotted to %s\n"),
            arms$base[1], arms$age[1], normalizePath(path)))
