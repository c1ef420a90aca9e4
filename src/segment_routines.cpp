// Routines of the likelihood on segments reachable from R: a point and its
// derivatives, the Newton fit with support reduction in rounds, the
// conditions of a maximum at a point, and the pieces of the variances and
// bands. Each checks what R's arguments must satisfy beyond
// their conversion, runs the core (segments.cpp) and builds the named
// result list. Nothing is kept between calls: a round resumes from the
// state the previous one returned.
#include "routines.h"

#include <cmath>

using voskam::index_vec;

namespace {

// Runs first in each routine that takes segments, because the later checks and the core use these
// positions and panel numbers as indices. The rows of Z are the segments, so the three vectors
// must match them in length.
void check_segments(const voskam::SegmentData& data) {
  const arma::uword S = data.Z.n_rows;
  if (data.seg_start.n_elem != S || data.seg_end.n_elem != S || data.seg_panel.n_elem != S) {
    Rcpp::stop(routine_messages::segment_lengths);
  }
  const arma::uword P = data.panel_count.n_elem;
  for (arma::uword s = 0; s < S; ++s) {
    // Start and end are boundaries 0..n_grid, not cells, so an end equal to n_grid is allowed.
    // With n_grid 3, a segment from 1 to 3 takes the second and third increments, and one whose
    // start equals its end takes none. Panels count from 0, hence the strict bound.
    if (!(data.seg_start(s) <= data.seg_end(s) && data.seg_end(s) <= data.n_grid &&
          data.seg_panel(s) < P)) {
      Rcpp::stop(routine_messages::segment_positions);
    }
  }
  for (arma::uword k = 0; k < P; ++k) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused along with
    // negative and infinite counts.
    if (!(data.panel_count(k) >= 0 && data.panel_count(k) <= DBL_MAX)) {
      Rcpp::stop(routine_messages::segment_positions);
    }
  }
}

// A point is one coefficient per column of Z plus a step function, given by its jump positions
// (1-based, strictly increasing) and its level from each jump on. An empty support with empty
// levels passes. Whether beta gives finite rates is not tested here.
void check_point(const voskam::SegmentData& data, const arma::vec& beta,
                 const index_vec& support, const arma::vec& level) {
  if (beta.n_elem != data.Z.n_cols) Rcpp::stop(routine_messages::segment_beta);
  bool ok = support.n_elem == level.n_elem;
  for (arma::uword i = 0; ok && i < support.n_elem; ++i) {
    // Only the first level is compared with 0, since the later ones may not fall below it. Support
    // (2, 5) with levels (0.1, 0.1) passes, while support (2, 2) fails. NaN fails every
    // comparison, and unequal lengths leave ok false before the loop, so level(i) is not read past
    // its end.
    ok = support(i) >= 1 && support(i) <= data.n_grid && level(i) <= DBL_MAX &&
         (i == 0 ? level(i) >= 0 : support(i) > support(i - 1) && level(i) >= level(i - 1));
  }
  if (!ok) Rcpp::stop(routine_messages::segment_support);
}

// The point at which a routine works, after the checks of its arguments;
// refused where the likelihood there is not finite.
voskam::SegmentPoint finite_point(const voskam::SegmentData& data,
                                  const voskam::SegmentIndex& index, const arma::vec& beta,
                                  const index_vec& support, const arma::vec& level) {
  voskam::SegmentPoint pt = voskam::segment_point(data, index, beta, support, level);
  // A panel with events but a mean of 0 is one way to get here, as its log-likelihood is minus
  // infinity. Slopes and Newton steps taken from such a point would mean nothing.
  if (!std::isfinite(pt.loglik)) Rcpp::stop(routine_messages::segment_start);
  return pt;
}

// Lambda holds one increment per grid position, not a cumulative level. Zeros are allowed, and NaN
// and infinities fail the range test.
void check_lambda(const voskam::SegmentData& data, const arma::vec& lambda) {
  bool ok = lambda.n_elem == data.n_grid;
  for (arma::uword j = 0; ok && j < lambda.n_elem; ++j) ok = lambda(j) >= 0 && lambda(j) <= DBL_MAX;
  if (!ok) Rcpp::stop(routine_messages::segment_lambda);
}

