// The EM fit of the panel count model: maximum likelihood for beta and the
// baseline increments, each iteration one EM pass (em_step.cpp), accelerated
// by squared extrapolation (SQUAREM: Varadhan & Roland 2008, Scand. J.
// Statist. 35, 335-353) when asked. The criterion is the relative change of
// the first pass of an iteration; a failed pass ends the fit with a status.
#include "squarem.h"
#include "voskam.h"

#include <algorithm>
#include <limits>

namespace voskam {

namespace {

arma::vec stack(const Parameters& params) {
  return arma::join_cols(params.beta, params.lambda);
}

// The first p entries are coefficients, the rest baseline increments.
Parameters split(const arma::vec& theta, arma::uword p) {
  return Parameters{theta.head(p), theta.tail(theta.n_elem - p)};
}

}  // namespace

EmFit em_fit(const PanelData& data, Parameters start, unsigned int max_iter,
             double tol, bool accelerate) {
  const arma::uword p = data.X.n_rows;
  EmFit fit;
  fit.criterion = std::numeric_limits<double>::infinity();
  Parameters& current = fit.params;
  current = std::move(start);
  Parameters next, next2;
  const arma::vec log_factorial = log_factorials(data);
  // The passes, the extrapolation's map and its objective each have their
  // own scratch.
  Workspace work, map_work, objective_work;

  const auto em_map = [&](const arma::vec& theta, arma::vec& image) {
    Parameters out;
    if (!em_step(data, split(theta, p), out, map_work)) return false;
    image = stack(out);
    return true;
  };
  const auto objective = [&](const arma::vec& theta) {
    return loglik_at(data, split(theta, p), log_factorial, objective_work);
  };

  while (fit.iterations < max_iter) {
    if (fit.iterations % em_fit_interrupt_period == 0) check_interrupt();
    if (!em_step(data, current, next, work)) {
      fit.status = EmFit::Status::pass_failed;
      return fit;
    }
    ++fit.passes;
    // Judged on the first pass of the iteration, even when accelerating.
    fit.criterion = rel_change(current.lambda, next.lambda, tol);
    if (p > 0) {
      fit.criterion = std::max(fit.criterion, rel_change(current.beta, next.beta, tol));
    }
    if (accelerate) {
      if (!em_step(data, next, next2, work)) {
        fit.status = EmFit::Status::second_pass_failed;
        return fit;
      }
      ++fit.passes;
      const double objective2 = loglik_at(data, next2, log_factorial, work);
      const SquaremResult step = squarem_step(stack(current), stack(next), stack(next2),
                                              objective2, em_map, objective, p);
      fit.passes += step.evaluations;
      next = split(step.theta, p);
    }
    current = next;
    ++fit.iterations;
    if (tol > fit.criterion) {
      fit.converged = true;
      break;
    }
  }
  fit.loglik = loglik_at(data, current, log_factorial, work);
  return fit;
}

}  // namespace voskam
