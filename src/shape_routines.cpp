// The routine of the estimator for visits that depend on the patient,
// reachable from R: the shape of the baseline, the rate of each subject's
// total over it, and their stacked sandwich (shape.cpp).
#include "routines.h"

#include <algorithm>

using voskam::index_vec;

namespace {

const char* status_name(voskam::ShapeFit::Status s) {
  switch (s) {
    case voskam::ShapeFit::Status::converged: return "converged";
    case voskam::ShapeFit::Status::stalled: return "stalled";
    case voskam::ShapeFit::Status::max_iter: return "max_iter";
    case voskam::ShapeFit::Status::singular: return "singular";
    case voskam::ShapeFit::Status::not_finite: return "not_finite";
    default: return "running";
  }
}

const char* rate_status_name(voskam::RateFit::Status s) {
  switch (s) {
    case voskam::RateFit::Status::converged: return "converged";
    case voskam::RateFit::Status::max_iter: return "max_iter";
    case voskam::RateFit::Status::singular: return "singular";
    case voskam::RateFit::Status::no_events: return "no_events";
    default: return "running";
  }
}

}  // namespace

Rcpp::List shape_fit_cpp(const arma::vec& left, const arma::vec& right, const arma::vec& count,
                         const index_vec& subject, unsigned int n_subjects,
                         const arma::vec& knots, const arma::mat& Z, arma::vec eta_start,
                         unsigned int max_iter, double tol) {
  const arma::uword J = left.n_elem;
  bool ok = right.n_elem == J && count.n_elem == J && subject.n_elem == J &&
            Z.n_cols == n_subjects && knots.n_elem >= 2 && eta_start.n_elem == knots.n_elem - 1 &&
            knots(0) == 0;
  for (arma::uword k = 1; ok && k < knots.n_elem; ++k) ok = knots(k) > knots(k - 1);
  for (arma::uword j = 0; ok && j < J; ++j) {
    ok = subject(j) < n_subjects && left(j) >= 0 && right(j) > left(j) &&
         right(j) <= knots(knots.n_elem - 1) && count(j) >= 0 && std::isfinite(count(j));
  }
  if (!ok) Rcpp::stop(routine_messages::shape_arguments);
  const voskam::ShapeModel m =
      voskam::shape_model(left, right, count, subject, n_subjects, knots);
  const voskam::ShapeFit fit = voskam::shape_fit(m, std::move(eta_start), max_iter, tol);
  const arma::vec eta = fit.point.eta;
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("eta") = Rcpp::NumericVector(eta.begin(), eta.end()),
      Rcpp::Named("loglik") = fit.point.loglik, Rcpp::Named("iterations") = fit.iterations,
      Rcpp::Named("status") = status_name(fit.status), Rcpp::Named("definite") = fit.definite);
  // A shape short of its maximum still gives the estimates, which the
  // caller reports as not converged.
  if (!fit.point.finite) return out;
  Rcpp::LogicalVector held(fit.held.size());
  for (std::size_t l = 0; l < fit.held.size(); ++l) held[l] = fit.held[l];
  out["held"] = held;
  const arma::vec shape = voskam::shape_at(m, eta, knots);
  const arma::vec y = voskam::shape_ratio(m, eta);
  const voskam::RateFit rate = voskam::rate_fit(Z, y, max_iter, tol);
  out["shape"] = Rcpp::NumericVector(shape.begin(), shape.end());
  out["y"] = Rcpp::NumericVector(y.begin(), y.end());
  out["rate_status"] = rate_status_name(rate.status);
  out["rate_iterations"] = rate.iterations;
  // Cut short by max_iter, the rate still gives the estimates, which the
  // caller reports as not converged.
  if (rate.status != voskam::RateFit::Status::converged &&
      rate.status != voskam::RateFit::Status::max_iter) {
    return out;
  }
  out["theta"] = Rcpp::NumericVector(rate.theta.begin(), rate.theta.end());
  out["rate_loglik"] = rate.loglik;
  out["rate_score"] = Rcpp::NumericVector(rate.score.begin(), rate.score.end());
  out["rate_information"] = Rcpp::wrap(rate.information);
  const voskam::ShapeSandwich s = voskam::shape_sandwich(m, eta, Z, rate.theta, fit.held);
  out["V"] = s.exists ? Rcpp::wrap(s.V) : R_NilValue;
  out["V_corrected"] = s.corrected_exists ? Rcpp::wrap(s.V_corrected) : R_NilValue;
  out["alone"] = Rcpp::NumericVector(s.alone.begin(), s.alone.end());
  out["leverage"] = s.leverage.n_elem ? Rcpp::NumericVector(s.leverage.begin(), s.leverage.end())
                                      : Rcpp::NumericVector();
  // The coefficients' rows of the subjects' influence, a column each.
  const arma::uword p = Z.n_rows;
  out["influence"] = s.exists && p ? Rcpp::wrap(s.influence) : R_NilValue;
  return out;
}
