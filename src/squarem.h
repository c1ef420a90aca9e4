// One step of squared extrapolation (SQUAREM: Varadhan & Roland 2008, Scand.
// J. Statist. 35, 335-353; step length -|r|/|v|) for a
// fixed-point map F with objective L, guarded so that a step is kept only
// if the objective does not fall: given theta1 = F(theta0) and
// theta2 = F(theta1), try points beyond theta2, clamp the entries from
// first_nonneg on at zero (baseline increments), stabilise with one more F,
// and fall back to theta2 after ten rejections.
//
// F: bool(const arma::vec& theta, arma::vec& image), false when it failed.
// L: double(const arma::vec& theta), may be -Inf or NaN.
#ifndef VOSKAM_SQUAREM_H
#define VOSKAM_SQUAREM_H

#include "arma_config.h"

#include <cfloat>
#include <cmath>

namespace voskam {

struct SquaremResult {
  arma::vec theta;            // the next point
  unsigned int evaluations;   // successful F evaluations made
};

template <typename Map, typename Objective>
SquaremResult squarem_step(const arma::vec& theta0, const arma::vec& theta1,
                           const arma::vec& theta2, double objective2,
                           Map&& F, Objective&& L, unsigned int first_nonneg) {
  const arma::vec r = theta1 - theta0;
  const arma::vec v = (theta2 - theta1) - r;
  const double sv = arma::norm(v, 2);
  SquaremResult result{theta2, 0};
  if (!(sv > 0) || !(std::fabs(objective2) <= DBL_MAX)) return result;

  const double sr = r.n_elem == 0 ? 0.0 : arma::norm(r, 2);
  double alpha = -sr / sv;
  const arma::uword m = theta0.n_elem;
  arma::vec trial(m);
  arma::vec image;
  for (int attempts = 10; alpha < -1;) {
    const double a2 = alpha + alpha, asq = alpha * alpha;
    for (arma::uword i = 0; i < m; ++i) {
      double t = (theta0[i] - r[i] * a2) + v[i] * asq;
      if (i >= first_nonneg && t < 0) t = 0;
      trial[i] = t;
    }
    if (F(trial, image)) {
      ++result.evaluations;
      const double objective = L(image);
      if (std::fabs(objective) <= DBL_MAX && objective >= objective2) {
        result.theta = image;
        break;
      }
    }
    alpha = (alpha - 1) * 0.5;
    if (--attempts == 0) break;
  }
  return result;
}

}  // namespace voskam

#endif
