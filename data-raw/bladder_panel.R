# Builds data/bladder_panel.rda from survival::bladder1. Run from the
# package root: Rscript data-raw/bladder_panel.R
#
# Each row of bladder1 ends at a visit (`stop`). A visit that found a
# recurrence (status 1) counts the new tumours (`rtumor`); any other visit
# counts none. Rows that end at time 0 are not visits and are left out.
# Three recurrences have no recorded number of tumours ("." in rtumor):
# those visits stay, with count NA, because dropping them would merge two
# intervals and credit the next visit with too few tumours.
b <- survival::bladder1
b <- b[b$stop > 0, ]
rtumor <- as.character(b$rtumor)
rtumor[rtumor == "."] <- NA
count <- ifelse(b$status == 1, as.integer(rtumor), 0L)
# Only "." means unknown: any other NA would be a value that failed to parse.
stopifnot(identical(is.na(count), b$status == 1 & is.na(rtumor)))
bladder_panel <- data.frame(
  id = as.integer(b$id),
  treatment = droplevels(b$treatment),
  number = as.integer(b$number),
  size = as.integer(b$size),
  time = as.numeric(b$stop),
  count = as.integer(count)
)
bladder_panel <- bladder_panel[order(bladder_panel$id, bladder_panel$time), ]
rownames(bladder_panel) <- NULL
save(bladder_panel, file = "data/bladder_panel.rda", compress = "bzip2", version = 2)
