// Maximum pseudo-likelihood of running totals (Zhang 2002, Biometrika 89,
// 39-48; Wellner & Zhang 2007, Ann. Statist. 35, 2106-2142), with the
// baseline profiled out by the isotonic regression of pseudo_profile().
// l_p is concave and continuously differentiable; its gradient is the
// estimating function that mean_fit() solves when its grid is the blocks
// on which the isotonic baseline is flat, and while the blocks stay the
// same its Hessian is that fit's information. So each iteration takes the
// Newton step of the current blocks and halves it until l_p rises, the
// blocks found afresh at every trial point; once the blocks settle these
// are plain Newton steps.
#include "voskam.h"

#include <algorithm>
#include <cmath>

namespace voskam {

namespace {

// The cells with their grid times replaced by the blocks of `block` (one
// per grid time, from 0).
index_vec on_blocks(const CountData& data, const index_vec& block) {
  index_vec grid(data.cell_grid.n_elem);
  for (arma::uword c = 0; c < grid.n_elem; ++c) grid(c) = block(data.cell_grid(c));
  return grid;
}

// The Newton step for `info` and `score`. Where the blocks leave a
// direction without information (a covariate constant within every block
// with events), a ridge of growing size on the scale of the events makes
// the step finite; l_p decides how much of it is taken.
arma::vec ridged_step(const arma::mat& info, const arma::vec& score, double events) {
  const arma::uword p = score.n_elem;
  const double top = info.diag().max();
  double ridge = 0;
  while (true) {
    arma::mat R;
    const arma::mat a = info + ridge * arma::eye(p, p);
    if (arma::chol(R, a)) {
      const double least = R.diag().min();
      if (least * least > 1e-12 * std::max(top, ridge)) {
        const arma::vec y = arma::solve(arma::trimatl(R.t()), score, arma::solve_opts::fast);
        return arma::solve(arma::trimatu(R), y, arma::solve_opts::fast);
      }
    }
    ridge = ridge == 0 ? 1e-8 * std::max(events, top) : ridge * 100;
    if (!std::isfinite(ridge)) return arma::vec(p, arma::fill::zeros);
  }
}

// The column sums of the subjects' scores, accumulated in long double (as
// R's colSums() does): the step near the top is a difference of sums this
// large.
arma::vec column_sums(const arma::mat& x) {
  arma::vec out(x.n_cols);
  for (arma::uword c = 0; c < x.n_cols; ++c) {
    long double sum = 0;
    const double* v = column(x, c);
    for (arma::uword i = 0; i < x.n_rows; ++i) sum += v[i];
    out(c) = static_cast<double>(sum);
  }
  return out;
}

}  // namespace

BlockFit block_fit(const CountData& data, const arma::vec& beta, const index_vec& block,
                   unsigned int n_blocks) {
  const index_vec grid = on_blocks(data, block);
  const CountData blocks{data.X, data.cell_subject, grid, data.cell_count, data.n_subjects,
                         n_blocks};
  const MeanFit fit = mean_fit(blocks, beta, 0, 1e-8);
  BlockFit out;
  out.ok = fit.status == MeanFit::Status::ok;
  out.omega = fit.omega;
  out.outer = fit.outer;
  out.scores = fit.scores;
  return out;
}

PseudoRound pseudo_fit(const CountData& data, arma::vec& beta, const PseudoSettings& settings,
                       PseudoState& state) {
  PseudoRound round;
  const double events = arma::accu(data.cell_count);
  PseudoProfile at = pseudo_profile(data, beta);
  if (at.status != PseudoProfile::Status::ok) {
    round.status = PseudoRound::Status::start;
    return round;
  }
  // Without coefficients l_p has nothing to climb.
  if (beta.n_elem == 0) {
    state.converged = true;
    state.criterion = 0;
  }
  while (!state.converged && state.iterations < settings.max_iter) {
    check_interrupt();
    const BlockFit here = block_fit(data, beta, at.block, static_cast<unsigned int>(at.total.n_elem));
    if (!here.ok) break;
    const arma::vec score = column_sums(here.scores);
    const arma::mat info = -here.omega * static_cast<double>(data.n_subjects);
    const arma::vec step = ridged_step(info, score, events);
    const double slope = arma::dot(score, step);
    // l_p is a sum of many terms: near the top its rise can be lost to
    // rounding, and a step that changes it by no more than that is taken.
    const double slack = 1e-12 * (std::fabs(at.loglik) + 1);
    double size = 1;
    PseudoProfile trial;
    arma::vec moved;
    while (true) {
      moved = beta + size * step;
      trial = pseudo_profile(data, moved);
      if (trial.status == PseudoProfile::Status::ok &&
          trial.loglik >= at.loglik + 1e-4 * size * slope - slack) {
        break;
      }
      size /= 2;
      if (size < 1e-10) break;
    }
    state.iterations += 1;
    if (size < 1e-10) {
      // No trial point rises: beta is at the top as far as l_p can tell,
      // if the rise the step promised is lost in rounding too.
      state.converged = slope <= 1e-8 * (std::fabs(at.loglik) + 1);
      if (state.converged) state.criterion = 0;
      break;
    }
    state.criterion = arma::abs(moved - beta).max() / (arma::abs(beta).max() + settings.tol);
    beta = moved;
    at = std::move(trial);
    state.converged = state.criterion < settings.tol;
    state.trail.push_back(beta);
    if (state.trail.size() > 10) state.trail.erase(state.trail.begin());
    state.spread.push_back(at.eta_max - at.eta_min);
    if (!state.converged && running_away(state.spread)) {
      round.status = PseudoRound::Status::watch;
      round.at = std::move(at);
      return round;
    }
  }
  round.status = state.converged ? PseudoRound::Status::top : PseudoRound::Status::max_iter;
  round.at = std::move(at);
  return round;
}

}  // namespace voskam
