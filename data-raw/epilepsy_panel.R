# Builds data/epilepsy_panel.rda from MASS::epil (Thall & Vail 1990). Run
# from the package root: Rscript data-raw/epilepsy_panel.R
#
# Each patient was seen every two weeks after randomisation, four times:
# `period` 1-4 of epil, so the visit of period k is at week 2k, and `y`
# counts the seizures of the two weeks before it. The schedule was fixed by
# the protocol, not by the seizures, as the model assumes. MASS is licensed
# GPL-2 | GPL-3, as this package is.
e <- MASS::epil
stopifnot(all(table(e$subject) == 4L), all(e$period %in% 1:4))
epilepsy_panel <- data.frame(
  id = as.integer(e$subject),
  treatment = factor(e$trt, levels = c("placebo", "progabide")),
  base = as.integer(e$base),
  age = as.integer(e$age),
  time = 2 * as.numeric(e$period),
  count = as.integer(e$y)
)
epilepsy_panel <- epilepsy_panel[order(epilepsy_panel$id, epilepsy_panel$time), ]
rownames(epilepsy_panel) <- NULL
stopifnot(!anyNA(epilepsy_panel))
save(epilepsy_panel, file = "data/epilepsy_panel.rda", compress = "bzip2", version = 2)
