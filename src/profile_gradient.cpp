// Per-subject forward differences of the profile log-likelihood of the
// panel count model: for each coefficient moved by h, the baseline is
// maximised again (profile_lambda.cpp) from the same start, and every
// subject's log-likelihood at the moved coefficients less its value at
// beta, over h, is that subject's score in that coefficient (the profile
// likelihood of Murphy & van der Vaart 2000, J. Amer. Statist. Assoc. 95,
// 449-465).
#include "voskam.h"

namespace voskam {

ProfileGradient profile_gradient(const PanelData& data, const arma::vec& beta,
                                 const arma::vec& lambda, double h,
                                 unsigned int max_iter, double tol) {
  const arma::uword p = data.X.n_rows;
  ProfileGradient out;
  out.gradient.zeros(data.n_subjects, p);
  out.iterations.zeros(p + 1);
  out.converged.zeros(p + 1);

  // Subject log-likelihoods at the risks of some coefficients with the
  // baseline profiled out, each profiling started from a fresh copy of
  // `lambda`; slot 0 is beta itself, slot k + 1 coefficient k moved.
  const auto profile = [&](const arma::vec& risk, arma::uword slot) {
    const arma::vec risk_total = grid_risk_total(data.cell_grid, data.n_grid, risk);
    unsigned int iterations = 0;
    bool converged = false;
    const arma::vec fitted = profile_lambda(data, risk, risk_total, lambda, max_iter,
                                            tol, iterations, converged);
    out.iterations(slot) = iterations;
    out.converged(slot) = converged ? 1.0 : 0.0;
    return subject_loglik(data, panel_totals(data, risk, fitted));
  };

  const arma::vec risk = cell_risk(data.X, beta);
  if (!all_finite(risk)) {
    out.status = ProfileGradient::Status::overflow;
    return out;
  }
  const arma::vec base = profile(risk, 0);

  for (arma::uword k = 0; k < p; ++k) {
    check_interrupt();
    arma::vec b = beta.head(p);
    b(k) += h;
    const arma::vec moved_risk = cell_risk(data.X, b);
    if (!all_finite(moved_risk)) {
      out.status = ProfileGradient::Status::perturbed_overflow;
      return out;
    }
    const arma::vec ll = profile(moved_risk, k + 1);
    for (arma::uword i = 0; i < data.n_subjects; ++i) {
      out.gradient(i, k) = (ll(i) - base(i)) / h;
    }
  }
  return out;
}

}  // namespace voskam
