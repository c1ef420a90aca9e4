#' voskam: regression analysis of panel count data
#'
#' Subjects are examined at a few times, and at each visit only the number
#' of events since the previous visit is known. voskam fits the
#' proportional mean model, in which the expected number of events of a
#' subject by time t is \eqn{\Lambda(t) \exp(x^\top\beta)}{Lambda(t)
#' exp(x'beta)} with a baseline mean function \eqn{\Lambda}{Lambda} of no
#' assumed form.
#'
#' @section Where to start:
#' \itemize{
#'   \item `vignette("voskam", package = "voskam")` is a first analysis from
#'     start to end, of the progabide epilepsy trial ([epilepsy_panel]),
#'     with a last section on missing counts and on visit times that follow
#'     the events ([bladder_panel]).
#'   \item [voskam()] fits the model, from a formula `Panel(time, count) ~
#'     covariates` ([Panel()]) and the subject of each visit (`id`); its help
#'     page opens with which method and which variance to choose, and says
#'     how missing values are treated. [voskam_control()] holds the settings
#'     of the fit and says how a fit stops and when it is called converged.
#'   \item [summary()][voskam-methods], [confint()][voskam-methods],
#'     [anova()][anova.voskam] and [drop1()][drop1.voskam] give the
#'     estimates, intervals and tests; [predict()][predict.voskam],
#'     [baseline()] and [plot()][plot.voskam] the mean functions with their
#'     confidence bands; [fitted()][voskam-fitted] and
#'     [residuals()][voskam-fitted] the visits' expected counts and
#'     residuals; [tidy()][voskam-tidy] and [glance()][voskam-tidy] the
#'     tables of the generics package.
#' }
#'
#' @section Methods and references:
#' \itemize{
#'   \item `method = "mle"`: semiparametric maximum likelihood, the counts
#'     between visits taken as Poisson (Wellner & Zhang 2007). On one common
#'     schedule it is a Poisson regression with a baseline parameter per
#'     visit time, solved by Newton-Raphson; on other visit patterns it is
#'     maximised by Newton steps on the times where the baseline rises, as
#'     in the support reduction algorithm of Groeneboom, Jongbloed &
#'     Wellner (2008), or by EM on request.
#'   \item `method = "pseudo"`: maximum pseudo-likelihood, each running
#'     total taken as Poisson, with an isotonic baseline (Zhang 2002;
#'     Wellner & Zhang 2007).
#'   \item `method = "mean"`: an estimating equation for the running
#'     totals, the baseline at each visit time in closed form, solved by
#'     Newton-Raphson.
#'   \item `method = "frailty"`: for visits that depend on a subject's
#'     frailty, the baseline's shape from the likelihood of the counts given
#'     each subject's total, and the coefficients from the Poisson score
#'     equation of the totals over that shape (Huang, Wang & Zhang 2006);
#'     [visit_test()] compares it with the likelihood fit.
#'   \item Variances: the sandwich with the small-sample correction of
#'     Mancl & DeRouen (2001), the profile-likelihood sandwich (`"mle"`
#'     only) and the subject bootstrap.
#' }
#'
#' Groeneboom, P., Jongbloed, G. and Wellner, J. A. (2008). The support
#' reduction algorithm for computing non-parametric function estimates in
#' mixture models. *Scandinavian Journal of Statistics* 35, 385--399.
#'
#' Huang, C.-Y., Wang, M.-C. and Zhang, Y. (2006). Analysing panel count
#' data with informative observation times. *Biometrika* 93, 763--775.
#'
#' Mancl, L. A. and DeRouen, T. A. (2001). A covariance estimator for GEE
#' with improved small-sample properties. *Biometrics* 57, 126--134.
#'
#' Wellner, J. A. and Zhang, Y. (2007). Two likelihood-based semiparametric
#' estimation methods for panel count data with covariates. *Annals of
#' Statistics* 35, 2106--2142.
#'
#' Zhang, Y. (2002). A semiparametric pseudolikelihood estimation method for
#' panel count data. *Biometrika* 89, 39--48.
#'
#' @examples
#' fit <- voskam(Panel(time, count) ~ treatment + log(base) + log(age),
#'               data = epilepsy_panel, id = id)
#' summary(fit)
#' plot(fit, newdata = data.frame(treatment = c("placebo", "progabide"),
#'                                base = 22, age = 28))
#' @md
#' @keywords internal
#' @aliases voskam-package NULL
#' @useDynLib voskam, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats vcov logLik nobs predict fitted residuals model.matrix model.frame
#'   formula terms anova drop1
#' @importFrom graphics plot
"_PACKAGE"
