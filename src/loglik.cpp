// Poisson log-likelihood of the panel counts, log(N!) included so the values
// are full log-likelihoods.
#include "voskam.h"

#include <cmath>
#include <limits>

namespace voskam {

namespace {

// log(N_k!) of panel k: looked up where the fit keeps them, computed
// otherwise; the two are the same number.
struct Computed {
  // A count N gives lgamma(N + 1), which equals log(N!); a count of 3 gives log(6), about 1.79.
  double operator()(const PanelData& data, arma::uword k) const {
    return std::lgamma(data.panel_count(k) + 1.0);
  }
};
struct Cached {
  // Held by reference, so the vector must outlive this object and have one entry for each panel,
  // in panel order.
  const arma::vec& log_factorial;
  double operator()(const PanelData&, arma::uword k) const {
    return log_factorial(k);
  }
};

// Adds each panel's term N log(m) - m - log(N!) to its subject's entry. With N = 2 and m = 3 the
// term is 2 log(3) - 3 - log(2), about -1.50. A subject without panels keeps the 0 set at the
// start.
template <typename LogFactorial>
void subject_loglik_with(const PanelData& data, const arma::vec& mu,
                         LogFactorial log_factorial, arma::vec& ll) {
  ll.zeros(data.n_subjects);
  for (arma::uword k = 0; k < data.n_panels; ++k) {
    const double count = data.panel_count(k);
    const double m = mu(k);
    double t = (-m) - log_factorial(data, k);
    // A zero count skips the logarithm, since 0 * log(0) would be NaN; with m = 0 as well, the
    // term is 0.
    if (count > 0) {
      // A positive count where the model expects none is impossible.
      t += (m > 0) ? count * std::log(m)
                   : -std::numeric_limits<double>::infinity();
    }
    ll(data.panel_subject(k)) += t;
  }
}

}  // namespace

void subject_loglik_into(const PanelData& data, const arma::vec& mu,
                         arma::vec& ll) {
  subject_loglik_with(data, mu, Computed{}, ll);
}

void subject_loglik_into(const PanelData& data, const arma::vec& mu,
                         const arma::vec& log_factorial, arma::vec& ll) {
  subject_loglik_with(data, mu, Cached{log_factorial}, ll);
}

// Filled once and handed to the overloads that take `log_factorial`, this spares an lgamma call
// per panel at each evaluation, as the counts do not depend on the parameters.
arma::vec log_factorials(const PanelData& data) {
  arma::vec lf(data.n_panels);
  for (arma::uword k = 0; k < data.n_panels; ++k) {
    lf[k] = std::lgamma(data.panel_count[k] + 1.0);
  }
  return lf;
}

arma::vec subject_loglik(const PanelData& data, const arma::vec& mu) {
  arma::vec ll;
  subject_loglik_into(data, mu, ll);
  return ll;
}

// Overwrites `risk`, `mu` and `loglik` in `work`, each computed from the one before, so a caller
// must not expect earlier values there to survive.
double loglik_at(const PanelData& data, const Parameters& params,
                 const arma::vec& log_factorial, Workspace& work) {
  cell_risk_into(data.X, params.beta, work.risk);
  // Overflowed risks end as minus infinity, which ranks below any finite log-likelihood, before
  // they can turn into NaN further on.
  if (!all_finite(work.risk)) return -std::numeric_limits<double>::infinity();
  panel_totals_into(data, work.risk, params.lambda, work.mu);
  subject_loglik_into(data, work.mu, log_factorial, work.loglik);
  return total_loglik(work.loglik);
}

double loglik_at(const PanelData& data, const Parameters& params) {
  Workspace work;
  cell_risk_into(data.X, params.beta, work.risk);
  if (!all_finite(work.risk)) return -std::numeric_limits<double>::infinity();
  panel_totals_into(data, work.risk, params.lambda, work.mu);
  subject_loglik_into(data, work.mu, work.loglik);
  return total_loglik(work.loglik);
}

// Sums in two interleaved lanes: five entries put 0, 2 and 4 in `even` and 1 and 3 in `odd`. An
// empty vector gives 0.
double total_loglik(const arma::vec& ll) {
  double even = 0.0, odd = 0.0;
  arma::uword i = 0;
  // Written as i + 1 < n_elem because the index is unsigned and n_elem - 1 would wrap around for
  // an empty vector.
  for (; i + 1 < ll.n_elem; i += 2) {
    even += ll[i];
    odd += ll[i + 1];
  }
  if (i < ll.n_elem) even += ll[i];
  return even + odd;
}

}  // namespace voskam