// A subject per panel, below n_subjects, its panels consecutive (each
// subject's run of panels is read in one go).
void check_subjects(const voskam::SegmentData& data, const index_vec& panel_subject,
                    unsigned int n_subjects) {
  require_matrix_rows(n_subjects);
  if (panel_subject.n_elem != data.panel_count.n_elem) Rcpp::stop(routine_messages::pieces_subjects);
  std::vector<bool> seen(n_subjects, false);
  for (arma::uword k = 0; k < panel_subject.n_elem; ++k) {
    const unsigned int i = panel_subject(k);
    // The order of the tests matters: i is bounded before seen[i] is read, and k == 0 is settled
    // before panel_subject(k - 1). Subjects 0, 0, 2, 1 pass, as runs need not ascend, but 0, 1, 0
    // fails at the third panel. A subject split over two runs would lose the cross products
    // between them in score_products.
    const bool ok = i < n_subjects && (k == 0 || i == panel_subject(k - 1) || !seen[i]);
    if (!ok) Rcpp::stop(routine_messages::panel_subject_order);
    seen[i] = true;
  }
}

// Copying through the iterators gives R a plain vector, whereas Rcpp's own conversion of an
// arma::vec gives a one-column matrix.
Rcpp::NumericVector numeric(const arma::vec& x) {
  return Rcpp::NumericVector(x.begin(), x.end());
}

// Values pass unshifted: a support is 1-based on both sides. Panel, subject and observation
// numbers count from 0 in the core, and the routines that return them add 1 themselves.
Rcpp::IntegerVector integer(const index_vec& x) {
  Rcpp::IntegerVector out(x.n_elem);
  for (arma::uword i = 0; i < x.n_elem; ++i) out[i] = static_cast<int>(x(i));
  return out;
}

Rcpp::LogicalVector logical(const std::vector<bool>& x) {
  Rcpp::LogicalVector out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i];
  return out;
}

Rcpp::List certificate_list(const voskam::SegmentCertificate& c) {
  // Rcpp::stop throws, so a singular certificate ends the whole call, also when it comes from a
  // round of support_newton_cpp, and that round's state is not returned.
  if (c.singular) Rcpp::stop(routine_messages::segment_singular);
  return Rcpp::List::create(
      Rcpp::Named("rise") = c.rise, Rcpp::Named("held_rise") = c.held_rise,
      Rcpp::Named("held_total") = c.held_total, Rcpp::Named("baseline_gap") = c.baseline_gap,
      Rcpp::Named("n_rising") = static_cast<int>(c.n_rising),
      Rcpp::Named("n_held_rising") = static_cast<int>(c.n_held_rising),
      Rcpp::Named("tolerance") = c.tolerance, Rcpp::Named("baseline_ok") = c.baseline_ok,
      Rcpp::Named("finite") = c.finite, Rcpp::Named("lost") = logical(c.lost),
      Rcpp::Named("profile") = c.profile, Rcpp::Named("scale") = numeric(c.scale));
}

}  // namespace

// Calls segment_point directly rather than finite_point, so a point with a non-finite
// log-likelihood is reported through loglik and finite_rates instead of raising an error.
Rcpp::List segment_point_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                             const index_vec& support, const arma::vec& level) {
  check_segments(data);
  check_point(data, beta, support, level);
  const voskam::SegmentIndex index = voskam::segment_index(data);
  const voskam::SegmentPoint pt = voskam::segment_point(data, index, beta, support, level);
  // An empty vector has no minimum or maximum, so without any linear predictors the range is given
  // as 0, 0.
  const bool any = pt.eta.n_elem > 0;
  return Rcpp::List::create(
      Rcpp::Named("loglik") = pt.loglik, Rcpp::Named("finite_rates") = pt.finite_rates,
      Rcpp::Named("eta_range") =
          Rcpp::NumericVector::create(any ? pt.eta.min() : 0, any ? pt.eta.max() : 0),
      Rcpp::Named("flat") = logical(voskam::flat_levels(data, index, pt)),
      Rcpp::Named("mu") = numeric(pt.mu));
}

