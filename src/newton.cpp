// The solver of every Newton step (the EM pass's coefficient update and the
// estimating equation): the symmetric positive-definite solve first, then
// the general one, never an approximate (least-squares) solution, so that a
// singular system is a failure the caller reports.
#include "voskam.h"

namespace voskam {

bool solve_newton(const arma::mat& info, const arma::vec& score,
                  arma::vec& delta) {
  using arma::solve_opts::likely_sympd;
  using arma::solve_opts::no_approx;
  if (arma::solve(delta, info, score, likely_sympd + no_approx)) return true;
  delta.reset();
  return arma::solve(delta, info, score, no_approx);
}

}  // namespace voskam
