// Routines on panel intervals: the maximum-likelihood EM fit, the covariance
// pieces at given (beta, lambda), and per-subject profile-likelihood
// gradients by forward differences.
#include "routines.h"

#include "squarem.h"

#include <algorithm>
#include <cfloat>
#include <limits>

using voskam::index_vec;
using voskam::Parameters;
using voskam::PanelData;

namespace {

arma::vec stack(const Parameters& params) {
  return arma::join_cols(params.beta, params.lambda);
}

// The first p entries are coefficients, the rest baseline increments.
Parameters split(const arma::vec& theta, arma::uword p) {
  return Parameters{theta.head(p), theta.tail(theta.n_elem - p)};
}

}  // namespace

Rcpp::List em_fit_cpp(const arma::mat& X, const index_vec& cell_subject,
                      const index_vec& cell_grid, const index_vec& cell_panel,
                      const arma::vec& panel_count,
                      const index_vec& panel_subject, unsigned int n_subjects,
                      unsigned int n_grid, arma::vec beta_start,
                      arma::vec lambda_start, unsigned int max_iter, double tol,
                      bool accelerate) {
  voskam::require_coefficients(beta_start, X, "beta_start");
  if (X.n_rows == 0 && !beta_start.is_empty()) {
    // Without covariates the stacked parameter vector of the extrapolation
    // is all baseline, so stray coefficients would become increments.
    throw voskam::coefficient_count_error(beta_start, X, "beta_start");
  }
  const PanelData data =
      voskam::make_panel_data(X, cell_subject, cell_grid, cell_panel,
                              panel_count, panel_subject, n_subjects, n_grid);
  const arma::uword p = X.n_rows;

  Parameters current{std::move(beta_start), std::move(lambda_start)};
  Parameters next, next2;
  voskam::Workspace work;
  work.log_factorial = voskam::log_factorials(data);
  double criterion = std::numeric_limits<double>::infinity();
  bool converged = false;
  unsigned int iterations = 0, passes = 0;

  const auto em_map = [&](const arma::vec& theta, arma::vec& image) {
    Parameters out;
    if (!voskam::em_step(data, split(theta, p), out, work)) return false;
    image = stack(out);
    return true;
  };
  const auto objective = [&](const arma::vec& theta) {
    return voskam::loglik_at(data, split(theta, p), work);
  };

  while (iterations < max_iter) {
    if (iterations % 10 == 0) voskam::check_interrupt();
    if (!voskam::em_step(data, current, next, work)) {
      Rcpp::stop(
          "The EM algorithm failed: the information matrix is singular or the "
          "linear predictor overflowed. Check for collinear or badly scaled "
          "covariates.");
    }
    ++passes;
    // Judged on the first pass of the iteration, even when accelerating.
    criterion = voskam::rel_change(current.lambda, next.lambda, tol);
    if (p > 0) {
      criterion =
          std::max(criterion, voskam::rel_change(current.beta, next.beta, tol));
    }
    if (accelerate) {
      if (!voskam::em_step(data, next, next2, work)) {
        Rcpp::stop(
            "The EM algorithm failed after one pass; check for collinear or "
            "badly scaled covariates.");
      }
      ++passes;
      const double objective2 = voskam::loglik_at(data, next2, work);
      const voskam::SquaremResult step =
          voskam::squarem_step(stack(current), stack(next), stack(next2),
                               objective2, em_map, objective, p);
      passes += step.evaluations;
      next = split(step.theta, p);
    }
    current = next;
    if (tol > criterion) {
      ++iterations;
      converged = true;
      break;
    }
    ++iterations;
  }

  const double loglik = voskam::loglik_at(data, current, work);
  return Rcpp::List::create(
      Rcpp::Named("beta") = current.beta, Rcpp::Named("lambda") = current.lambda,
      Rcpp::Named("loglik") = loglik,
      Rcpp::Named("iterations") = static_cast<double>(iterations),
      Rcpp::Named("passes") = static_cast<double>(passes),
      Rcpp::Named("converged") = converged,
      Rcpp::Named("criterion") = criterion);
}

