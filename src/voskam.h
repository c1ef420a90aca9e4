// Core of the panel count model: expected count of a cell =
// lambda[grid interval] * exp(x' beta); the count of a panel interval is
// Poisson with the sum of its cells' expected counts.
//
// Pure numerical functions on a read-only view of the expanded data, and the
// fits that loop over them; nothing here knows R. The routines reachable from
// R (routines.h) call these and turn a status into their fixed messages.
//
// Conventions:
// - Units are numbered from 0. A name says what it runs over by its prefix:
//   cell_* has one entry per cell (a column of X), panel_* one per panel
//   interval, and a vector named after a grid quantity (risk_total, lambda)
//   one per grid interval. A "total" is a sum over the cells of one grid
//   interval (risk_total S_j, risk_x_total S1_j, expected_total) or of one
//   panel interval (mu, the panel's expected count).
// - Symbols as in the comments: r (risk) = exp(x'beta) of a cell, mu the
//   expected count of a panel interval, z (expected) the E-step's expected
//   count of a cell, E (interval_mean) = S1 / S.
// - Every index is bounds-checked where it is first read in a call; a pass
//   that reads the same index again (the score pass after the E-step, say)
//   reads it unchecked only when an earlier pass of the same call has
//   checked it. A bad index ends the call with Armadillo's out-of-range
//   error.
// - Numerical trouble is a value (false, -Inf, a status); the function that
//   owns the loop decides what it means.
// - Loops run over cells, panels, grid intervals and subjects in increasing
//   order, and every sum starts at 0, so results do not depend on the
//   machine's threads.
#ifndef VOSKAM_VOSKAM_H
#define VOSKAM_VOSKAM_H

#include "arma_config.h"

#include <cfloat>
#include <cmath>
#include <vector>
#include <stdexcept>

