// Routines of the pseudo-likelihood reachable from R: the profile at given
// coefficients, the isotonic regression it rests on, and the fit in
// rounds. Each checks what
// R's arguments must satisfy beyond their conversion, runs the core
// (pseudo_likelihood.cpp, pseudo_fit.cpp) and builds the named result list.
#include "routines.h"

#include <cmath>

using voskam::index_vec;

namespace {

// Zero-based block indices as R's one-based integers.
Rcpp::IntegerVector one_based(const index_vec& block) {
  // The core counts blocks from 0 and R from 1, so blocks 0, 0, 1 leave as 1, 1, 2; no blocks give
  // an empty vector.
  Rcpp::IntegerVector out(block.n_elem);
  for (arma::uword i = 0; i < block.n_elem; ++i) out[i] = static_cast<int>(block(i)) + 1;
  return out;
}

}  // namespace

// For totals 2, 1, 6 and weights 1, 1, 2 the first two values, 2 and 1, fall and are pooled to 3 /
// 2 = 1.5; the third, 6 / 2 = 3, lies above that and stays apart. The list then holds block 1, 1,
// 2, total 3, 6 and weight 2, 2.
Rcpp::List isotonic_blocks_cpp(const arma::vec& total, const arma::vec& weight) {
  if (total.n_elem != weight.n_elem) Rcpp::stop(routine_messages::isotonic_lengths);
  for (arma::uword i = 0; i < weight.n_elem; ++i) {
    // The comparisons are negated so that NaN, which fails them, is refused too. The weights are
    // divisors when isotonic_blocks() compares neighbouring values, hence strictly positive; a
    // total may be negative.
    if (!(weight(i) > 0 && weight(i) <= DBL_MAX) || !(std::fabs(total(i)) <= DBL_MAX)) {
      Rcpp::stop(routine_messages::isotonic_values);
    }
  }
  const voskam::IsotonicBlocks iso = voskam::isotonic_blocks(total, weight);
  return Rcpp::List::create(Rcpp::Named("block") = one_based(iso.block),
                            Rcpp::Named("total") = Rcpp::NumericVector(iso.total.begin(), iso.total.end()),
                            Rcpp::Named("weight") = Rcpp::NumericVector(iso.weight.begin(), iso.weight.end()));
}

Rcpp::List pseudo_profile_cpp(const arma::mat& X, const index_vec& cell_grid,
                              const arma::vec& cell_count, unsigned int n_grid,
                              const arma::vec& beta) {
  voskam::require_coefficients(beta, X, "beta");
  if (cell_grid.n_elem != X.n_cols || cell_count.n_elem != X.n_cols) {
    Rcpp::stop(routine_messages::pseudo_lengths);
  }
  // pseudo_profile() reads no subjects, so an empty index and a subject count of 0 fill their
  // places.
  const index_vec no_subject;
  const voskam::CountData data{X, no_subject, cell_grid, cell_count, 0, n_grid};
  const voskam::PseudoProfile at = voskam::pseudo_profile(data, beta);
  const char* status = "ok";
  switch (at.status) {
    case voskam::PseudoProfile::Status::overflow:
      status = "overflow";
      break;
    case voskam::PseudoProfile::Status::no_risk:
      status = "no_risk";
      break;
    case voskam::PseudoProfile::Status::ok:
      break;
  }
  // A failed profile returns before its blocks are found, so the log-likelihood is reported as
  // -Inf and block, level and total are empty. On overflow eta_range covers just the cells before
  // the failing one, and is Inf, -Inf if that was the first.
  const bool ok = at.status == voskam::PseudoProfile::Status::ok;
  return Rcpp::List::create(
      Rcpp::Named("status") = status,
      Rcpp::Named("loglik") = ok ? at.loglik : R_NegInf,
      Rcpp::Named("block") = one_based(at.block),
      Rcpp::Named("level") = Rcpp::NumericVector(at.level.begin(), at.level.end()),
      Rcpp::Named("total") = Rcpp::NumericVector(at.total.begin(), at.total.end()),
      Rcpp::Named("eta_range") = Rcpp::NumericVector::create(at.eta_min, at.eta_max));
}

