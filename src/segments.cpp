// The likelihood on the segments between visits, and its maximisation.
//
// The count of a panel interval is Poisson with mean
//   mu_k = sum over its segments s of exp(z_s'beta) (Lambda(e_s) - Lambda(b_s)),
// so the likelihood depends on the baseline only through its values at the
// grid times, and nothing expands a segment into one cell per grid interval
// it covers (on continuous visit times that expansion grows as subjects x
// visit times).
//
// At the maximum most baseline increments are 0 (Groeneboom & Wellner 1992,
// Birkhauser). The fit works on the support, the grid intervals with a
// positive increment, as the support reduction algorithm does (Groeneboom,
// Jongbloed & Wellner 2008, Scand. J. Statist.): Newton steps in the
// coefficients and the baseline's levels at the support jointly, projected
// onto non-negative increments, so that increments that reach 0 leave the
// support, while grid intervals whose directional derivative is positive
// join it. A panel's mean depends on the levels at its two ends only.
#include "voskam.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

namespace voskam {

const double off_support_ratio = 1e-3;
const double loose_ratio = 1e-8;
const double join_fraction = 1e-2;

namespace {

constexpr double neg_inf = -std::numeric_limits<double>::infinity();

// The number of support points at or before each grid position 0..n_grid.
index_vec support_count(const index_vec& support, unsigned int n_grid) {
  index_vec count(n_grid + 1, arma::fill::zeros);
  for (arma::uword i = 0; i < support.n_elem; ++i) count.at(support(i)) += 1;
  for (arma::uword k = 1; k <= n_grid; ++k) count(k) += count(k - 1);
  return count;
}

// The residual factor v = N / mu - 1 and weight w of each panel.
void panel_weights(const SegmentData& data, const SegmentPoint& pt, bool observed,
                   arma::vec& v, arma::vec& w) {
  const arma::uword n = data.panel_count.n_elem;
  v.set_size(n);
  w.set_size(n);
  for (arma::uword k = 0; k < n; ++k) {
    const double N = data.panel_count(k), mu = pt.mu(k);
    const bool pos = N > 0;
    v(k) = (pos ? N / mu : 0) - 1;
    if (observed) {
      w(k) = pos ? N / (mu * mu) : 0;
    } else {
      w(k) = mu > 0 ? 1 / mu : 0;
    }
  }
}

// The inverse of a positive-definite matrix from its upper Cholesky factor,
// in place; false where LAPACK finds the factor singular.
bool invert_from_factor(arma::mat& factor) {
  if (factor.n_elem == 0) return true;
  char uplo = 'U';
  arma::blas_int n = static_cast<arma::blas_int>(factor.n_rows), info = 0;
  arma::lapack::potri(&uplo, &n, factor.memptr(), &n, &info);
  if (info != 0) return false;
  factor = arma::symmatu(factor);
  return true;
}

// The inverse of the information applied to vectors, from a Cholesky
// factor of the information with each parameter scaled to unit information
// (where the fitted rates run far apart the levels' information spans many
// orders of magnitude, and a ridge in proportion to the largest would
// freeze the smallest) and, where that is not positive definite (far from
// the maximum, or a level that only panels without events move), a small
// ridge added.
class InverseInformation {
 public:
  bool build(const arma::mat& info) {
    const arma::uword n = info.n_rows;
    if (n == 0) {
      scale_.reset();
      factor_.reset();
      return true;
    }
    const arma::vec d = info.diag();
    const arma::vec ad = arma::abs(d);
    const double top = std::max(ad.max(), 1e-300);
    // A parameter without information is scaled as a typical one: the
    // ridge then lets its increment go to 0, where the fit will hold it.
    const double tiny = 1e-300 * top;
    const arma::vec big = ad.elem(arma::find(ad > tiny));
    const double least = big.n_elem ? arma::median(big) : 1.0;
    scale_.set_size(n);
    bool all_positive = true;
    for (arma::uword i = 0; i < n; ++i) {
      scale_(i) = 1 / std::sqrt(ad(i) > tiny ? ad(i) : least);
      all_positive &= d(i) > tiny;
    }
    const arma::mat scaled = info % (scale_ * scale_.t());
    std::vector<double> ridges;
    if (all_positive) ridges.push_back(0);
    for (int e = -10; e <= 2; e += 2) ridges.push_back(std::pow(10.0, e));
    if (factor(scaled, ridges)) return true;
    scale_.ones(n);
    ridges.assign(1, 0);
    for (int e = -10; e <= 0; e += 2) ridges.push_back(top * std::pow(10.0, e));
    return factor(info, ridges);
  }

  // The inverse itself, from the factor: where the constrained step holds
  // hundreds of increments one after another, each hold's two triangular
  // solves (reading the whole factor twice) cost more than this once.
  arma::mat inverse() const {
    arma::mat g = factor_;
    if (!invert_from_factor(g)) return arma::mat();
    g.each_col() %= scale_;
    g.each_row() %= scale_.t();
    return g;
  }

  // The inverse times the columns of y.
  arma::mat apply(const arma::mat& y) const {
    if (y.n_elem == 0) return y;
    arma::mat x = y.each_col() % scale_;
    x = arma::solve(arma::trimatl(lower_), x, arma::solve_opts::fast);
    x = arma::solve(arma::trimatu(factor_), x, arma::solve_opts::fast);
    return x.each_col() % scale_;
  }