Rcpp::List segment_certificate_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                                   const index_vec& support, const arma::vec& level,
                                   double loglik_tol) {
  check_segments(data);
  check_point(data, beta, support, level);
  const voskam::SegmentIndex index = voskam::segment_index(data);
  const voskam::SegmentPoint pt = finite_point(data, index, beta, support, level);
  const voskam::SegmentSlopes slopes = voskam::segment_slopes(data, index, pt);
  // The last argument is the flag that segment_derivatives_cpp takes as observed. It is fixed to
  // true here, as it is in profile_scores.
  const voskam::SegmentDerivatives d = voskam::segment_derivatives(data, index, pt, true);
  return certificate_list(
      voskam::segment_certificate(data, index, pt, slopes, d, nullptr, loglik_tol));
}

// Runs one round: counts, trail and spread rebuild the state, support_newton updates the point and
// the state in place, and both go back to R. To go on, the caller passes the returned beta,
// support, level, counts, trail and spread into the next call.
Rcpp::List support_newton_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                              const index_vec& support, const arma::vec& level,
                              const voskam::NewtonSettings& settings, const arma::vec& counts,
                              const arma::mat& trail, const arma::vec& spread) {
  check_segments(data);
  check_point(data, beta, support, level);
  // The counts are read as unsigned: anything else would be cast undefined.
  const auto count_ok = [](double x) { return x >= 0 && x < 4294967296.0; };
  // The counts are iterations, then evaluations, held as doubles because R's integers end at
  // 2147483647. The trail needs a row per coefficient even when it has no columns, as at a fresh
  // start.
  if (counts.n_elem != 2 || !count_ok(counts(0)) || !count_ok(counts(1)) ||
      trail.n_rows != beta.n_elem || trail.n_cols > 10) {
    Rcpp::stop(routine_messages::segment_state);
  }
  const voskam::SegmentIndex index = voskam::segment_index(data);
  voskam::SegmentPoint pt = finite_point(data, index, beta, support, level);
  voskam::NewtonState state;
  state.iterations = static_cast<unsigned int>(counts(0));
  state.evaluations = static_cast<unsigned int>(counts(1));
  // Columns are pushed in order and written back in order below, so the sequence of the trail
  // survives the trip through R.
  for (arma::uword k = 0; k < trail.n_cols; ++k) state.trail.push_back(trail.col(k));
  state.spread.assign(spread.begin(), spread.end());
  const voskam::NewtonRound round = voskam::support_newton(data, index, pt, settings, state);
  const char* status = "top";
  switch (round.status) {
    case voskam::NewtonRound::Status::top:
      break;
    case voskam::NewtonRound::Status::stalled:
      status = "stalled";
      break;
    case voskam::NewtonRound::Status::max_iter:
      status = "max_iter";
      break;
    case voskam::NewtonRound::Status::watch:
      status = "watch";
      break;
    case voskam::NewtonRound::Status::round:
      status = "round";
      break;
    // No break is needed, as the stop throws: a singular round gives an R error and not a status
    // string.
    case voskam::NewtonRound::Status::singular:
      Rcpp::stop(routine_messages::segment_singular);
  }
  Rcpp::NumericMatrix trail_out(beta.n_elem, state.trail.size());
  for (size_t k = 0; k < state.trail.size(); ++k) {
    // R stores matrices by column, so vector k starts at k times the number of coefficients: with
    // 3 coefficients, the third vector fills elements 6 to 8.
    std::copy(state.trail[k].begin(), state.trail[k].end(), trail_out.begin() + k * beta.n_elem);
  }
  // The certificate is NULL unless the round made one, so the caller must test for that before
  // reading its fields. Both branches are wrapped as RObject because the conditional needs a
  // single type.
  return Rcpp::List::create(
      Rcpp::Named("status") = status, Rcpp::Named("beta") = numeric(pt.beta),
      Rcpp::Named("support") = integer(pt.support), Rcpp::Named("level") = numeric(pt.level),
      Rcpp::Named("loglik") = pt.loglik,
      Rcpp::Named("counts") = Rcpp::NumericVector::create(state.iterations, state.evaluations),
      Rcpp::Named("converged") = state.converged, Rcpp::Named("criterion") = state.criterion,
      Rcpp::Named("trail") = trail_out,
      Rcpp::Named("spread") = Rcpp::NumericVector(state.spread.begin(), state.spread.end()),
      Rcpp::Named("running_away") = round.running_away,
      Rcpp::Named("creeping") = round.creeping,
      Rcpp::Named("certificate") =
          round.has_certificate ? Rcpp::RObject(certificate_list(round.certificate))
                                : Rcpp::RObject(R_NilValue));
}