Rcpp::List covariance_cpp(const arma::mat& X, const index_vec& cell_subject,
                          const index_vec& cell_grid,
                          const index_vec& cell_panel,
                          const arma::vec& panel_count,
                          const index_vec& panel_subject,
                          unsigned int n_subjects, unsigned int n_grid,
                          const arma::vec& beta, const arma::vec& lambda) {
  voskam::require_coefficients(beta, X, "beta");
  voskam::require_matrix_rows(n_subjects);
  const PanelData data =
      voskam::make_panel_data(X, cell_subject, cell_grid, cell_panel,
                              panel_count, panel_subject, n_subjects, n_grid);
  const arma::uword p = X.n_rows, n = X.n_cols, K = data.n_panels;

  arma::vec risk, risk_total;
  arma::mat risk_x_total;
  if (!voskam::risks_and_totals(X, beta, cell_grid, n_grid, risk, risk_total,
                                risk_x_total)) {
    Rcpp::stop(
        "The linear predictor overflowed while computing the covariance; "
        "check for badly scaled covariates.");
  }
  const arma::mat mean = voskam::interval_mean(risk_total, risk_x_total);
  const arma::vec mu = voskam::panel_totals(data, risk, lambda);
  const arma::vec expected = voskam::estep(data, risk, lambda, mu);

  // Per panel: derivative of its mean in beta; per subject: its score, every
  // cell's covariates centred at the risk-weighted mean of its interval.
  arma::mat panel_gradient(p, K, arma::fill::zeros);
  arma::mat scores(n_subjects, p, arma::fill::zeros);
  for (arma::uword c = 0; c < n; ++c) {
    const unsigned int j = cell_grid(c);
    const double t = risk(c) * lambda(j);
    const unsigned int k = cell_panel(c);
    if (p == 0) continue;
    const unsigned int i = cell_subject(c);
    const double residual = expected(c) - t;
    for (arma::uword a = 0; a < p; ++a) {
      const double d = X(a, c) - mean(a, j);
      panel_gradient(a, k) += d * t;
      scores(i, a) += residual * d;
    }
  }

  arma::mat info(p, p, arma::fill::zeros);
  for (arma::uword k = 0; k < K; ++k) {
    if (!(mu(k) >= DBL_MIN)) continue;
    const double f = -1.0 / mu(k);
    const double* g = voskam::column(panel_gradient, k);
    for (arma::uword b = 0; b < p; ++b) {
      const double h = g[b] * f;
      double* col = voskam::column(info, b);
      for (arma::uword a = 0; a <= b; ++a) col[a] += g[a] * h;
    }
  }
  const arma::mat omega =
      arma::symmatu(info) / static_cast<double>(n_subjects);

  const arma::mat S = voskam::mean_outer_product(scores);

  return Rcpp::List::create(Rcpp::Named("Omega") = omega,
                            Rcpp::Named("S") = S,
                            Rcpp::Named("scores") = scores);
}

Rcpp::List profile_gradient_cpp(
    const arma::mat& X, const index_vec& cell_subject,
    const index_vec& cell_grid, const index_vec& cell_panel,
    const arma::vec& panel_count, const index_vec& panel_subject,
    unsigned int n_subjects, unsigned int n_grid, const arma::vec& beta,
    const arma::vec& lambda, double h, unsigned int max_iter, double tol) {
  voskam::require_coefficients(beta, X, "beta");
  voskam::require_matrix_rows(n_subjects);
  const PanelData data =
      voskam::make_panel_data(X, cell_subject, cell_grid, cell_panel,
                              panel_count, panel_subject, n_subjects, n_grid);
  const arma::uword p = X.n_rows;
  arma::mat gradient(n_subjects, p, arma::fill::zeros);
  arma::vec cycles(p + 1, arma::fill::zeros), flags(p + 1, arma::fill::zeros);

  // Subject log-likelihoods at coefficients b with the baseline profiled
  // out, each profiling started from a fresh copy of `lambda`.
  const auto profile = [&](const arma::vec& risk, arma::uword slot) {
    const arma::vec risk_total =
        voskam::grid_risk_total(cell_grid, n_grid, risk);
    unsigned int iterations = 0;
    bool converged = false;
    const arma::vec fitted = voskam::profile_lambda(
        data, risk, risk_total, lambda, max_iter, tol, iterations, converged);
    cycles(slot) = iterations;
    flags(slot) = converged ? 1.0 : 0.0;
    return voskam::subject_loglik(data,
                                  voskam::panel_totals(data, risk, fitted));
  };

  const arma::vec risk = voskam::cell_risk(X, beta);
  if (!voskam::all_finite(risk)) {
    Rcpp::stop(
        "The linear predictor overflowed while computing the profile "
        "likelihood; check for badly scaled covariates.");
  }
  const arma::vec base = profile(risk, 0);

  for (arma::uword k = 0; k < p; ++k) {
    voskam::check_interrupt();
    arma::vec b = beta.head(p);
    b(k) += h;
    const arma::vec perturbed_risk = voskam::cell_risk(X, b);
    if (!voskam::all_finite(perturbed_risk)) {
      Rcpp::stop(
          "The linear predictor overflowed while perturbing the coefficients "
          "for the profile likelihood.");
    }
    const arma::vec ll = profile(perturbed_risk, k + 1);
    for (arma::uword i = 0; i < n_subjects; ++i) {
      gradient(i, k) = (ll(i) - base(i)) / h;
    }
  }

  return Rcpp::List::create(Rcpp::Named("gradient") = gradient,
                            Rcpp::Named("h") = h,
                            Rcpp::Named("iterations") = cycles,
                            Rcpp::Named("converged") = flags);
}
