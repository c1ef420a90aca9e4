// The profile pseudo-likelihood of the running totals (Zhang 2002,
// Biometrika 89, 39-48; Wellner & Zhang 2007, Ann. Statist. 35,
// 2106-2142): each running total N is read as Poisson with mean
// Lambda(t) exp(x'beta), and for fixed beta the best non-decreasing Lambda
// at the grid times is the weighted isotonic regression of the events over
// the risk at each time, found by pooling adjacent violators (Barlow,
// Bartholomew, Bremner & Brunk 1972). It is constant on blocks of adjacent
// grid times, Lambda_b = Y_b / W_b, and
//   l_p(beta) = sum N x'beta + sum_b Y_b (log(Y_b / W_b) - 1).
#include "voskam.h"

#include <cmath>
#include <limits>

namespace voskam {

IsotonicBlocks isotonic_blocks(const arma::vec& total, const arma::vec& weight) {
  const arma::uword n = total.n_elem;
  if (weight.n_elem != n) {
    throw std::invalid_argument("isotonic_blocks: total and weight differ in length");
  }
  IsotonicBlocks out;
  // head() of an empty vector would bind a reference to its null memory.
  if (n == 0) return out;
  arma::vec sum(n), mass(n);
  arma::uvec first(n);
  arma::uword k = 0;
  for (arma::uword i = 0; i < n; ++i) {
    sum(k) = total(i);
    mass(k) = weight(i);
    first(k) = i;
    ++k;
    // Adjacent blocks whose values do not increase are pooled, equal ones
    // too, so that the block values increase strictly.
    while (k > 1 && sum(k - 2) / mass(k - 2) >= sum(k - 1) / mass(k - 1)) {
      sum(k - 2) += sum(k - 1);
      mass(k - 2) += mass(k - 1);
      --k;
    }
  }
  out.total = sum.head(k);
  out.weight = mass.head(k);
  out.block.set_size(n);
  for (arma::uword b = 0; b < k; ++b) {
    const arma::uword end = b + 1 < k ? first(b + 1) : n;
    for (arma::uword i = first(b); i < end; ++i) out.block(i) = static_cast<unsigned int>(b);
  }
  return out;
}

PseudoProfile pseudo_profile(const CountData& data, const arma::vec& beta) {
  const arma::mat& X = data.X;
  require_coefficients(beta, X, "beta");
  const arma::uword p = X.n_rows, n = X.n_cols;
  if (data.cell_grid.n_elem != n || data.cell_count.n_elem != n) {
    throw std::invalid_argument("pseudo_profile: one grid time and one count per cell");
  }
  PseudoProfile at;
  arma::vec weight(data.n_grid, arma::fill::zeros);
  arma::vec events(data.n_grid, arma::fill::zeros);
  const double* b = beta.memptr();
  double count_eta = 0.0;
  at.eta_min = std::numeric_limits<double>::infinity();
  at.eta_max = -at.eta_min;
  for (arma::uword c = 0; c < n; ++c) {
    const double* x = column(X, c);
    double eta = 0.0;
    for (arma::uword k = 0; k < p; ++k) eta += b[k] * x[k];
    const double r = std::exp(eta);
    if (!(std::fabs(r) <= DBL_MAX)) {
      at.status = PseudoProfile::Status::overflow;
      return at;
    }
    const unsigned int j = data.cell_grid(c);
    weight(j) += r;
    events(j) += data.cell_count(c);
    count_eta += data.cell_count(c) * eta;
    if (eta < at.eta_min) at.eta_min = eta;
    if (eta > at.eta_max) at.eta_max = eta;
  }
  for (arma::uword j = 0; j < data.n_grid; ++j) {
    // Every grid time has a visit; a risk total that underflowed to 0
    // leaves its level undefined.
    if (!(weight(j) > 0)) {
      at.status = PseudoProfile::Status::no_risk;
      return at;
    }
  }
  IsotonicBlocks iso = isotonic_blocks(events, weight);
  at.level = iso.total / iso.weight;
  double loglik = count_eta;
  for (arma::uword blk = 0; blk < iso.total.n_elem; ++blk) {
    if (iso.total(blk) > 0) loglik += iso.total(blk) * (std::log(at.level(blk)) - 1.0);
  }
  at.loglik = loglik;
  at.block = std::move(iso.block);
  at.total = std::move(iso.total);
  return at;
}

}  // namespace voskam
