# Builds data/bladder_panel.rda from survival::bladder1. Run from the
# package root: Rscript data-raw/bladder_panel.R
#
# Each row of bladder1 ends at a visit (`stop`). A visit that found a
# recurrence (status 1) counts the new tumours (`rtumor`); any other visit
# counts none. Rows that end at time 0 are not visits, and recurrences of
# unknown size ("." in rtumor) cannot be counted, so both are left out.
b <- survival::bladder1
b <- b[b$stop > 0, ]
count <- ifelse(b$status == 1, suppressWarnings(as.numeric(as.character(b$rtumor))), 0)
keep <- !is.na(count)
bladder_panel <- data.frame(
  id = as.integer(b$id[keep]),
  treatment = droplevels(b$treatment[keep]),
  number = as.integer(b$number[keep]),
  size = as.integer(b$size[keep]),
  time = as.numeric(b$stop[keep]),
  count = as.integer(count[keep])
)
bladder_panel <- bladder_panel[order(bladder_panel$id, bladder_panel$time), ]
rownames(bladder_panel) <- NULL
save(bladder_panel, file = "data/bladder_panel.rda", compress = "bzip2", version = 2)