Rcpp::List support_pieces_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                              const index_vec& support, const arma::vec& level,
                              const index_vec& panel_subject) {
  check_segments(data);
  check_point(data, beta, support, level);
  if (panel_subject.n_elem != data.panel_count.n_elem) Rcpp::stop(routine_messages::pieces_subjects);
  const voskam::SegmentIndex index = voskam::segment_index(data);
  const voskam::SegmentPoint pt = finite_point(data, index, beta, support, level);
  const voskam::SupportPieces pieces = voskam::support_pieces(data, index, pt, panel_subject);
  // Both singular cases throw, so the list below is built only for status ok.
  switch (pieces.status) {
    case voskam::SupportPieces::Status::singular_levels:
      Rcpp::stop(routine_messages::pieces_singular_levels);
    case voskam::SupportPieces::Status::singular_block:
      Rcpp::stop(routine_messages::pieces_singular_block);
    case voskam::SupportPieces::Status::ok:
      break;
  }
  Rcpp::IntegerVector panel(pieces.panel.n_elem), subject(pieces.panel.n_elem);
  for (arma::uword i = 0; i < pieces.panel.n_elem; ++i) {
    // Row i of the pieces belongs to panel pieces.panel(i), which also finds its subject; both get
    // 1 added for R. With pieces.panel (0, 2) and panel_subject (0, 0, 1), panel becomes 1, 3 and
    // subject 1, 2.
    panel[i] = static_cast<int>(pieces.panel(i)) + 1;
    subject[i] = static_cast<int>(panel_subject(pieces.panel(i))) + 1;
  }
  return Rcpp::List::create(
      Rcpp::Named("panel") = panel, Rcpp::Named("subject") = subject,
      Rcpp::Named("Dt") = pieces.Dt, Rcpp::Named("mu") = numeric(pieces.mu),
      Rcpp::Named("K_Dt") = pieces.K_Dt, Rcpp::Named("K_e") = numeric(pieces.K_e));
}

Rcpp::List segment_derivatives_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                                   const index_vec& support, const arma::vec& level,
                                   bool observed) {
  check_segments(data);
  check_point(data, beta, support, level);
  const voskam::SegmentIndex index = voskam::segment_index(data);
  const voskam::SegmentPoint pt = finite_point(data, index, beta, support, level);
  const voskam::SegmentDerivatives d = voskam::segment_derivatives(data, index, pt, observed);
  return Rcpp::List::create(Rcpp::Named("gradient") = numeric(d.gradient),
                            Rcpp::Named("info") = d.info);
}

