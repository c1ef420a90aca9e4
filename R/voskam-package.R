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
#'   \item [voskam()] fits the model, from a formula `Panel(time, count) ~
#'     covariates` and the subject of each visit (`id`); its help page says
#'     which method and which variance to choose. [voskam_control()] holds
#'     the settings of the fit.
#'   \item [summary()][voskam-methods], [confint()][voskam-methods],
#'     [anova()][anova.voskam] and [drop1()][drop1.voskam] give the
#'     estimates, intervals and tests; [predict()][predict.voskam],
#'     [baseline()] and [plot()][plot.voskam] the mean functions with their
#'     confidence bands; [fitted()][voskam-fitted] and
#'     [residuals()][voskam-fitted] the visits' expected counts.
#'   \item `vignette("voskam")` is a first analysis from start to end.
#' }
#'
#' @section Methods and references:
#' The likelihood fit follows Wellner & Zhang (2007, Ann. Statist.), its
#' maximisation the support reduction algorithm of Groeneboom, Jongbloed &
#' Wellner (2008, Scand. J. Statist.); the pseudo-likelihood fit Zhang (2002,
#' Biometrika) and Wellner & Zhang (2007); the estimating equation takes the
#' running totals' baseline at each visit time in closed form (see
#' [voskam()]). The sandwich variance has the small-sample correction of
#' Mancl & DeRouen (2001, Biometrics).
#'
#' @md
#' @keywords internal
#' @aliases voskam-package NULL
#' @useDynLib voskam, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats vcov logLik nobs predict fitted residuals model.matrix model.frame
#'   formula terms anova drop1
#' @importFrom graphics plot
"_PACKAGE"
