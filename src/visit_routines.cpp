// Routines on the visit table, reachable from R: the summary of the
// covariates that the checks before a fit read.
#include "routines.h"

using voskam::index_vec;

Rcpp::List covariate_summary_cpp(const arma::mat& X, const index_vec& rows,
                                 const arma::vec& value, const index_vec& subject) {
  bool ok = value.n_elem == X.n_cols && subject.n_elem == X.n_cols;
  for (arma::uword i = 0; ok && i < rows.n_elem; ++i) ok = rows(i) < X.n_cols;
  if (!ok) Rcpp::stop(routine_messages::covariate_shapes);
  const voskam::CovariateSummary s = voskam::covariate_summary(X, rows, value, subject);
  auto logical = [](const arma::uvec& v) {
    Rcpp::LogicalVector out(v.n_elem);
    for (arma::uword k = 0; k < v.n_elem; ++k) out[k] = v(k) != 0;
    return out;
  };
  return Rcpp::List::create(Rcpp::Named("binary") = logical(s.binary),
                            Rcpp::Named("on") = Rcpp::NumericVector(s.on.begin(), s.on.end()),
                            Rcpp::Named("off") = Rcpp::NumericVector(s.off.begin(), s.off.end()),
                            Rcpp::Named("varying") = logical(s.varying));
}