// Starts from increments, not from a support and levels. If no positive increment is below 1e-6 of
// the largest, the support is just the positive positions: lambda (0, 0.5, 0.2) gives 2, 3.
// Otherwise the core also weighs slopes and drops flat levels.
Rcpp::List fitted_support_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                              const arma::vec& lambda) {
  check_segments(data);
  if (beta.n_elem != data.Z.n_cols) Rcpp::stop(routine_messages::segment_beta);
  check_lambda(data, lambda);
  const voskam::SegmentIndex index = voskam::segment_index(data);
  const arma::vec eta = beta.n_elem ? arma::vec(data.Z * beta) : arma::vec();
  // Tested here because fitted_support returns only positions and has no status for an overflow. A
  // linear predictor of 710 is already too large, since exp leaves the range of a double just
  // below that.
  if (!arma::exp(eta).is_finite()) Rcpp::stop(routine_messages::segment_start);
  return Rcpp::List::create(
      Rcpp::Named("support") = integer(voskam::fitted_support(data, index, beta, lambda)));
}

// Omega comes back with a negative sign, as minus the sum over panels of A A' / mu, divided by
// n_subjects; S is the mean outer product of the scores. With one subject, one coefficient and one
// panel with A = 2, mu = 4 and 6 events, Omega is -4 / 4 = -1, the score is 2 (6 / 4 - 1) = 1 and
// S is 1.
Rcpp::List segment_covariance_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                                  const arma::vec& lambda, const index_vec& panel_subject,
                                  unsigned int n_subjects) {
  check_segments(data);
  if (beta.n_elem != data.Z.n_cols) Rcpp::stop(routine_messages::segment_beta);
  check_lambda(data, lambda);
  check_subjects(data, panel_subject, n_subjects);
  const voskam::SegmentIndex index = voskam::segment_index(data);
  const voskam::SegmentCovariance c =
      voskam::segment_covariance(data, index, beta, lambda, panel_subject, n_subjects);
  // The only failure reported. There is no finite_point here, because the core skips a panel whose
  // mean is below DBL_MIN instead of dividing by it.
  if (c.status == voskam::SegmentCovariance::Status::overflow) {
    Rcpp::stop(routine_messages::covariance_overflow);
  }
  return Rcpp::List::create(Rcpp::Named("Omega") = c.Omega, Rcpp::Named("S") = c.S,
                            Rcpp::Named("scores") = c.scores);
}

// Each coefficient in turn is raised by h, support_newton refits from the given support and levels
// with free and watch turned off, and each subject's change in log-likelihood is divided by h. A
// subject going from -3.00 to -3.02 with h = 0.01 scores -2.
Rcpp::List profile_scores_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                              const index_vec& support, const arma::vec& level, double h,
                              const voskam::NewtonSettings& settings,
                              const index_vec& panel_subject, unsigned int n_subjects) {
  check_segments(data);
  check_point(data, beta, support, level);
  check_subjects(data, panel_subject, n_subjects);
  // h is the divisor of the differences, so 0 is refused, as are negative, infinite and NaN steps.
  if (!(h > 0 && h <= DBL_MAX)) Rcpp::stop(routine_messages::profile_h);
  const voskam::SegmentIndex index = voskam::segment_index(data);
  // Called only for its stop; the point itself is dropped, since profile_scores computes its own.
  // Without this, a start that is not finite would be subtracted from every refit.
  finite_point(data, index, beta, support, level);
  const voskam::ProfileScores res = voskam::profile_scores(data, index, beta, support, level, h,
                                                           settings, panel_subject, n_subjects);
  // A failure at one coefficient ends the call, even if the scores of earlier ones are done. A
  // refit that merely did not converge is no failure: its scores are returned, with FALSE in
  // converged for that coefficient.
  switch (res.status) {
    case voskam::ProfileScores::Status::overflow:
      Rcpp::stop(routine_messages::profile_moved_overflow);
    case voskam::ProfileScores::Status::not_finite:
      Rcpp::stop(routine_messages::segment_start);
    case voskam::ProfileScores::Status::singular:
      Rcpp::stop(routine_messages::segment_singular);
    case voskam::ProfileScores::Status::ok:
      break;
  }
  return Rcpp::List::create(Rcpp::Named("scores") = res.scores,
                            Rcpp::Named("converged") = logical(res.converged),
                            Rcpp::Named("info") = res.info);
}

