#' @keywords internal
#' @aliases voskam-package NULL
"_PACKAGE"
