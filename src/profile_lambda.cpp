// The likelihood-maximising baseline for fixed coefficients: baseline EM
// cycles accelerated by squared extrapolation. The coefficients enter only
// through the cell risks and their grid totals.
#include "squarem.h"
#include "voskam.h"

namespace voskam {

arma::vec profile_lambda(const PanelData& data, const arma::vec& risk,
                         const arma::vec& risk_total, arma::vec lambda,
                         unsigned int max_iter, double tol,
                         unsigned int& iterations, bool& converged) {
  converged = false;
  iterations = 0;
  Workspace work;
  work.log_factorial = log_factorials(data);
  const auto em_map = [&](const arma::vec& l, arma::vec& image) {
    panel_totals_into(data, risk, l, work.mu);
    baseline_update(data, risk, l, work.mu, risk_total, work.num, image);
    return true;
  };
  const auto objective = [&](const arma::vec& l) {
    panel_totals_into(data, risk, l, work.mu);
    subject_loglik_into(data, work.mu, work.loglik, work.log_factorial);
    return total_loglik(work.loglik);
  };

  arma::vec lambda1, lambda2;
  while (iterations < max_iter) {
    if (iterations % 20 == 0) check_interrupt();
    em_map(lambda, lambda1);
    const double crit = rel_change(lambda, lambda1, tol);
    em_map(lambda1, lambda2);
    const double objective2 = objective(lambda2);
    lambda = squarem_step(lambda, lambda1, lambda2, objective2, em_map,
                          objective, 0)
                 .theta;
    ++iterations;
    // The test judges the first EM map of the cycle.
    if (crit < tol) {
      converged = true;
      break;
    }
  }
  return lambda;
}

}  // namespace voskam
