#' Bladder tumour recurrences as panel counts
#'
#' Visits of 116 patients with superficial bladder tumours from a trial of
#' the Veterans Administration Co-operative Urological Research Group, in
#' which patients were randomised to placebo, pyridoxine or thiotepa and
#' examined every few months for new tumours. At each visit the number of
#' new tumours since the previous one is known: panel count data.
#'
#' Built from `bladder1` of the survival package: each of its rows ends at a
#' visit (`stop`). A visit that found a recurrence (`status` 1) counts the
#' new tumours found (`rtumor`); any other row (the end of follow-up or
#' death) counts none. Rows that end at time 0
#' are not visits, and three recurrences of unknown size cannot be counted;
#' both are left out, which drops two patients. The script is
#' `data-raw/bladder_panel.R` in the package sources.
#'
#' @md
#' @format A data frame with 289 rows, one per visit, and 6 columns:
#' \describe{
#'   \item{id}{Patient number, as in `bladder1`.}
#'   \item{treatment}{Factor: `placebo`, `pyridoxine` or `thiotepa`.}
#'   \item{number}{Number of tumours at entry (8 means 8 or more).}
#'   \item{size}{Size in centimetres of the largest tumour at entry.}
#'   \item{time}{Visit time, in months since randomisation.}
#'   \item{count}{Number of new tumours found at the visit, that is, since
#'     the previous visit.}
#' }
#' @source `bladder1` in the survival package; Byar, D. P. (1980). The
#'   Veterans Administration study of chemoprophylaxis for recurrent stage I
#'   bladder tumors: comparisons of placebo, pyridoxine, and topical
#'   thiotepa. In *Bladder Tumors and Other Topics in Urological Oncology*,
#'   363--370. Plenum, New York.
#' @examples
#' head(bladder_panel)
#' fit <- voskam(Panel(time, count) ~ treatment + number + size,
#'               data = bladder_panel, id = id)
#' summary(fit)
#' @docType data
#' @keywords datasets
#' @name bladder_panel
NULL
