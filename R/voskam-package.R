#' @keywords internal
#' @aliases voskam-package NULL
#' @useDynLib voskam, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats vcov logLik nobs predict fitted residuals model.matrix model.frame
#'   formula terms anova
#' @importFrom graphics plot
"_PACKAGE"
