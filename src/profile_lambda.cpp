// The likelihood-maximising baseline for fixed coefficients, the inner
// maximisation of the profile likelihood: baseline EM cycles accelerated by
// squared extrapolation (Varadhan & Roland 2008, Scand. J. Statist. 35,
// 335-353). The coefficients enter only through the cell risks and their
// grid totals.
#include "squarem.h"
#include "voskam.h"

namespace voskam {

arma::vec profile_lambda(const PanelData& data, const arma::vec& risk,
                         const arma::vec& risk_total, arma::vec lambda,
                         unsigned int max_iter, double tol,
                         unsigned int& iterations, bool& converged) {
  converged = false;
  iterations = 0;
  const arma::vec log_factorial = log_factorials(data);
  // The map and the objective keep scratch apart, so that neither can read
  // what the other left.
  Workspace map_work, objective_work;
  const auto em_map = [&](const arma::vec& l, arma::vec& image) {
    panel_totals_into(data, risk, l, map_work.mu);
    baseline_update(data, risk, l, map_work.mu, risk_total,
                    map_work.expected_total, image);
    return true;
  };
  const auto objective = [&](const arma::vec& l) {
    panel_totals_into(data, risk, l, objective_work.mu);
    subject_loglik_into(data, objective_work.mu, log_factorial,
                        objective_work.loglik);
    return total_loglik(objective_work.loglik);
  };

  arma::vec lambda1, lambda2;
  while (iterations < max_iter) {
    if (iterations % profile_lambda_interrupt_period == 0) check_interrupt();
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
