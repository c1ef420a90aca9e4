// The one Armadillo configuration of the package and of the C++ tests.
// Every source includes this first, so no two translation units can see
// Armadillo set up differently.
#ifndef VOSKAM_ARMA_CONFIG_H
#define VOSKAM_ARMA_CONFIG_H

// Armadillo must never write to the console: errors travel as exceptions.
#define ARMA_WARN_LEVEL 0
#define ARMA_DONT_PRINT_EXCEPTIONS

#ifdef VOSKAM_STANDALONE
// C++ test build without R: the settings RcppArmadillo applies, by hand.
#define ARMA_32BIT_WORD 1
#define ARMA_USE_LAPACK
#define ARMA_USE_BLAS
#define ARMA_USE_OPENMP 1
#define ARMA_DONT_PRINT_OPENMP_WARNING 1
#define ARMA_DONT_USE_WRAPPER
#include <armadillo>
#else
#include <RcppArmadillo.h>
#endif

// Index vectors are arma::Col<unsigned int>; the core relies on uword being
// exactly that type.
static_assert(sizeof(arma::uword) == 4, "Armadillo must use 32-bit words");

#endif
