# Maximum pseudo-likelihood (method = "pseudo"). To be written.

# The fit on the internal (standardised) scale, from the visit table of the
# running totals. Gives what fit_mean() gives.
fit_pseudo <- function(visits, start, control) {
  stop("method = \"pseudo\" is not available yet.", call. = FALSE)
}

# The matrices of the sandwich at a solution: list(Omega, S).
pseudo_matrices <- function(visits, beta, lambda) {
  stop("method = \"pseudo\" is not available yet.", call. = FALSE)
}
