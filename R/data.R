#' Bladder tumour recurrences as panel counts
#'
#' Visits of 116 patients with superficial bladder tumours from a trial of
#' the Veterans Administration Co-operative Urological Research Group, in
#' which patients were randomised to placebo, pyridoxine or thiotepa and
#' examined every few months for new tumours. At each visit the number of
#' new tumours since the previous one is known (except at 3 visits, see
#' Details): panel count data.
#'
#' Built from `bladder1` of the survival package: each of its rows ends at a
#' visit (`stop`). A visit that found a recurrence (`status` 1) counts the
#' new tumours found (`rtumor`); any other row (the end of follow-up or
#' death) counts none. Rows that end at time 0 are not visits and are left
#' out, which drops patients 1 and 49, whose only row ends there. The script
#' is `data-raw/bladder_panel.R` in the package sources.
#'
#' At 3 visits (of patients 47, 65 and 103) a recurrence was found but the
#' number of its tumours was not recorded; their `count` is NA. [voskam()]
#' leaves the interval ending at such a visit out of the likelihood, as a gap
#' in follow-up, and the next interval still starts at that visit, so no
#' other visit's count changes meaning; it warns and records these visits in
#' `fit$na.action`. With `method = "mean"` or `"pseudo"`, which work on
#' running totals, the totals after such a visit are unknown, so the later
#' visits of that patient are left out of the fit.
#'
#' `bladder1` holds only the visits at which a recurrence was found and the
#' end of follow-up: visits that found nothing are not in it, so every visit
#' here but a patient's last found a recurrence. The visit times therefore
#' depend on the events, while the model assumes that they do not (visit
#' times independent of the event process given the covariates). An analysis
#' of these data illustrates the method; it is not a sound estimate of the
#' treatment effect.
#'
#' @md
#' @format A data frame with 292 rows, one per visit, and 6 columns:
#' \describe{
#'   \item{id}{Patient number, as in `bladder1`.}
#'   \item{treatment}{Factor: `placebo`, `pyridoxine` or `thiotepa`.}
#'   \item{number}{Number of tumours at entry (8 means 8 or more).}
#'   \item{size}{Size in centimetres of the largest tumour at entry.}
#'   \item{time}{Visit time, in months since randomisation.}
#'   \item{count}{Number of new tumours found at the visit, that is, since
#'     the previous visit; NA at the 3 visits where it was not recorded.}
#' }
#' @source `bladder1` in the survival package; Byar, D. P. (1980). The
#'   Veterans Administration study of chemoprophylaxis for recurrent stage I
#'   bladder tumors: comparisons of placebo, pyridoxine, and topical
#'   thiotepa. In *Bladder Tumors and Other Topics in Urological Oncology*,
#'   363--370. Plenum, New York.
#' @examples
#' head(bladder_panel)
#' # The fit warns about the 3 visits whose count is unknown, as it should:
#' # that warning is expected here. fit$na.action lists the rows.
#' fit <- voskam(Panel(time, count) ~ treatment + number + size,
#'               data = bladder_panel, id = id)
#' summary(fit)
#' fit$na.action
#' @docType data
#' @keywords datasets
#' @name bladder_panel
NULL

#' Epileptic seizures as panel counts
#'
#' Visits of 59 patients with partial epilepsy in a randomised trial of the
#' anti-epileptic drug progabide against placebo (Thall & Vail 1990). After
#' randomisation each patient was seen every two weeks, four times, and at
#' each visit the number of seizures since the previous one was recorded:
#' panel count data on a schedule fixed by the protocol, so that the visit
#' times do not depend on the seizures, as the model assumes.
#'
#' Built from `epil` of the MASS package: the visit of its `period` k is
#' at week 2k, and its `y` is the visit's count. The script is
#' `data-raw/epilepsy_panel.R` in the package sources.
#'
#' Since every patient shares one schedule, the likelihood fit of
#' [voskam()] is the Poisson regression of the counts on the covariates
#' and a factor of the visit time: `glm(count ~ factor(time) + ...,
#' family = poisson)` gives the same coefficients and log-likelihood, a
#' first check for a reader. The counts are overdispersed, which the
#' sandwich variance of [voskam()] allows for and the Poisson model's does
#' not.
#'
#' @md
#' @format A data frame with 236 rows, one per visit, and 6 columns:
#' \describe{
#'   \item{id}{Patient number, as `subject` in `epil`.}
#'   \item{treatment}{Factor: `placebo` or `progabide`.}
#'   \item{base}{Number of seizures in the 8 weeks before randomisation.}
#'   \item{age}{Age in years at entry.}
#'   \item{time}{Visit time, in weeks since randomisation (2, 4, 6, 8).}
#'   \item{count}{Number of seizures since the previous visit (in the two
#'     weeks before the visit).}
#' }
#' @source `epil` in the MASS package; Thall, P. F. and Vail, S. C. (1990).
#'   Some covariance models for longitudinal count data with
#'   overdispersion. *Biometrics* **46**, 657--671.
#' @examples
#' head(epilepsy_panel)
#' fit <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'               data = epilepsy_panel, id = id)
#' summary(fit)
#' # The same coefficients as the Poisson regression with a factor of time:
#' g <- glm(count ~ factor(time) + treatment + log(base) + log(age),
#'          family = poisson, data = epilepsy_panel)
#' cbind(voskam = coef(fit), glm = coef(g)[names(coef(fit))])
#' @docType data
#' @keywords datasets
#' @name epilepsy_panel
NULL