 private:
  // The first ridge that leaves the factor well enough conditioned.
  bool factor(const arma::mat& m, const std::vector<double>& ridges) {
    const arma::uword n = m.n_rows;
    for (double ridge : ridges) {
      arma::mat a = m;
      if (ridge != 0) a.diag() += ridge;
      arma::mat R;
      if (!arma::chol(R, a)) continue;
      const arma::vec dr = R.diag();
      const double lo = dr.min(), hi = dr.max();
      if (lo * lo > 1e-13 * hi * hi) {
        lower_ = R.t();
        factor_ = std::move(R);
        return true;
      }
    }
    (void)n;
    return false;
  }
  arma::vec scale_;
  arma::mat factor_, lower_;
};

// The lower Cholesky factor of a small symmetric matrix, in its lower
// triangle; false where a pivot is not positive.
bool small_cholesky(arma::mat& a) {
  const arma::uword n = a.n_rows;
  for (arma::uword j = 0; j < n; ++j) {
    double d = a(j, j);
    for (arma::uword k = 0; k < j; ++k) d -= a(j, k) * a(j, k);
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    a(j, j) = d;
    for (arma::uword i = j + 1; i < n; ++i) {
      double v = a(i, j);
      for (arma::uword k = 0; k < j; ++k) v -= a(i, k) * a(j, k);
      a(i, j) = v / d;
    }
  }
  return true;
}

// Solves L L' x = b in place for the factor of small_cholesky().
void cholesky_solve(const arma::mat& L, arma::mat& b) {
  const arma::uword n = L.n_rows;
  for (arma::uword c = 0; c < b.n_cols; ++c) {
    double* x = b.colptr(c);
    for (arma::uword i = 0; i < n; ++i) {
      double v = x[i];
      for (arma::uword k = 0; k < i; ++k) v -= L(i, k) * x[k];
      x[i] = v / L(i, i);
    }
    for (arma::uword i = n; i-- > 0;) {
      double v = x[i];
      for (arma::uword k = i + 1; k < n; ++k) v -= L(k, i) * x[k];
      x[i] = v / L(i, i);
    }
  }
}

// The increment of support point i of a parameter vector (p coefficients
// first): a_i'x with a_i = e(level i) - e(level i - 1).
inline double increment_of(const arma::vec& x, arma::uword p, arma::uword i) {
  return i ? x(p + i) - x(p + i - 1) : x(p);
}

// The increments held at 0 in a constrained step, as a bordered system:
// K = A'H^-1 A over their constraint vectors a_i, its upper Cholesky factor
// and the columns H^-1 a_i, kept in space for every increment so that a
// round adds its rows without copying the earlier ones.
class HeldSystem {
 public:
  HeldSystem(arma::uword n, arma::uword m) : R_(m, m), inverse_a_(n, m) {}

  arma::uword size() const { return k_; }

  // Appends the constraints whose H^-1 a_i are `columns`, with B = A_held'
  // columns and C = A_new' columns; false (and nothing appended) where
  // [[K, B], [B', C]] is not positive definite, a pivot falling below
  // 1e-14 of its diagonal entry of C.
  bool append(const arma::mat& B, const arma::mat& C, const arma::mat& columns) {
    const arma::uword j = C.n_rows;
    arma::mat S = B;
    if (k_) solve_factor(S, true);
    const arma::mat rest = k_ ? arma::mat(C - S.t() * S) : C;
    arma::mat R22;
    if (!arma::chol(R22, rest)) return false;
    for (arma::uword i = 0; i < j; ++i) {
      if (!(R22(i, i) * R22(i, i) > 1e-14 * std::fabs(C(i, i)))) return false;
    }
    if (k_) R_.submat(0, k_, k_ - 1, k_ + j - 1) = S;
    R_.submat(k_, k_, k_ + j - 1, k_ + j - 1) = R22;
    inverse_a_.cols(k_, k_ + j - 1) = columns;
    k_ += j;
    return true;
  }

  // H^-1 A K^-1 rhs: the correction that puts the held increments at 0.
  arma::vec correction(const arma::vec& rhs) const {
    arma::mat y = rhs;
    solve_factor(y, true);
    solve_factor(y, false);
    const arma::mat used(const_cast<double*>(inverse_a_.memptr()), inverse_a_.n_rows, k_, false,
                         true);
    return used * y;
  }

 private:
  // Solves R'x = b (transposed) or Rx = b in place, R the leading k x k
  // block of the factor.
  void solve_factor(arma::mat& b, bool transposed) const {
    char uplo = 'U', trans = transposed ? 'T' : 'N', diag = 'N';
    arma::blas_int n = static_cast<arma::blas_int>(k_);
    arma::blas_int nrhs = static_cast<arma::blas_int>(b.n_cols);
    arma::blas_int lda = static_cast<arma::blas_int>(R_.n_rows);
    arma::blas_int ldb = static_cast<arma::blas_int>(b.n_rows);
    arma::blas_int info = 0;
    arma::lapack::trtrs(&uplo, &trans, &diag, &n, &nrhs, R_.memptr(), &lda, b.memptr(), &ldb,
                        &info);
  }