// M is square, with the coefficients first and then the levels, and sums over subjects the outer
// product of each one's score. With 2 coefficients, the first level is row and column 3 in R.
Rcpp::List score_products_cpp(const voskam::SegmentData& data, const arma::vec& beta,
                              const index_vec& support, const arma::vec& level,
                              const index_vec& panel_subject, unsigned int n_subjects) {
  check_segments(data);
  check_point(data, beta, support, level);
  check_subjects(data, panel_subject, n_subjects);
  const voskam::SegmentIndex index = voskam::segment_index(data);
  const voskam::SegmentPoint pt = finite_point(data, index, beta, support, level);
  return Rcpp::List::create(
      Rcpp::Named("M") = voskam::score_products(data, index, pt, panel_subject, n_subjects));
}

// Solves Q - C_s against each subject's g_s by Cholesky and sums the outer products of the
// solutions into V. Subjects count from 0 and may come in any order, as their sums are gathered by
// number, so check_subjects is not needed.
Rcpp::List leverage_sandwich_cpp(const arma::mat& Dt, const arma::mat& K_Dt, const arma::vec& K_e,
                                 const arma::mat& Q, const arma::vec& floor,
                                 const index_vec& subject, unsigned int n_subjects) {
  require_matrix_rows(n_subjects);
  const arma::uword K = Dt.n_rows, p = Dt.n_cols;
  // All sizes follow from Dt, a row per observation and a column per coefficient; the core loops
  // by these alone and does not compare shapes itself.
  bool ok = K_Dt.n_rows == K && K_Dt.n_cols == p && K_e.n_elem == K && subject.n_elem == K &&
            Q.n_rows == p && Q.n_cols == p && floor.n_elem == p;
  for (arma::uword k = 0; ok && k < K; ++k) ok = subject(k) < n_subjects;
  if (!ok) Rcpp::stop(routine_messages::leverage_shapes);
  const voskam::LeverageSandwich res =
      voskam::leverage_sandwich(Dt, K_Dt, K_e, Q, floor, subject, n_subjects);
  // When a pivot is not above 1e-6 of its floor, the core returns at that subject with V summed
  // only over the earlier ones. NULL keeps that partial sum from being taken for a result.
  return Rcpp::List::create(Rcpp::Named("exists") = res.exists,
                            Rcpp::Named("V") = res.exists ? Rcpp::RObject(Rcpp::wrap(res.V))
                                                          : Rcpp::RObject(R_NilValue));
}

// X is laid out with a column per observation and a row per coefficient, the transpose of the Dt
// that is returned.
Rcpp::List grouped_pieces_cpp(const arma::mat& X, const index_vec& subject,
                              const index_vec& group, const arma::vec& y, const arma::vec& mu,
                              unsigned int n_groups) {
  const arma::uword K = X.n_cols;
  bool ok = subject.n_elem == K && group.n_elem == K && y.n_elem == K && mu.n_elem == K;
  // Group is bounded because it indexes the group totals; subject is not, as it is only compared
  // or hashed. A mean of 0 passes and its observation is left out by the core.
  for (arma::uword k = 0; ok && k < K; ++k) ok = group(k) < n_groups && mu(k) <= DBL_MAX;
  if (!ok) Rcpp::stop(routine_messages::grouped_shapes);
  const voskam::GroupedPieces res = voskam::grouped_pieces(X, subject, group, y, mu, n_groups);
  Rcpp::IntegerVector kept(res.kept.n_elem);
  // Rows of Dt, mu, K_Dt and K_e follow kept, not the input. With mu (2, 0, 1), kept is 1, 3 and
  // Dt has two rows, so the caller must use kept to match them to its observations.
  for (arma::uword i = 0; i < res.kept.n_elem; ++i) kept[i] = static_cast<int>(res.kept(i)) + 1;
  return Rcpp::List::create(Rcpp::Named("kept") = kept, Rcpp::Named("Dt") = res.Dt,
                            Rcpp::Named("mu") = numeric(res.mu), Rcpp::Named("K_Dt") = res.K_Dt,
                            Rcpp::Named("K_e") = numeric(res.K_e));
}