namespace voskam {

using index_vec = arma::Col<unsigned int>;

// Column c of a matrix. Armadillo's colptr() binds a reference to
// mem[c * n_rows], undefined behaviour for a matrix without rows (no
// covariates), whose memory pointer is null; the pointer sum is defined.
inline const double* column(const arma::mat& m, arma::uword c) {
  return m.memptr() + c * m.n_rows;
}
inline double* column(arma::mat& m, arma::uword c) {
  return m.memptr() + c * m.n_rows;
}

// A view of the expanded panel data; owns nothing.
struct PanelData {
  const arma::mat& X;               // p x n_cells covariates, one column per cell
  const index_vec& cell_subject;    // subject of each cell
  const index_vec& cell_grid;       // grid interval of each cell
  const index_vec& cell_panel;      // panel interval of each cell
  const arma::vec& panel_count;     // observed count of each panel interval
  const index_vec& panel_subject;   // subject of each panel interval
  unsigned int n_subjects;
  unsigned int n_grid;
  unsigned int n_panels;            // always panel_count.n_elem
};

PanelData make_panel_data(const arma::mat& X, const index_vec& cell_subject,
                          const index_vec& cell_grid, const index_vec& cell_panel,
                          const arma::vec& panel_count,
                          const index_vec& panel_subject,
                          unsigned int n_subjects, unsigned int n_grid);

struct Parameters {
  arma::vec beta;    // one per row of X
  arma::vec lambda;  // one per grid interval
};

// Scratch vectors of the passes over the cells, kept from pass to pass so
// that a fit allocates them once rather than once per pass. Nothing in them
// outlives a pass: every function that takes one sets what it reads.
struct Workspace {
  arma::vec risk, risk_total, mu, expected_total, expected, score, delta, loglik;
  arma::mat risk_x_total, info;
};

// How many iterations (or cycles) of each long loop pass between checks for
// a user interrupt. The profile-likelihood gradient checks before each
// coefficient.
constexpr unsigned int em_fit_interrupt_period = 10;
constexpr unsigned int mean_fit_interrupt_period = 20;
constexpr unsigned int profile_lambda_interrupt_period = 20;

// max|curr - prev| / (eps + max|prev|)
double rel_change(const arma::vec& prev, const arma::vec& curr, double eps);

// True when every entry is finite (|x| <= DBL_MAX).
bool all_finite(const arma::vec& v);

// Refuses a coefficient vector too short for X, which would otherwise be
// read past its end.
void require_coefficients(const arma::vec& beta, const arma::mat& X,
                          const char* name);
// The error it raises, for callers with stricter rules.
std::invalid_argument coefficient_count_error(const arma::vec& beta,
                                              const arma::mat& X,
                                              const char* name);

// r_c = exp(x_c' beta), the linear predictor summed in increasing k.
arma::vec cell_risk(const arma::mat& X, const arma::vec& beta);
void cell_risk_into(const arma::mat& X, const arma::vec& beta, arma::vec& risk);

// cell_risk, then risk_totals unless a risk is not finite (false).
bool risks_and_totals(const arma::mat& X, const arma::vec& beta,
                      const index_vec& cell_grid, unsigned int n_grid,
                      arma::vec& risk, arma::vec& risk_total,
                      arma::mat& risk_x_total);

// S_j = sum of r_c and S1_j = sum of r_c x_c over the cells of interval j.
void risk_totals(const arma::mat& X, const index_vec& cell_grid,
                 unsigned int n_grid, const arma::vec& risk,
                 arma::vec& risk_total, arma::mat& risk_x_total);

// S_j alone, for callers that need no covariate sums.
arma::vec grid_risk_total(const index_vec& cell_grid, unsigned int n_grid,
                          const arma::vec& risk);

// E_j = S1_j / S_j, or a zero column when S_j < DBL_MIN.
arma::mat interval_mean(const arma::vec& risk_total,
                        const arma::mat& risk_x_total);

arma::vec panel_totals(const PanelData& data, const arma::vec& risk,
                       const arma::vec& lambda);
void panel_totals_into(const PanelData& data, const arma::vec& risk,
                       const arma::vec& lambda, arma::vec& mu);
arma::vec estep(const PanelData& data, const arma::vec& risk,
                const arma::vec& lambda, const arma::vec& mu);
void estep_into(const PanelData& data, const arma::vec& risk,
                const arma::vec& lambda, const arma::vec& mu,
                arma::vec& expected);
arma::vec mstep_lambda(const PanelData& data, const arma::vec& expected,
                       const arma::vec& risk_total);

// The E-step's expected count of cell c: its panel's count split in
// proportion to r * lambda; nothing when the panel mean is (numerically) 0.
inline double expected_count(const PanelData& data, const arma::vec& risk,
                             const arma::vec& lambda, const arma::vec& mu,
                             arma::uword c) {
  const unsigned int k = data.cell_panel(c);
  const double m = mu(k);
  if (!(m >= DBL_MIN)) return 0.0;
  const double count = data.panel_count(k);
  if (!(count > 0)) return 0.0;
  const double r = risk(c);
  const double l = lambda(data.cell_grid(c));
  return ((r * l) * count) / m;
}

// estep followed by mstep_lambda, without storing the per-cell expected
// counts: `expected_total` receives their sums per grid interval.
// `lambda_out` may be `lambda`.
void baseline_update(const PanelData& data, const arma::vec& risk,
                     const arma::vec& lambda, const arma::vec& mu,
                     const arma::vec& risk_total, arma::vec& expected_total,
                     arma::vec& lambda_out);

// total_j / risk_total_j, or 0 where the risk total is below DBL_MIN: the
// baseline increment that a count total gives an interval.
void divide_by_risk_total(const arma::vec& total, const arma::vec& risk_total,
                          arma::vec& lambda);

arma::vec subject_loglik(const PanelData& data, const arma::vec& mu);
void subject_loglik_into(const PanelData& data, const arma::vec& mu,
                         arma::vec& loglik);
// The same with log(N_k!) of every panel given: `log_factorial`, one entry
// per panel interval, is a constant of the fit (log_factorials()).
void subject_loglik_into(const PanelData& data, const arma::vec& mu,
                         const arma::vec& log_factorial, arma::vec& loglik);
arma::vec log_factorials(const PanelData& data);
double loglik_at(const PanelData& data, const Parameters& params);
double loglik_at(const PanelData& data, const Parameters& params,
                 const arma::vec& log_factorial, Workspace& work);

// Sum of per-subject log-likelihoods in Armadillo's order (even and odd
// positions apart, then added).
double total_loglik(const arma::vec& ll);

void weighted_score(const arma::mat& X, const index_vec& cell_grid,
                    unsigned int n_grid, const arma::vec& risk,
                    const arma::vec& expected, const arma::vec& risk_total,
                    const arma::mat& risk_x_total, arma::vec& score,
                    arma::mat& info);

// (1/N) sum_i u_i u_i' over the rows u_i of an N x p matrix of per-subject
// contributions (N = its number of rows).
arma::mat mean_outer_product(const arma::mat& scores);

// Adds residual_c (x_c - E_g(c)) to the row of each cell's subject: the
// subjects' contributions to a score whose covariates are centred at their
// interval means. Reads nothing when X has no rows.
void add_centred_scores(const arma::mat& X, const index_vec& cell_subject,
                        const index_vec& cell_grid, const arma::mat& mean,
                        const arma::vec& residual, arma::mat& scores);

// Newton step info * delta = score; never an approximate solution.
bool solve_newton(const arma::mat& info, const arma::vec& score,
                  arma::vec& delta);

bool em_step(const PanelData& data, const Parameters& in, Parameters& out);
bool em_step(const PanelData& data, const Parameters& in, Parameters& out,
             Workspace& work);

arma::vec profile_lambda(const PanelData& data, const arma::vec& risk,
                         const arma::vec& risk_total, arma::vec lambda,
                         unsigned int max_iter, double tol,
                         unsigned int& iterations, bool& converged);

// ---- The fits: each loop returns its outcome as a record with a status.

// The EM fit of beta and lambda from `start`, accelerated by squared
// extrapolation when `accelerate` (em_fit.cpp).
struct EmFit {
  enum class Status { converged_or_stopped, pass_failed, second_pass_failed };
  Status status = Status::converged_or_stopped;
  Parameters params;
  double loglik = 0;
  unsigned int iterations = 0, passes = 0;
  bool converged = false;
  double criterion = 0;
};
EmFit em_fit(const PanelData& data, Parameters start, unsigned int max_iter,
             double tol, bool accelerate);

// The pieces of the sandwich variance at (beta, lambda) (covariance.cpp):
// omega = minus the subject-averaged information, outer = the average outer
// product of the subjects' scores (the routines' "S"), scores = those
// scores.
struct Covariance {
  enum class Status { ok, overflow };
  Status status = Status::ok;
  arma::mat omega, outer, scores;
};
Covariance covariance(const PanelData& data, const arma::vec& beta,
                      const arma::vec& lambda);

// Per-subject forward differences of the profile log-likelihood in each
// coefficient, the baseline re-maximised from `lambda` (profile_gradient.cpp).
// iterations and converged: one entry for beta itself, then one per
// coefficient.
struct ProfileGradient {
  enum class Status { ok, overflow, perturbed_overflow };
  Status status = Status::ok;
  arma::mat gradient;
  arma::vec iterations, converged;
};
ProfileGradient profile_gradient(const PanelData& data, const arma::vec& beta,
                                 const arma::vec& lambda, double h,
                                 unsigned int max_iter, double tol);

// Cells with given counts, the data of the estimating equation.
struct CountData {
  const arma::mat& X;
  const index_vec& cell_subject;
  const index_vec& cell_grid;
  const arma::vec& cell_count;
  unsigned int n_subjects;
  unsigned int n_grid;
};

// Newton-Raphson on the estimating equation of the mean model, and its
// sandwich pieces at the solution (estimating_equation.cpp): baseline =
// the mean function at each grid time (the routine's "mu"), omega, outer
// and scores as for Covariance.
struct MeanFit {
  enum class Status { ok, overflow, singular, overflow_at_solution };
  Status status = Status::ok;
  arma::vec beta, baseline;
  arma::mat omega, outer, scores;
  unsigned int iterations = 0;
  bool converged = false;
  double criterion = 0;
};
MeanFit mean_fit(const CountData& data, arma::vec beta_start,
                 unsigned int max_iter, double tol);

// The weighted isotonic (non-decreasing) regression of total / weight, all
// weights positive, by pooling adjacent violators (pseudo_likelihood.cpp):
// the block of each element (from 0) and each block's sums, whose ratios
// increase strictly.
struct IsotonicBlocks {
  index_vec block;
  arma::vec total, weight;
};
IsotonicBlocks isotonic_blocks(const arma::vec& total, const arma::vec& weight);

// The profile pseudo-log-likelihood of running totals at beta, without
// the Poisson constant: the blocks of grid times on which the isotonic
// baseline is flat, its level and events in each block, and the range of
// the linear predictor. `overflow` where a risk is not finite, `no_risk`
// where every risk at a grid time underflowed.
struct PseudoProfile {
  enum class Status { ok, overflow, no_risk };
  Status status = Status::ok;
  index_vec block;
  arma::vec level, total;
  double loglik = 0, eta_min = 0, eta_max = 0;
};
PseudoProfile pseudo_profile(const CountData& data, const arma::vec& beta);

// The mean fit's score pieces at beta (no step) with the grid times pooled
// into the blocks `block` (one per grid time, from 0): minus the
// subject-averaged information, the average outer product of the subjects'
// scores, and the scores. `ok` false where a rate overflows.
struct BlockFit {
  bool ok = true;
  arma::mat omega, outer, scores;
};
BlockFit block_fit(const CountData& data, const arma::vec& beta, const index_vec& block,
                   unsigned int n_blocks);

// Whether the fitted rates' spread, one entry per step, has drawn apart at
// every one of the last ten steps to beyond e^30 (a maximum at infinity:
// Newton steps then go on at about the same size for ever); whether an
// iteration after `iterations` steps may be creeping toward a top at
// infinity (at 100, 200, 400, ... steps, a spread above 8 that grew over
// the last ten).
bool running_away(const std::vector<double>& spread);
bool creeping(unsigned int iterations, const std::vector<double>& spread);

// Maximum pseudo-likelihood of running totals (pseudo_fit.cpp): Newton
// steps on l_p with its blocks found afresh at every trial point, halved
// until l_p rises. Runs from `beta` (updated in place) until the top,
// `max_iter` iterations in all, or, with the rates' spread running away,
// a point where the caller wants to look; `start` where l_p is not defined
// at the start (a rate overflows, or every risk at a grid time underflows).
struct PseudoSettings {
  unsigned int max_iter = 100;
  double tol = 1e-6;
};
struct PseudoState {
  unsigned int iterations = 0;
  bool converged = false;
  double criterion = INFINITY;
  std::vector<arma::vec> trail;  // the last ten coefficient vectors
  std::vector<double> spread;    // the rates' spread after each step
};
struct PseudoRound {
  enum class Status { top, max_iter, watch, start };
  Status status = Status::top;
  PseudoProfile at;  // l_p and its blocks at the point reached
};
PseudoRound pseudo_fit(const CountData& data, arma::vec& beta, const PseudoSettings& settings,
                       PseudoState& state);

// The likelihood on the segments between visits (segments.cpp): a segment
// is the stretch of a panel interval from one visit time to the next with
// one row of covariates, from grid position `seg_start` to `seg_end`
// (positions 0..n_grid, the grid interval j running from position j - 1 to
// j). The baseline is given by its levels at its support, grid intervals
// numbered from 1 and increasing, a level holding from the end of its
// support interval to the end of the next. A view; owns nothing.
struct SegmentData {
  const arma::mat& Z;               // n_segments x p covariates
  const index_vec& seg_start;
  const index_vec& seg_end;
  const index_vec& seg_panel;       // panel interval of each segment
  const arma::vec& panel_count;
  unsigned int n_grid;
};

// The segments of each panel, in order: those of panel k are
// order[first[k]] .. order[first[k + 1] - 1].
struct SegmentIndex {
  index_vec first, order;
};
SegmentIndex segment_index(const SegmentData& data);

// The panel means at a point: a segment's rate r = exp(z'beta), its mean
// a = r (level at its end - level at its start), the support points at or
// before its start and end (qb, qe: 0 before the first), the panels' means
// mu and the log-likelihood without the constants log N! (-Inf where a rate
// overflows or a panel with events has no mean).
struct SegmentPoint {
  arma::vec beta;
  index_vec support;
  arma::vec level;
  arma::vec eta, r, a, mu;
  index_vec qb, qe;
  double loglik = 0;
  bool finite_rates = true;
};
SegmentPoint segment_point(const SegmentData& data, const SegmentIndex& index,
                           const arma::vec& beta, const index_vec& support,
                           const arma::vec& level);

// At every grid interval: the derivative of the log-likelihood in its
// increment (raising the baseline from there on), minus the second
// derivative, and the risk of the segments that cover it.
struct SegmentSlopes {
  arma::vec slope, curvature, risk;
};
SegmentSlopes segment_slopes(const SegmentData& data, const SegmentIndex& index,
                             const SegmentPoint& pt);

// The gradient and minus the Hessian (the expected information instead
// with observed = false) of the log-likelihood in (beta, levels).
struct SegmentDerivatives {
  arma::vec gradient;
  arma::mat info;
};
SegmentDerivatives segment_derivatives(const SegmentData& data, const SegmentIndex& index,
                                       const SegmentPoint& pt, bool observed);

// Where the quadratic model with `gradient` and `info` at theta (p free
// coefficients, then levels) is highest with no increment negative; false
// where the information cannot be inverted even with a ridge.
bool model_maximum(const arma::vec& theta, arma::uword p, const arma::vec& gradient,
                   const arma::mat& info, arma::vec& out);

// Whether the baseline is the best for the coefficients to a rise of `tol`,
// and the largest relative gap between the events and those expected.
double baseline_gap(const SegmentPoint& pt, const SegmentSlopes& slopes);
bool baseline_settled(const SegmentPoint& pt, const SegmentSlopes& slopes, double tol);
extern const double off_support_ratio;
// How far below those of the support points a held increment's events may
// be, relative to those expected, for its derivative to count as 0.
extern const double loose_ratio;
// The share of the largest rise a held increment must offer to join the
// support in a Newton step.
extern const double join_fraction;

// The levels that no panel with events starts or ends at (flat directions
// of the likelihood).
std::vector<bool> flat_levels(const SegmentData& data, const SegmentIndex& index,
                              const SegmentPoint& pt);

// The conditions of a maximum at a point (see the certificate of the R
// layer): the rise a held increment or the Newton step offers, whether the
// baseline is settled, and the coefficients' information with the
// baseline profiled out, each parameter scaled to unit information
// (`profile`, on the scale `scale`); `lost` marks coefficients without
// information, and `finite` whether the information is finite at all.
// The rises of the increments held at 0 (held_gain()): the largest, their
// total and how many rise. Each panel's mean is a sum of increments with
// non-negative weights, so the information in the increments has no
// negative entry, and raising any of them together under the quadratic
// model gains no more than the total of what each gains alone.
struct HeldGains {
  double largest = 0, total = 0;
  unsigned int rising = 0;
};
HeldGains held_gains(const arma::vec& gain);
// The grid interval of largest gain between each two support points (and
// before the first and after the last), among those gaining `threshold`
// or more and more than 0.
std::vector<unsigned int> best_in_gaps(const arma::vec& gain, const index_vec& support,
                                       double threshold);

struct SegmentCertificate {
  double rise = 0, held_rise = 0, held_total = 0, baseline_gap = 0, tolerance = 0;
  unsigned int n_rising = 0, n_held_rising = 0;
  bool baseline_ok = true, finite = true, singular = false;
  std::vector<bool> lost;
  arma::mat profile;
  arma::vec scale;
};
double certificate_tolerance(double objective, double loglik_tol);
SegmentCertificate segment_certificate(const SegmentData& data, const SegmentIndex& index,
                                       const SegmentPoint& pt, const SegmentSlopes& slopes,
                                       const SegmentDerivatives& d, const double* rise,
                                       double loglik_tol);

// Newton steps with support reduction (Groeneboom, Jongbloed & Wellner
// 2008) from `pt` on the coefficients and the levels jointly, or with
// free = false on the levels alone. Runs until the top, `max_iter`
// iterations in all, or a point where the caller wants to look: the rates'
// spread running away or creeping (with `watch`), or `round_seconds` gone.
struct NewtonSettings {
  bool free = true, watch = false;
  unsigned int max_iter = 1000;
  double tol = 1e-6, loglik_tol = 1e-8, certificate_loglik_tol = 1e-8;
  double round_seconds = 0;
};
struct NewtonState {
  unsigned int iterations = 0, evaluations = 1;
  bool converged = false;
  double criterion = INFINITY;
  std::vector<arma::vec> trail;  // the last ten coefficient vectors
  std::vector<double> spread;    // the rates' spread after each step
};
struct NewtonRound {
  enum class Status { top, stalled, max_iter, watch, round, singular };
  Status status = Status::top;
  bool running_away = false, creeping = false, has_certificate = false;
  SegmentCertificate certificate;
};
NewtonRound support_newton(const SegmentData& data, const SegmentIndex& index,
                           SegmentPoint& pt, const NewtonSettings& settings,
                           NewtonState& state);

// The pieces of the small-sample correction of the likelihood sandwich on
// segments (Mancl & DeRouen 2001), at a point: for the panels with a mean
// (`panel`, in order), their derivatives in the coefficients with the
// levels profiled out under the expected information (Dt), their means and
// the solutions of each subject's block V_i - L_i (times 1 + 1e-8 on the
// diagonal) for Dt and the residuals. `singular_levels` where the levels'
// expected information is not positive definite, `singular_block` where a
// subject's block cannot be solved.
struct SupportPieces {
  enum class Status { ok, singular_levels, singular_block };
  Status status = Status::ok;
  index_vec panel;
  arma::mat Dt, K_Dt;
  arma::vec mu, K_e;
};
SupportPieces support_pieces(const SegmentData& data, const SegmentIndex& index,
                             const SegmentPoint& pt, const index_vec& panel_subject);

// Sums over the segments covering each grid interval of the columns of
// `x` (one row per segment), segments of rates far apart summed apart.
arma::mat cover_sums(const SegmentData& data, const arma::vec& eta, const arma::mat& x);

// What the variances and bands of a likelihood fit take from it
// (segment_variance.cpp). `lambda` holds the baseline's increment at every
// grid interval; `panel_subject` the subject (0-based, below `n_subjects`)
// of each panel, a subject's panels consecutive.
//
// The support of a fitted baseline: where its increments are positive,
// less those that EM left small and whose slope says they are 0 at the
// maximum, less the levels no panel with events moves.
index_vec fitted_support(const SegmentData& data, const SegmentIndex& index,
                         const arma::vec& beta, const arma::vec& lambda);

// The pieces of the likelihood sandwich: each subject's score of beta with
// every cell's covariates centred at the risk-weighted mean of its grid
// interval (`scores`), their average outer product (`S`) and minus the
// average information so centred (`Omega`), as the covariance routine
// gives them on cells.
struct SegmentCovariance {
  enum class Status { ok, overflow };
  Status status = Status::ok;
  arma::mat Omega, S, scores;
};
SegmentCovariance segment_covariance(const SegmentData& data, const SegmentIndex& index,
                                     const arma::vec& beta, const arma::vec& lambda,
                                     const index_vec& panel_subject, unsigned int n_subjects);

// The subjects' profile-likelihood scores by forward differences: each
// coefficient moved by h in turn, the baseline maximised again from the
// fit's by the Newton fit of the levels alone (with `settings`' limits),
// and the change of every subject's log-likelihood over h; whether each of
// those fits converged; the observed information at the fit.
struct ProfileScores {
  enum class Status { ok, overflow, not_finite, singular };
  Status status = Status::ok;
  arma::mat scores, info;
  std::vector<bool> converged;
};
ProfileScores profile_scores(const SegmentData& data, const SegmentIndex& index,
                             const arma::vec& beta, const index_vec& support,
                             const arma::vec& level, double h, const NewtonSettings& settings,
                             const index_vec& panel_subject, unsigned int n_subjects);

// The sum over the subjects of the outer products of their scores in
// (beta, levels) at a point.
arma::mat score_products(const SegmentData& data, const SegmentIndex& index,
                         const SegmentPoint& pt, const index_vec& panel_subject,
                         unsigned int n_subjects);

// The Mancl & DeRouen (2001) corrected middle of a sandwich from its
// pieces (one row per observation: Dt, K_Dt = (V_i - L_i)^-1 Dt and
// K_e = (V_i - L_i)^-1 e within each subject's block, its subject from 0):
// sum_s u_s u_s' with u_s = (Q - C_s)^-1 g_s, C_s = sum Dt K_Dt' and
// g_s = sum Dt K_e over the subject's rows, Q = Dt' diag(1 / mu) Dt.
// `exists` false where a Cholesky pivot of some Q - C_s falls to 1e-6 of
// `floor` (Q's own pivots squared): a subject whose visits alone carry the
// information on a coefficient (leverage 1), for which the correction
// does not exist.
struct LeverageSandwich {
  bool exists = true;
  arma::mat V;
};
LeverageSandwich leverage_sandwich(const arma::mat& Dt, const arma::mat& K_Dt, const arma::vec& K_e,
                                   const arma::mat& Q, const arma::vec& floor,
                                   const index_vec& subject, unsigned int n_subjects);

// The pieces of that correction where every baseline parameter is the
// level of one group of observations (a visit time, a block): observation k
// of `subject[k]` in `group[k]` (both from 0) has covariates X.col(k),
// response y[k] and mean mu[k] = level(group) exp(x'beta). Then Dt[k] =
// mu[k] (x[k] - xbar(group)), xbar weighted by mu, and the inverse of the
// subject's block V_i - L_i (Sherman-Morrison within each group) adds
// 1 / (S(group) - m) to diag(1 / mu), S the group's total mean and m the
// subject's own there (0 where the subject holds all of the group's mean).
// Only observations with a positive mean take part (`kept`, in order).
struct GroupedPieces {
  index_vec kept;
  arma::mat Dt, K_Dt;
  arma::vec mu, K_e;
};
GroupedPieces grouped_pieces(const arma::mat& X, const index_vec& subject,
                             const index_vec& group, const arma::vec& y, const arma::vec& mu,
                             unsigned int n_groups);

// Returns when no user interrupt is pending and throws otherwise. Defined
// by the host (the R entry layer, or the C++ test program).
void check_interrupt();

// The estimator for visits that may depend on the patient (shape.cpp):
// the shape F of the baseline, piecewise linear between `knots` with
// increments exp(eta_l) over knot interval l (eta_0 = 0), from the
// likelihood of the counts given each subject's total at its last visit;
// then the rate exp(alpha + z'beta) from the Poisson score of y = m / F(T_K).
// Intervals between visits: their ends `left`, `right` (times), `count`,
// `subject` (from 0).
struct ShapeModel {
  arma::vec knots;
  arma::vec from, to;  // each interval's ends as knot interval + share of it
  arma::vec count;
  index_vec subject;
  arma::vec last, total;  // each subject's last visit time and total count
  unsigned int n_subjects;
};
ShapeModel shape_model(const arma::vec& left, const arma::vec& right, const arma::vec& count,
                       const index_vec& subject, unsigned int n_subjects,
                       const arma::vec& knots);

// The conditional log-likelihood at eta and, with `derivatives`, its
// gradient and Hessian in all of eta (and with `per_subject` each
// subject's gradient, a column each); `finite` false where an interval
// with events has no rise of F.
struct ShapePoint {
  arma::vec eta;
  double loglik = 0;
  bool finite = false;
  arma::vec gradient;
  arma::mat hessian, subject_score;
};
ShapePoint shape_point(const ShapeModel& m, const arma::vec& eta, bool derivatives,
                       bool per_subject);

// F at `times`.
arma::vec shape_at(const ShapeModel& m, const arma::vec& eta, const arma::vec& times);

// Each subject's y = total / max(F(last), 1 / n).
arma::vec shape_ratio(const ShapeModel& m, const arma::vec& eta);

// Newton steps with step halving in eta_1..eta_L-1 from `eta` (shifted to
// eta_0 = 0), until no step promises a rise of more than tol (|loglik| + 1).
// An increment that the fit drives to 0 (below 1e-6 of F's rise, and the
// likelihood falling as it grows) is at the boundary of the sieve, where
// the maximum is: it is `held` there, out of the certificate and the
// sandwich. `definite` where the information in the others is positive
// definite.
struct ShapeFit {
  enum class Status { running, converged, stalled, max_iter, singular, not_finite };
  Status status = Status::running;
  unsigned int iterations = 0;
  bool definite = false;
  std::vector<bool> held;
  ShapePoint point;
};
ShapeFit shape_fit(const ShapeModel& m, arma::vec eta, unsigned int max_iter, double tol);

// The Poisson score equation sum x (y - exp(x'theta)) = 0, x = (1, z), z a
// column of Z per subject: theta = (alpha, beta) and the means, and at the
// last theta the working log-likelihood sum y x'theta - mu, its score and
// its information sum mu x x' (what the certificate reads).
struct RateFit {
  enum class Status { running, converged, max_iter, singular, no_events };
  Status status = Status::running;
  unsigned int iterations = 0;
  arma::vec theta, mu, score;
  arma::mat information;
  double loglik = 0;
};
RateFit rate_fit(const arma::mat& Z, const arma::vec& y, unsigned int max_iter, double tol);

// The sandwich of (eta_1..eta_L-1, alpha, beta) from the subjects' stacked
// estimating functions `psi` (a column each: the conditional score, and x
// (y - mu) with y depending on eta), `D` the derivative of their sum, and
// V = D^-1 (psi psi') D^-T where D is invertible (`exists`), and the
// subjects' `influence` on the coefficients beta, the last rows of
// -D^-1 psi (a column each). The eta_l that are `held` (if given, one flag
// per eta) are left out of all of them.
// With the small-sample correction of Mancl & DeRouen, the rate equation's
// residual of each subject is divided by 1 - h, h its `leverage` there:
// `V_corrected`, which exists (`corrected_exists`) where no leverage is 1;
// where one is, `alone` is the direction in beta that its subject alone
// informs, (sum mu x x')^-1 x of that subject without its alpha.
struct ShapeSandwich {
  arma::mat psi, D, V, influence, V_corrected;
  arma::vec leverage, alone;
  bool exists = false, corrected_exists = false;
};
ShapeSandwich shape_sandwich(const ShapeModel& m, const arma::vec& eta, const arma::mat& Z,
                             const arma::vec& theta, const std::vector<bool>& held = {});

// Per covariate (a row of X, whose columns are visits), over the visits
// `rows` in their order (covariates.cpp): whether every value is 0 or 1
// (`binary`), the sums of `value` over the visits where it is 1 (`on`)
// and where it is 0 (`off`), and whether it differs between two
// consecutive of those visits with the same `subject` (`varying`).
struct CovariateSummary {
  arma::uvec binary, varying;
  arma::vec on, off;
};
CovariateSummary covariate_summary(const arma::mat& X, const index_vec& rows,
                                   const arma::vec& value, const index_vec& subject);

}  // namespace voskam

#endif