  arma::mat R_, inverse_a_;
  arma::uword k_ = 0;
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// g_j of every grid interval: the ratio of the events to the events
// expected there, less 1 (0 where nothing covers it or a rate overflowed).
arma::vec event_ratio(const SegmentSlopes& slopes) {
  arma::vec g(slopes.slope.n_elem);
  for (arma::uword j = 0; j < g.n_elem; ++j) {
    const bool covered = slopes.risk(j) > 0;
    double x = covered ? slopes.slope(j) / slopes.risk(j) : 0;
    if (!std::isfinite(x)) x = 0;
    g(j) = x;
  }
  return g;
}

// The rise that raising each grid increment off the support alone would
// give by its quadratic model.
arma::vec held_gain(const SegmentSlopes& slopes, const index_vec& support) {
  arma::vec gain(slopes.slope.n_elem);
  for (arma::uword j = 0; j < gain.n_elem; ++j) {
    const double s = slopes.slope(j);
    gain(j) = s > 0 ? s * s / (2 * std::max(slopes.curvature(j), 1e-300)) : 0;
  }
  for (arma::uword i = 0; i < support.n_elem; ++i) gain(support(i) - 1) = 0;
  return gain;
}

// One EM step of the baseline at the support: each increment times 1 + g_j,
// which never lowers the likelihood.
SegmentPoint em_baseline_step(const SegmentData& data, const SegmentIndex& index,
                              const SegmentPoint& pt, const SegmentSlopes& slopes) {
  const arma::uword m = pt.support.n_elem;
  std::vector<unsigned int> keep_support;
  std::vector<double> keep_level;
  double total = 0, previous = 0;
  for (arma::uword i = 0; i < m; ++i) {
    const arma::uword j = pt.support(i) - 1;
    double inc = pt.level(i) - previous;
    previous = pt.level(i);
    inc *= 1 + slopes.slope(j) / slopes.risk(j);
    total += inc;
    if (inc > 0) {
      keep_support.push_back(pt.support(i));
      keep_level.push_back(total);
    }
  }
  return segment_point(data, index, pt.beta, index_vec(keep_support), arma::vec(keep_level));
}

// The same point with the levels given by `keep` (support positions)
// moved to `level` values.
SegmentPoint point_on(const SegmentData& data, const SegmentIndex& index,
                      const arma::vec& beta, const index_vec& support,
                      const arma::vec& level_of_support) {
  std::vector<unsigned int> s;
  std::vector<double> l;
  double previous = 0;
  for (arma::uword i = 0; i < support.n_elem; ++i) {
    if (level_of_support(i) - previous > 0) {
      s.push_back(support(i));
      l.push_back(level_of_support(i));
    }
    previous = level_of_support(i);
  }
  return segment_point(data, index, beta, index_vec(s), arma::vec(l));
}

// The point `pt` with its support widened by the grid intervals `extra`,
// each new point at the level of the support point before it (the same
// likelihood).
SegmentPoint widened(const SegmentData& data, const SegmentIndex& index, const SegmentPoint& pt,
                     const std::vector<unsigned int>& extra) {
  std::vector<unsigned int> all(pt.support.begin(), pt.support.end());
  all.insert(all.end(), extra.begin(), extra.end());
  std::sort(all.begin(), all.end());
  arma::vec level(all.size());
  arma::uword i = 0;
  double current = 0;
  for (arma::uword k = 0; k < all.size(); ++k) {
    while (i < pt.support.n_elem && pt.support(i) <= all[k]) current = pt.level(i++);
    level(k) = current;
  }
  return segment_point(data, index, pt.beta, index_vec(all), level);
}

}  // namespace

bool running_away(const std::vector<double>& spread) {
  const size_t k = spread.size();
  if (!(k > 10 && spread[k - 1] > 30)) return false;
  for (size_t i = k - 11; i + 1 < k; ++i) {
    if (!(spread[i + 1] - spread[i] > 0)) return false;
  }
  return true;
}

bool creeping(unsigned int iterations, const std::vector<double>& spread) {
  const size_t k = spread.size();
  if (iterations % 100 || k <= 10) return false;
  const unsigned int m = iterations / 100;
  return (m & (m - 1)) == 0 && spread[k - 1] > 8 && spread[k - 1] > spread[k - 11];
}

HeldGains held_gains(const arma::vec& gain) {
  HeldGains out;
  for (arma::uword j = 0; j < gain.n_elem; ++j) {
    if (!(gain(j) > 0)) continue;
    out.largest = std::max(out.largest, gain(j));
    out.total += gain(j);
    out.rising += 1;
  }
  return out;
}

std::vector<unsigned int> best_in_gaps(const arma::vec& gain, const index_vec& support,
                                       double threshold) {
  std::map<unsigned int, unsigned int> best;  // gap -> grid interval
  arma::uword i = 0;
  for (unsigned int j = 1; j <= gain.n_elem; ++j) {
    while (i < support.n_elem && support(i) <= j) ++i;
    if (!(gain(j - 1) > 0 && gain(j - 1) >= threshold)) continue;
    auto it = best.find(static_cast<unsigned int>(i));
    if (it == best.end() || gain(j - 1) > gain(it->second - 1)) best[i] = j;
  }
  std::vector<unsigned int> out;
  for (const auto& b : best) out.push_back(b.second);
  return out;
}

// Sums over the segments covering each grid interval of the columns of
// `x` (one row per segment): a running sum of what starts less what ends.
// Such a sum keeps only the digits above the rounding error of the largest
// value it held, so where the rates run far apart (near a maximum at
// infinity) segments whose rates are more than e^8 apart are summed apart.
arma::mat cover_sums(const SegmentData& data, const arma::vec& eta, const arma::mat& x) {
  const unsigned int G = data.n_grid;
  const arma::uword S = x.n_rows, K = x.n_cols;
  arma::mat out(G, K, arma::fill::zeros);
  std::vector<double> rate_class(S, 0);
  std::vector<double> classes(1, 0);
  if (S >= 2 && eta.max() - eta.min() > 8) {
    for (arma::uword s = 0; s < S; ++s) rate_class[s] = std::floor(eta(s) / 8);
    classes = rate_class;
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  }
  arma::vec diff(G + 1);
  for (double c : classes) {
    for (arma::uword k = 0; k < K; ++k) {
      diff.zeros();
      const double* xk = column(x, k);
      for (arma::uword s = 0; s < S; ++s) {
        if (rate_class[s] != c) continue;
        diff(data.seg_start(s)) += xk[s];
        diff(data.seg_end(s)) -= xk[s];
      }
      double run = 0;
      double* ok = column(out, k);
      for (unsigned int j = 0; j < G; ++j) {
        run += diff(j);
        ok[j] += run;
      }
    }
  }
  return out;
}

SegmentIndex segment_index(const SegmentData& data) {
  const arma::uword S = data.seg_panel.n_elem, P = data.panel_count.n_elem;
  SegmentIndex index;
  index.first.zeros(P + 1);
  for (arma::uword s = 0; s < S; ++s) index.first.at(data.seg_panel(s) + 1) += 1;
  for (arma::uword k = 0; k < P; ++k) index.first(k + 1) += index.first(k);
  index.order.set_size(S);
  index_vec next = index.first.head(P);
  for (arma::uword s = 0; s < S; ++s) index.order(next(data.seg_panel(s))++) = s;
  return index;
}

SegmentPoint segment_point(const SegmentData& data, const SegmentIndex& index,
                           const arma::vec& beta, const index_vec& support,
                           const arma::vec& level) {
  SegmentPoint pt;
  pt.beta = beta;
  pt.support = support;
  pt.level = level;
  const arma::uword S = data.seg_start.n_elem, P = data.panel_count.n_elem;
  pt.eta = beta.n_elem ? arma::vec(data.Z * beta) : arma::vec(S, arma::fill::zeros);
  pt.r = arma::exp(pt.eta);
  const index_vec count = support_count(support, data.n_grid);
  pt.qb.set_size(S);
  pt.qe.set_size(S);
  pt.a.set_size(S);
  pt.finite_rates = true;
  for (arma::uword s = 0; s < S; ++s) {
    const unsigned int qb = count(data.seg_start(s)), qe = count(data.seg_end(s));
    pt.qb(s) = qb;
    pt.qe(s) = qe;
    const double at_e = qe ? level(qe - 1) : 0, at_b = qb ? level(qb - 1) : 0;
    pt.a(s) = pt.r(s) * (at_e - at_b);
    pt.finite_rates &= std::isfinite(pt.r(s));
  }
  pt.mu.zeros(P);
  for (arma::uword k = 0; k < P; ++k) {
    double sum = 0;
    for (arma::uword i = index.first(k); i < index.first(k + 1); ++i) sum += pt.a(index.order(i));
    pt.mu(k) = sum;
  }
  double ll = 0;
  bool ok = pt.finite_rates;
  for (arma::uword k = 0; k < P && ok; ++k) {
    const double N = data.panel_count(k);
    if (N > 0) {
      if (!(pt.mu(k) > 0)) {
        ok = false;
        break;
      }
      ll += N * std::log(pt.mu(k));
    }
  }
  pt.loglik = ok ? ll - arma::accu(pt.mu) : neg_inf;
  return pt;
}

SegmentSlopes segment_slopes(const SegmentData& data, const SegmentIndex& index,
                             const SegmentPoint& pt) {
  (void)index;
  arma::vec v, w;
  panel_weights(data, pt, true, v, w);
  const arma::uword S = data.seg_start.n_elem;
  arma::mat x(S, 3);
  for (arma::uword s = 0; s < S; ++s) {
    const arma::uword k = data.seg_panel(s);
    const double r = pt.r(s);
    x(s, 0) = r * v(k);
    x(s, 1) = r * r * w(k);
    x(s, 2) = r;
  }
  const arma::mat cover = cover_sums(data, pt.eta, x);
  return SegmentSlopes{cover.col(0), cover.col(1), cover.col(2)};
}

SegmentDerivatives segment_derivatives(const SegmentData& data, const SegmentIndex& index,
                                       const SegmentPoint& pt, bool observed) {
  const arma::uword p = pt.beta.n_elem, m = pt.level.n_elem;
  const arma::uword S = data.seg_start.n_elem, P = data.panel_count.n_elem;
  arma::vec v, w;
  panel_weights(data, pt, observed, v, w);
  SegmentDerivatives d;
  d.gradient.zeros(p + m);
  d.info.zeros(p + m, p + m);
  // The panels' derivatives in beta.
  arma::mat Db(P, p, arma::fill::zeros);
  for (arma::uword c = 0; c < p; ++c) {
    const double* z = column(data.Z, c);
    double* out = column(Db, c);
    for (arma::uword k = 0; k < P; ++k) {
      double sum = 0;
      for (arma::uword i = index.first(k); i < index.first(k + 1); ++i) {
        const arma::uword s = index.order(i);
        sum += z[s] * pt.a(s);
      }
      out[k] = sum;
    }
  }
  // Products of the derivatives of a panel mean in two levels: from each
  // pair of its segments, at their ends (+) and starts (-). A segment within
  // one flat stretch of the baseline has none.
  for (arma::uword k = 0; k < P; ++k) {
    const arma::uword lo = index.first(k), hi = index.first(k + 1);
    for (arma::uword i = lo; i < hi; ++i) {
      const arma::uword si = index.order(i);
      if (pt.qe(si) == pt.qb(si)) continue;
      for (arma::uword j = lo; j < hi; ++j) {
        const arma::uword sj = index.order(j);
        if (pt.qe(sj) == pt.qb(sj)) continue;
        const double x = w(k) * pt.r(si) * pt.r(sj);
        const unsigned int ei = pt.qe(si), bi = pt.qb(si), ej = pt.qe(sj), bj = pt.qb(sj);
        d.info(p + ei - 1, p + ej - 1) += x;
        if (bj) d.info(p + ei - 1, p + bj - 1) -= x;
        if (bi) d.info(p + bi - 1, p + ej - 1) -= x;
        if (bi && bj) d.info(p + bi - 1, p + bj - 1) += x;
      }
    }
  }
  // The panels' derivatives in the levels, by segment: its risk, up at its
  // end and down at its start; with the cross derivatives in beta.
  arma::vec cross(p);
  for (arma::uword s = 0; s < S; ++s) {
    const unsigned int qe = pt.qe(s), qb = pt.qb(s);
    if (qe == qb) continue;
    const arma::uword k = data.seg_panel(s);
    const double r = pt.r(s);
    const double g = v(k) * r;
    for (arma::uword c = 0; c < p; ++c) {
      cross(c) = Db(k, c) * w(k) * r;
      if (observed) cross(c) -= data.Z(s, c) * g;
    }
    d.gradient(p + qe - 1) += g;
    if (qb) d.gradient(p + qb - 1) -= g;
    for (arma::uword c = 0; c < p; ++c) {
      d.info(p + qe - 1, c) += cross(c);
      if (qb) d.info(p + qb - 1, c) -= cross(c);
    }
  }
  for (arma::uword c = 0; c < p; ++c) {
    for (arma::uword l = 0; l < m; ++l) d.info(c, p + l) = d.info(p + l, c);
    d.gradient(c) = arma::dot(Db.col(c), v);
    for (arma::uword c2 = 0; c2 <= c; ++c2) {
      double sum = arma::dot(Db.col(c), Db.col(c2) % w);
      d.info(c, c2) = sum;
    }
  }
  if (observed && p) {
    // The panel means are not linear in beta: minus their second
    // derivatives, weighted by the residuals.
    arma::vec va(S);
    for (arma::uword s = 0; s < S; ++s) va(s) = v(data.seg_panel(s)) * pt.a(s);
    for (arma::uword c = 0; c < p; ++c) {
      for (arma::uword c2 = 0; c2 <= c; ++c2) {
        d.info(c, c2) -= arma::dot(data.Z.col(c) % va, data.Z.col(c2));
      }
    }
  }
  for (arma::uword c = 0; c < p; ++c) {
    for (arma::uword c2 = 0; c2 < c; ++c2) d.info(c2, c) = d.info(c, c2);
  }
  return d;
}

bool model_maximum(const arma::vec& theta, arma::uword p, const arma::vec& gradient,
                   const arma::mat& info, arma::vec& out) {
  const arma::uword n = theta.n_elem, m = n - p;
  InverseInformation inverse;
  if (!inverse.build(info)) return false;
  const arma::vec free = theta + arma::vec(inverse.apply(gradient));
  auto along = [&](const arma::mat& x, const std::vector<arma::uword>& rows) {
    arma::mat a(rows.size(), x.n_cols);
    for (size_t r = 0; r < rows.size(); ++r) {
      const arma::uword i = rows[r];
      for (arma::uword c = 0; c < x.n_cols; ++c) {
        a(r, c) = i ? x(p + i, c) - x(p + i - 1, c) : x(p, c);
      }
    }
    return a;
  };
  std::vector<arma::uword> held;
  std::vector<bool> is_held(m, false);
  HeldSystem system(n, m);
  arma::mat inverse_matrix;
  bool inverted = false;
  arma::uword solved = 0;
  arma::vec here = theta, target = free;
  while (true) {
    std::vector<arma::uword> falling;
    std::vector<double> ratio;
    for (arma::uword i = 0; i < m; ++i) {
      const double inc = increment_of(target, p, i);
      if (!(inc < 0) || is_held[i]) continue;
      const double at = std::max(increment_of(here, p, i), 0.0);
      falling.push_back(i);
      ratio.push_back(at / (at - inc));
    }
    if (falling.empty()) break;
    const double step = *std::min_element(ratio.begin(), ratio.end());
    here += step * (target - here);
    // Every falling increment that reaches 0 there is held, all those at 0
    // already at once: the model's maximum over what stays free is no lower
    // than here, which lies in it, so the model rises all the way.
    std::vector<arma::uword> fresh;
    for (size_t k = 0; k < falling.size(); ++k) {
      if (ratio[k] <= step) fresh.push_back(falling[k]);
    }
    // H^-1 a_i: by solves while few are held, from H^-1 (the difference of
    // two of its columns) once the solves would cost more than forming it.
    if (!inverted && solved + fresh.size() > n / 5) {
      inverse_matrix = inverse.inverse();
      inverted = true;
    }
    arma::mat columns(n, fresh.size());
    if (inverse_matrix.n_elem) {
      for (size_t k = 0; k < fresh.size(); ++k) {
        const arma::uword i = p + fresh[k];
        columns.col(k) = inverse_matrix.col(i);
        if (fresh[k]) columns.col(k) -= inverse_matrix.col(i - 1);
      }
    } else {
      arma::mat a(n, fresh.size(), arma::fill::zeros);
      for (size_t k = 0; k < fresh.size(); ++k) {
        a(p + fresh[k], k) = 1;
        if (fresh[k]) a(p + fresh[k] - 1, k) = -1;
      }
      columns = inverse.apply(a);
      solved += fresh.size();
    }
    bool singular = false;
    // All at once where that keeps the system positive definite, as it
    // nearly always does; else one by one, up to the first that does not.
    if (system.append(along(columns, held), along(columns, fresh), columns)) {
      for (arma::uword i : fresh) {
        held.push_back(i);
        is_held[i] = true;
      }
    } else {
      for (size_t k = 0; k < fresh.size(); ++k) {
        const arma::mat column = columns.col(k);
        if (!system.append(along(column, held), along(column, {fresh[k]}), column)) {
          singular = true;
          break;
        }
        held.push_back(fresh[k]);
        is_held[fresh[k]] = true;
      }
    }
    if (!held.empty()) target = free - system.correction(along(arma::mat(free), held).col(0));
    if (singular) break;
  }
  // head() and tail() of an empty vector would bind a reference to its null
  // memory: without coefficients (or levels) they are not taken.
  out.set_size(n);
  if (p) out.head(p) = target.head(p);
  double total = 0;
  for (arma::uword i = 0; i < m; ++i) {
    const double inc = is_held[i] ? 0 : std::max(increment_of(target, p, i), 0.0);
    total += inc;
    out(p + i) = total;
  }
  return true;
}

double baseline_gap(const SegmentPoint& pt, const SegmentSlopes& slopes) {
  const arma::vec g = event_ratio(slopes);
  double out = 0;
  for (arma::uword j = 0; j < g.n_elem; ++j) out = std::max(out, g(j));
  for (arma::uword i = 0; i < pt.support.n_elem; ++i) {
    out = std::max(out, std::fabs(g(pt.support(i) - 1)));
  }
  return out;
}

// The events expected at a support point, E_j = increment_j c_j, moved to
// the events seen there, (1 + g_j) E_j, gain E_j ((1 + g_j) log(1 + g_j) -
// g_j), a Poisson deviance that a ratio alone overstates where E_j is small;
// off the support g_j must not exceed off_support_ratio, the net under the
// quadratic model of the held gain, which sees almost nothing where a panel
// with events has almost no mean.
bool baseline_settled(const SegmentPoint& pt, const SegmentSlopes& slopes, double tol) {
  arma::vec g = event_ratio(slopes);
  arma::vec off = g;
  for (arma::uword i = 0; i < pt.support.n_elem; ++i) off(pt.support(i) - 1) = 0;
  if (std::max(0.0, off.n_elem ? off.max() : 0.0) > off_support_ratio) return false;
  double sum = 0, previous = 0;
  for (arma::uword i = 0; i < pt.support.n_elem; ++i) {
    const arma::uword j = pt.support(i) - 1;
    const double expected = (pt.level(i) - previous) * slopes.risk(j);
    previous = pt.level(i);
    const double h = g(j);
    const double seen = h <= -1 ? 0 : (1 + h) * std::log1p(h);
    sum += expected * (seen - h);
  }
  return !(sum > tol);
}

std::vector<bool> flat_levels(const SegmentData& data, const SegmentIndex& index,
                              const SegmentPoint& pt) {
  (void)index;
  std::vector<bool> touched(pt.level.n_elem, false);
  for (arma::uword s = 0; s < data.seg_start.n_elem; ++s) {
    if (!(data.panel_count(data.seg_panel(s)) > 0) || pt.qe(s) == pt.qb(s)) continue;
    touched[pt.qe(s) - 1] = true;
    if (pt.qb(s)) touched[pt.qb(s) - 1] = true;
  }
  std::vector<bool> flat(touched.size());
  for (size_t i = 0; i < touched.size(); ++i) flat[i] = !touched[i];
  return flat;
}

double certificate_tolerance(double objective, double loglik_tol) {
  return std::max(1e-6, 4 * (loglik_tol * 1e-2 + 1e-13) * (std::fabs(objective) + 0.1));
}

SegmentCertificate segment_certificate(const SegmentData& data, const SegmentIndex& index,
                                       const SegmentPoint& pt, const SegmentSlopes& slopes,
                                       const SegmentDerivatives& d, const double* rise,
                                       double loglik_tol) {
  SegmentCertificate cert;
  cert.tolerance = certificate_tolerance(pt.loglik, loglik_tol);
  const arma::vec gain = held_gain(slopes, pt.support);
  cert.baseline_gap = baseline_gap(pt, slopes);
  const arma::uword p = pt.beta.n_elem;
  if (rise) {
    cert.rise = *rise;
  } else {
    // The Newton step with every gap's best rising increment free to join
    // (the fit's last probe), which sees mass moved between a support point
    // and a held increment beside it.
    const std::vector<unsigned int> join = best_in_gaps(gain, pt.support, 0);
    SegmentPoint wide;
    SegmentDerivatives wide_d;
    if (!join.empty()) {
      wide = widened(data, index, pt, join);
      wide_d = segment_derivatives(data, index, wide, true);
    }
    const SegmentDerivatives& dw = join.empty() ? d : wide_d;
    arma::vec theta = arma::join_cols(pt.beta, join.empty() ? pt.level : wide.level), top;
    if (!model_maximum(theta, p, dw.gradient, dw.info, top)) {
      cert.singular = true;
      return cert;
    }
    cert.rise = arma::dot(dw.gradient, top - theta);
  }
  const HeldGains held = held_gains(gain);
  cert.held_rise = held.largest;
  cert.held_total = held.total;
  cert.n_held_rising = held.rising;
  for (arma::uword j = 0; j < gain.n_elem; ++j) cert.n_rising += gain(j) > cert.tolerance;
  cert.baseline_ok = cert.n_rising == 0 && baseline_settled(pt, slopes, cert.tolerance);
  // An increment held at 0 whose derivative is 0 too is not held by the
  // data: it may rise while the coefficients move, so its level counts
  // among the parameters whose information must be positive definite (two
  // subjects with no visit time in common fit exactly for a range of
  // coefficients, with such increments at the ends of the range). Its
  // derivative is 0 where raising it gains less than a rounding error of
  // the log-likelihood, and where its events match those expected as
  // closely as at the support points, whose derivatives are 0 only to the
  // fit's precision: a condition on the gain alone would take in
  // thousands of increments of a large cohort that the data do hold. That
  // precision is the support's typical one, its |g_j| averaged with the
  // events expected there as weights: the worst support point is one with
  // almost no events, whose ratio the fit has little reason to settle
  // (taking it let in 5,565 increments of 200,000 subjects, where this
  // lets in 37).
  const double exact = 1e-10 * (std::fabs(pt.loglik) + 1);
  const arma::vec g = event_ratio(slopes);
  double weighted = 0, expected_total = 0, previous = 0;
  std::vector<bool> on(data.n_grid, false);
  for (arma::uword i = 0; i < pt.support.n_elem; ++i) {
    const arma::uword j = pt.support(i) - 1;
    on[j] = true;
    const double expected = (pt.level(i) - previous) * slopes.risk(j);
    previous = pt.level(i);
    if (!(expected > 0) || !std::isfinite(expected)) continue;
    weighted += expected * std::fabs(g(j));
    expected_total += expected;
  }
  const double settled = expected_total > 0 ? weighted / expected_total : 0;
  std::vector<unsigned int> loose;
  for (unsigned int j = 0; j < data.n_grid; ++j) {
    const double s = slopes.slope(j), c = slopes.curvature(j);
    if (!on[j] && s <= 0 && c > 0 && s * s / (2 * c) <= exact &&
        g(j) >= -(settled + loose_ratio)) {
      loose.push_back(j + 1);
    }
  }
  arma::mat info = d.info;
  if (p && !loose.empty()) {
    info = segment_derivatives(data, index, widened(data, index, pt, loose), true).info;
  }
  cert.lost.assign(p, false);
  if (p == 0) return cert;
  const arma::uword n = info.n_rows;
  const arma::vec dg = info.diag();
  cert.finite = info.is_finite();
  bool any_lost = !cert.finite;
  for (arma::uword c = 0; c < p; ++c) {
    cert.lost[c] = !(std::isfinite(dg(c)) && dg(c) > 0);
    any_lost |= cert.lost[c];
  }
  if (any_lost) return cert;
  // A level without information (the baseline's block is positive
  // semi-definite, so its whole row there is 0) is no direction of the
  // baseline the coefficients can be profiled over: it is left out, as an
  // eigenvalue 0 of that block would be.
  std::vector<arma::uword> moved;
  for (arma::uword i = 0; i < n; ++i) {
    if (i < p || dg(i) != 0) moved.push_back(i);
  }
  if (moved.size() < n) {
    const arma::uvec keep = arma::conv_to<arma::uvec>::from(moved);
    info = arma::mat(info.submat(keep, keep));
  }
  const arma::uword n_moved = info.n_rows;
  arma::vec s(n_moved);
  for (arma::uword i = 0; i < n_moved; ++i) {
    s(i) = 1 / std::sqrt(info(i, i) > 0 ? info(i, i) : 1);
  }
  const arma::mat scaled = info % (s * s.t());
  arma::mat R;
  bool full = arma::chol(R, scaled);
  if (full) {
    const arma::vec dr = R.diag();
    full = dr.min() * dr.min() > 1e-10;
  }
  if (full) {
    // The coefficients' block of the inverse is the inverse of their
    // profile information.
    arma::mat E(n_moved, p, arma::fill::zeros);
    for (arma::uword c = 0; c < p; ++c) E(c, c) = 1;
    arma::mat X = arma::solve(arma::trimatl(R.t()), E, arma::solve_opts::fast);
    X = arma::solve(arma::trimatu(R), X, arma::solve_opts::fast);
    cert.profile = arma::inv(arma::mat(X.rows(0, p - 1)));
  } else if (n_moved > p) {
    // The baseline's block is never indefinite, but it can be singular: the
    // coefficients are profiled over the directions it has.
    const arma::mat levels = scaled.submat(p, p, n_moved - 1, n_moved - 1);
    const arma::mat cross = scaled.submat(0, p, p - 1, n_moved - 1);
    arma::vec values;
    arma::mat vectors;
    arma::eig_sym(values, vectors, levels);
    const double cut = 1e-10 * std::max(values.max(), 1.0);
    const arma::uvec keep = arma::find(values > cut);
    const arma::mat half = cross * vectors.cols(keep);
    cert.profile = scaled.submat(0, 0, p - 1, p - 1) -
                   half * arma::diagmat(1 / values.elem(keep)) * half.t();
  } else {
    cert.profile = scaled.submat(0, 0, p - 1, p - 1);
  }
  cert.scale = s.head(p);
  return cert;
}

SupportPieces support_pieces(const SegmentData& data, const SegmentIndex& index,
                             const SegmentPoint& pt, const index_vec& panel_subject) {
  SupportPieces out;
  const arma::uword p = pt.beta.n_elem, m = pt.level.n_elem, P = data.panel_count.n_elem;
  const SegmentDerivatives d = segment_derivatives(data, index, pt, false);
  // The inverse of the levels' information: dense, m x m, the size of what
  // the fit factorises at each of its steps; from its Cholesky factor, in
  // the third of the work of the product of two triangular inverses.
  arma::mat G;
  if (m) {
    if (!arma::chol(G, arma::mat(d.info.submat(p, p, p + m - 1, p + m - 1))) ||
        !invert_from_factor(G)) {
      out.status = SupportPieces::Status::singular_levels;
      return out;
    }
  }
  // Each panel's derivatives in the levels: its segments' rates, up at
  // their ends and down at their starts.
  struct Entry {
    arma::uword level;
    double value;
  };
  std::vector<std::vector<Entry>> Dl(P);
  for (arma::uword k = 0; k < P; ++k) {
    for (arma::uword i = index.first(k); i < index.first(k + 1); ++i) {
      const arma::uword s = index.order(i);
      if (pt.qe(s) == pt.qb(s)) continue;
      Dl[k].push_back({pt.qe(s) - 1, pt.r(s)});
      if (pt.qb(s)) Dl[k].push_back({pt.qb(s) - 1, -pt.r(s)});
    }
  }
  // Dt = Db - Dl J_ll^-1 J_lb.
  arma::mat W;
  if (m && p) W = G * d.info.submat(p, 0, p + m - 1, p - 1);
  std::vector<arma::uword> ok;
  for (arma::uword k = 0; k < P; ++k) {
    if (pt.mu(k) > 0) ok.push_back(k);
  }
  const arma::uword K = ok.size();
  out.panel = index_vec(arma::conv_to<index_vec>::from(ok));
  out.Dt.zeros(K, p);
  out.mu.set_size(K);
  arma::vec e(K);
  for (arma::uword r = 0; r < K; ++r) {
    const arma::uword k = ok[r];
    for (arma::uword i = index.first(k); i < index.first(k + 1); ++i) {
      const arma::uword s = index.order(i);
      for (arma::uword c = 0; c < p; ++c) out.Dt(r, c) += data.Z(s, c) * pt.a(s);
    }
    for (const Entry& x : Dl[k]) {
      for (arma::uword c = 0; c < p; ++c) out.Dt(r, c) -= x.value * W(x.level, c);
    }
    out.mu(r) = pt.mu(k);
    e(r) = data.panel_count(k) - pt.mu(k);
  }
  // Each subject's block: its panels are consecutive.
  out.K_Dt.set_size(K, p);
  out.K_e.set_size(K);
  arma::uword first = 0;
  while (first < K) {
    arma::uword last = first;
    while (last + 1 < K && panel_subject(ok[last + 1]) == panel_subject(ok[first])) ++last;
    const arma::uword n = last - first + 1;
    arma::mat A(n, n);
    for (arma::uword a = 0; a < n; ++a) {
      for (arma::uword b = 0; b < n; ++b) {
        double L = 0;
        for (const Entry& x : Dl[ok[first + a]]) {
          for (const Entry& y : Dl[ok[first + b]]) L += x.value * y.value * G(x.level, y.level);
        }
        A(a, b) = -L;
      }
      A(a, a) += out.mu(first + a) * (1 + 1e-8);
    }
    arma::mat rhs(n, p + 1);
    if (p) rhs.cols(0, p - 1) = out.Dt.rows(first, last);
    rhs.col(p) = e.subvec(first, last);
    // A is positive definite with its ridge: by its Cholesky factor, as a
    // symmetric solver would, in place (a subject's block is a few panels,
    // and a library call for each of 200,000 cost more than the sums).
    arma::mat x;
    if (small_cholesky(A)) {
      x = std::move(rhs);
      cholesky_solve(A, x);
    } else if (!arma::solve(x, A, rhs, arma::solve_opts::no_approx)) {
      out.status = SupportPieces::Status::singular_block;
      return out;
    }
    if (p) out.K_Dt.rows(first, last) = x.cols(0, p - 1);
    out.K_e.subvec(first, last) = x.col(p);
    first = last + 1;
  }
  return out;
}

NewtonRound support_newton(const SegmentData& data, const SegmentIndex& index,
                           SegmentPoint& pt, const NewtonSettings& settings,
                           NewtonState& state) {
  using clock = std::chrono::steady_clock;
  const auto began = clock::now();
  const arma::uword p = pt.beta.n_elem;
  const arma::uword q = settings.free ? p : 0;
  NewtonRound round;
  while (state.iterations < settings.max_iter) {
    check_interrupt();
    state.iterations += 1;
    const double small = (settings.loglik_tol * 1e-2 + 1e-13) * (std::fabs(pt.loglik) + 0.1);
    SegmentSlopes slopes = segment_slopes(data, index, pt);
    if (baseline_gap(pt, slopes) > 0.5) {
      // Events half as many again as expected somewhere, or half as few:
      // far from the top, where a level can be so steep or so flat that its
      // quadratic model creeps, an EM step of the baseline first.
      SegmentPoint em = em_baseline_step(data, index, pt, slopes);
      state.evaluations += 1;
      if (std::isfinite(em.loglik) && em.loglik > pt.loglik) {
        pt = std::move(em);
        slopes = segment_slopes(data, index, pt);
      }
    }
    // Grid intervals off the support where a positive increment would raise
    // the log-likelihood: the best one between two support points joins, at
    // increment 0, where it would raise it by more than `small` on its own
    // and by a hundredth of the largest such rise (far from the top nearly
    // every gap offers a little, and joining them all only to drop most of
    // them again made the constrained steps of a large cohort cost seconds
    // each). Where none offers `small`, the step is a probe: every gap's
    // best that offers anything joins, since together, with mass moved off
    // the support points beside them, they can offer far more than each
    // alone; the top is where even that step promises nothing.
    const arma::vec gain = held_gain(slopes, pt.support);
    const HeldGains held = held_gains(gain);
    const bool probe = !(held.largest > small);
    const std::vector<unsigned int> join =
        best_in_gaps(gain, pt.support, probe ? 0 : std::max(small, join_fraction * held.largest));
    const bool joined = !join.empty();
    SegmentPoint unwidened;
    if (joined) {
      unwidened = pt;
      pt = widened(data, index, unwidened, join);
    }
    const SegmentDerivatives d = segment_derivatives(data, index, pt, true);
    const arma::uword m = pt.level.n_elem;
    // The levels' block alone for a fit of the baseline (none without a
    // support: the span of an empty block is no submatrix).
    arma::vec gradient = d.gradient;
    arma::mat info_sub;
    if (!settings.free) {
      gradient = m ? arma::vec(d.gradient.tail(m)) : arma::vec();
      if (m) info_sub = d.info.submat(p, p, p + m - 1, p + m - 1);
    }
    const arma::mat& info = settings.free ? d.info : info_sub;
    const arma::vec theta = settings.free ? arma::vec(arma::join_cols(pt.beta, pt.level)) : pt.level;
    arma::vec top;
    if (!model_maximum(theta, q, gradient, info, top)) {
      round.status = NewtonRound::Status::singular;
      return round;
    }
    const arma::vec step = top - theta;
    const double promised = arma::dot(gradient, step);
    // The model's maximum keeps every increment non-negative, and so does
    // every point on the way from here.
    double size = 1;
    SegmentPoint trial;
    while (true) {
      const arma::vec moved = theta + size * step;
      const arma::vec beta = settings.free && p ? arma::vec(moved.head(p)) : pt.beta;
      trial = point_on(data, index, beta, pt.support, m ? arma::vec(moved.tail(m)) : arma::vec());
      state.evaluations += 1;
      if (std::isfinite(trial.loglik) &&
          trial.loglik >= pt.loglik + 1e-4 * size * promised - 1e-12 * std::fabs(pt.loglik)) {
        break;
      }
      size /= 2;
      if (size < 1e-12) break;
      check_interrupt();
    }
    // At the top (nothing rises any more, or the last step was too small to
    // matter), the point before the step is the answer.
    const bool stalled = size < 1e-12;
    const bool may_end = !joined || probe;
    bool at_top;
    if (stalled) {
      at_top = promised <= 2 * small && may_end;
    } else {
      double criterion = 0;
      if (q) {
        criterion = arma::abs(trial.beta - pt.beta).max() /
                    (arma::abs(pt.beta).max() + settings.tol);
      }
      state.criterion = criterion;
      at_top = may_end && promised <= 2 * small && criterion < settings.tol;
    }
    // The probe's points stay off the support at the top: the answer is the
    // point before they joined, with its own information.
    if ((at_top || stalled) && joined) pt = std::move(unwidened);
    if (at_top || stalled) {
      // The quadratic model can promise nothing, or nothing that holds,
      // where the baseline is still far from the best for the coefficients
      // (a panel with events left with almost no mean): an EM step on the
      // baseline then goes on.
      if (!baseline_settled(pt, slopes,
                            certificate_tolerance(pt.loglik, settings.certificate_loglik_tol))) {
        SegmentPoint em = em_baseline_step(data, index, pt, slopes);
        state.evaluations += 1;
        if (std::isfinite(em.loglik) && em.loglik > pt.loglik) {
          pt = std::move(em);
          continue;
        }
      }
      if (at_top) {
        state.converged = true;
        round.status = NewtonRound::Status::top;
        if (settings.free) {
          // A level no panel with events starts or ends at leaves the
          // support (the likelihood is flat in it, and its information 0),
          // and the certificate is taken at the point without it, its rise
          // measured afresh: the step's promise was made with it.
          const std::vector<bool> flat = flat_levels(data, index, pt);
          if (std::find(flat.begin(), flat.end(), true) != flat.end()) {
            std::vector<unsigned int> kept_support;
            std::vector<double> kept_level;
            for (arma::uword i = 0; i < flat.size(); ++i) {
              if (flat[i]) continue;
              kept_support.push_back(pt.support(i));
              kept_level.push_back(pt.level(i));
            }
            SegmentPoint kept = segment_point(data, index, pt.beta, index_vec(kept_support),
                                              arma::vec(kept_level));
            if (std::isfinite(kept.loglik)) {
              pt = std::move(kept);
              const SegmentSlopes kept_slopes = segment_slopes(data, index, pt);
              round.certificate = segment_certificate(
                  data, index, pt, kept_slopes, segment_derivatives(data, index, pt, true),
                  nullptr, settings.certificate_loglik_tol);
              round.has_certificate = true;
              return round;
            }
          }
          SegmentDerivatives own;
          if (joined) own = segment_derivatives(data, index, pt, true);
          round.certificate = segment_certificate(data, index, pt, slopes, joined ? own : d,
                                                  &promised, settings.certificate_loglik_tol);
          round.has_certificate = true;
        }
      } else {
        round.status = NewtonRound::Status::stalled;
      }
      return round;
    }
    pt = std::move(trial);
    if (q) {
      state.trail.push_back(pt.beta);
      if (state.trail.size() > 10) state.trail.erase(state.trail.begin());
      state.spread.push_back(pt.eta.n_elem ? pt.eta.max() - pt.eta.min() : 0);
      round.running_away = running_away(state.spread);
      round.creeping = settings.watch && creeping(state.iterations, state.spread);
      if (round.running_away || round.creeping) {
        round.status = NewtonRound::Status::watch;
        return round;
      }
    }
    if (settings.round_seconds > 0 &&
        std::chrono::duration<double>(clock::now() - began).count() > settings.round_seconds) {
      round.status = NewtonRound::Status::round;
      return round;
    }
  }
  round.status = NewtonRound::Status::max_iter;
  return round;
}

}  // namespace voskam