// beta is taken by value because pseudo_fit() moves it in place; the list reports the moved
// vector. A "watch" result carries what the next call needs to go on from there: beta, iterations,
// converged, criterion, trail and spread.
Rcpp::List pseudo_fit_cpp(const arma::mat& X, const index_vec& cell_subject,
                          const index_vec& cell_grid, const arma::vec& cell_count,
                          unsigned int n_subjects, unsigned int n_grid, arma::vec beta,
                          const voskam::PseudoSettings& settings, double iterations,
                          bool converged, double criterion, const arma::mat& trail,
                          const arma::vec& spread) {
  voskam::require_coefficients(beta, X, "beta");
  require_matrix_rows(n_subjects);
  if (cell_grid.n_elem != X.n_cols || cell_count.n_elem != X.n_cols) {
    Rcpp::stop(routine_messages::pseudo_lengths);
  }
  if (cell_subject.n_elem != X.n_cols) Rcpp::stop(routine_messages::pseudo_subjects);
  for (arma::uword c = 0; c < X.n_cols; ++c) {
    // cell_grid(c) becomes an index into the per-grid sums of pseudo_profile(), so it must stay
    // below n_grid. A NaN count fails both comparisons and is refused.
    if (!(cell_grid(c) < n_grid && cell_subject(c) < n_subjects && cell_count(c) >= 0 &&
          cell_count(c) <= DBL_MAX)) {
      Rcpp::stop(routine_messages::pseudo_cells);
    }
  }
  // The upper bound keeps the cast to unsigned int below defined, and NaN fails it. pseudo_fit()
  // drops at most one trail entry per step, so a trail handed in with more than ten columns would
  // stay too long.
  if (!(iterations >= 0 && iterations < 4294967296.0) || trail.n_rows != beta.n_elem ||
      trail.n_cols > 10) {
    Rcpp::stop(routine_messages::pseudo_state);
  }
  const voskam::CountData data{X, cell_subject, cell_grid, cell_count, n_subjects, n_grid};
  voskam::PseudoState state;
  // The step count goes on from earlier rounds, so settings.max_iter bounds the rounds together. A
  // state that arrives converged skips the loop and is just evaluated at beta.
  state.iterations = static_cast<unsigned int>(iterations);
  state.converged = converged;
  state.criterion = criterion;
  for (arma::uword k = 0; k < trail.n_cols; ++k) state.trail.push_back(trail.col(k));
  state.spread.assign(spread.begin(), spread.end());
  const voskam::PseudoRound round = voskam::pseudo_fit(data, beta, settings, state);
  const char* status = "top";
  switch (round.status) {
    case voskam::PseudoRound::Status::start:
      // stop() throws, so this case does not run on into the next.
      Rcpp::stop(routine_messages::pseudo_start);
    case voskam::PseudoRound::Status::watch:
      status = "watch";
      break;
    case voskam::PseudoRound::Status::max_iter:
      status = "max_iter";
      break;
    case voskam::PseudoRound::Status::top:
      break;
  }
  const voskam::PseudoProfile& at = round.at;
  // The baseline at every grid time, and the sandwich's pieces on the
  // blocks of its flat runs (none where the caller is still to look).
  arma::vec level(n_grid);
  // Each grid time takes the level of its block: blocks 0, 0, 1 with levels 0.5 and 2 give 0.5,
  // 0.5, 2.
  for (unsigned int j = 0; j < n_grid; ++j) level(j) = at.level(at.block(j));
  Rcpp::RObject omega = R_NilValue, outer = R_NilValue, scores = R_NilValue;
  if (round.status != voskam::PseudoRound::Status::watch) {
    // pseudo_fit() replaces beta and the profile together, so these blocks are the ones found at
    // the beta passed here.
    const voskam::BlockFit blocks =
        voskam::block_fit(data, beta, at.block, static_cast<unsigned int>(at.total.n_elem));
    // A block fit that fails inside pseudo_fit() ends the round as max_iter; this call then has
    // the same inputs and turns the failure into an error.
    if (!blocks.ok) Rcpp::stop(routine_messages::mean_overflow_at_solution);
    omega = Rcpp::wrap(blocks.omega);
    outer = Rcpp::wrap(blocks.outer);
    scores = Rcpp::wrap(blocks.scores);
  }
  Rcpp::NumericMatrix trail_out(beta.n_elem, state.trail.size());
  for (size_t k = 0; k < state.trail.size(); ++k) {
    // R matrices are stored by column, so trail entry k starts k * beta.n_elem values in.
    std::copy(state.trail[k].begin(), state.trail[k].end(), trail_out.begin() + k * beta.n_elem);
  }
  // The step count leaves as a double because an unsigned int can exceed R's largest integer.
  return Rcpp::List::create(
      Rcpp::Named("status") = status,
      Rcpp::Named("beta") = Rcpp::NumericVector(beta.begin(), beta.end()),
      Rcpp::Named("level") = Rcpp::NumericVector(level.begin(), level.end()),
      Rcpp::Named("loglik") = at.loglik,
      Rcpp::Named("iterations") = static_cast<double>(state.iterations),
      Rcpp::Named("converged") = state.converged, Rcpp::Named("criterion") = state.criterion,
      Rcpp::Named("trail") = trail_out,
      Rcpp::Named("spread") = Rcpp::NumericVector(state.spread.begin(), state.spread.end()),
      Rcpp::Named("Omega") = omega, Rcpp::Named("S") = outer, Rcpp::Named("scores") = scores);
}
