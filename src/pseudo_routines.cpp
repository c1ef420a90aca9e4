// Routines of the pseudo-likelihood reachable from R: the profile at given
// coefficients, and the isotonic regression it rests on. Each checks what
// R's arguments must satisfy beyond their conversion, runs the core
// (pseudo_likelihood.cpp) and builds the named result list.
#include "routines.h"

#include <cmath>

using voskam::index_vec;

namespace {

// Zero-based block indices as R's one-based integers.
Rcpp::IntegerVector one_based(const index_vec& block) {
  Rcpp::IntegerVector out(block.n_elem);
  for (arma::uword i = 0; i < block.n_elem; ++i) out[i] = static_cast<int>(block(i)) + 1;
  return out;
}

}  // namespace

Rcpp::List isotonic_blocks_cpp(const arma::vec& total, const arma::vec& weight) {
  if (total.n_elem != weight.n_elem) Rcpp::stop(routine_messages::isotonic_lengths);
  for (arma::uword i = 0; i < weight.n_elem; ++i) {
    if (!(weight(i) > 0 && weight(i) <= DBL_MAX) || !(std::fabs(total(i)) <= DBL_MAX)) {
      Rcpp::stop(routine_messages::isotonic_values);
    }
  }
  const voskam::IsotonicBlocks iso = voskam::isotonic_blocks(total, weight);
  return Rcpp::List::create(Rcpp::Named("block") = one_based(iso.block),
                            Rcpp::Named("total") = Rcpp::NumericVector(iso.total.begin(), iso.total.end()),
                            Rcpp::Named("weight") = Rcpp::NumericVector(iso.weight.begin(), iso.weight.end()));
}

Rcpp::List pseudo_profile_cpp(const arma::mat& X, const index_vec& cell_grid,
                              const arma::vec& cell_count, unsigned int n_grid,
                              const arma::vec& beta) {
  voskam::require_coefficients(beta, X, "beta");
  if (cell_grid.n_elem != X.n_cols || cell_count.n_elem != X.n_cols) {
    Rcpp::stop(routine_messages::pseudo_lengths);
  }
  const index_vec no_subject;
  const voskam::CountData data{X, no_subject, cell_grid, cell_count, 0, n_grid};
  const voskam::PseudoProfile at = voskam::pseudo_profile(data, beta);
  const char* status = "ok";
  switch (at.status) {
    case voskam::PseudoProfile::Status::overflow:
      status = "overflow";
      break;
    case voskam::PseudoProfile::Status::no_risk:
      status = "no_risk";
      break;
    case voskam::PseudoProfile::Status::ok:
      break;
  }
  const bool ok = at.status == voskam::PseudoProfile::Status::ok;
  return Rcpp::List::create(
      Rcpp::Named("status") = status,
      Rcpp::Named("loglik") = ok ? at.loglik : R_NegInf,
      Rcpp::Named("block") = one_based(at.block),
      Rcpp::Named("level") = Rcpp::NumericVector(at.level.begin(), at.level.end()),
      Rcpp::Named("total") = Rcpp::NumericVector(at.total.begin(), at.total.end()),
      Rcpp::Named("eta_range") = Rcpp::NumericVector::create(at.eta_min, at.eta_max));
}
