// Google Benchmark program for the model core: every building block of one
// EM pass, the whole pass, the log-likelihood, and the reference a pass is
// judged against, one evaluation of exp(x_c' beta) over all cells.
//
// Usage: bench_core --sizes=100000,1000000,cohort [Google Benchmark flags]
//   a number: about that many cells, 1000 grid intervals, follow-up from 0
//     to a uniform end, visits every 1..15 grid intervals (several cells per
//     panel interval), covariates of the visit closing the interval;
//   cohort: 10,000 subjects, follow-up ends exponential with mean 35 grid
//     intervals (capped at 400), visits every 1..11 intervals.
#include "voskam.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace voskam {
// No host to ask: a benchmark is never interrupted.
void check_interrupt() {}
}  // namespace voskam

namespace {

using voskam::index_vec;

constexpr unsigned int kP = 5;
const double kBeta[kP] = {0.5, -0.5, 0.25, 0.0, 0.1};

struct Design {
  std::string label;
  unsigned long target_cells;  // 0: fixed number of subjects instead
  unsigned int n_subjects;
  unsigned int max_grid;
  unsigned int max_gap;
  double mean_follow_up;       // 0: uniform on 1..max_grid
};

struct Data {
  arma::mat X;
  index_vec cell_subject, cell_grid, cell_panel, panel_subject;
  arma::vec panel_count;
  unsigned int n_subjects = 0, n_grid = 0;
  voskam::Parameters at;  // where every benchmark evaluates
  // Working values of a pass at `at`, inputs of the later building blocks.
  arma::vec risk, risk_total, mu, expected;
  arma::mat risk_x_total;
};

std::unique_ptr<Data> simulate(const Design& d) {
  std::mt19937_64 rng(20261215);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<unsigned int> gap(1, d.max_gap);
  std::uniform_int_distribution<unsigned int> uniform_end(1, d.max_grid);
  std::exponential_distribution<double> exp_end(
      d.mean_follow_up > 0 ? 1.0 / d.mean_follow_up : 1.0);

  const auto base = [&](unsigned int j) {
    return 0.1 * (1.0 + 0.5 * std::sin(6.283185307179586 * j / d.max_grid));
  };

  std::vector<double> x;
  std::vector<unsigned int> subj, grid, panel, psubj;
  std::vector<double> pmean;
  unsigned int n_subjects = 0, n_grid = 0;
  std::vector<double> xs(kP);
  while (d.target_cells > 0 ? grid.size() < d.target_cells
                            : n_subjects < d.n_subjects) {
    const unsigned int i = n_subjects++;
    unsigned int end =
        d.mean_follow_up > 0
            ? std::min<unsigned int>(
                  d.max_grid, 1 + static_cast<unsigned int>(exp_end(rng)))
            : uniform_end(rng);
    for (unsigned int k = 0; k < 3; ++k) xs[k] = normal(rng);
    unsigned int prev = 0;
    for (;;) {
      unsigned int t = prev + gap(rng);
      if (t > end) {
        if (prev > 0) break;
        t = end;  // every subject has at least one visit
      }
      // Two covariates change from visit to visit.
      xs[3] = normal(rng);
      xs[4] = normal(rng) > 0 ? 1.0 : 0.0;
      double eta = 0;
      for (unsigned int k = 0; k < kP; ++k) eta += kBeta[k] * xs[k];
      const unsigned int k_panel = static_cast<unsigned int>(psubj.size());
      double m = 0;
      for (unsigned int j = prev; j < t; ++j) {
        subj.push_back(i);
        grid.push_back(j);
        panel.push_back(k_panel);
        x.insert(x.end(), xs.begin(), xs.end());
        m += base(j) * std::exp(eta);
      }
      psubj.push_back(i);
      pmean.push_back(m);
      n_grid = std::max(n_grid, t);
      prev = t;
    }
  }

  auto out = std::make_unique<Data>();
  const arma::uword n = grid.size();
  out->X = arma::mat(x.data(), kP, n);
  out->cell_subject = index_vec(subj);
  out->cell_grid = index_vec(grid);
  out->cell_panel = index_vec(panel);
  out->panel_subject = index_vec(psubj);
  out->panel_count.set_size(pmean.size());
  for (arma::uword k = 0; k < pmean.size(); ++k) {
    out->panel_count[k] = std::poisson_distribution<int>(pmean[k])(rng);
  }
  out->n_subjects = n_subjects;
  out->n_grid = n_grid;

  // Off the optimum, as inside a fit.
  out->at.beta.set_size(kP);
  for (unsigned int k = 0; k < kP; ++k) out->at.beta[k] = 0.8 * kBeta[k];
  out->at.lambda.set_size(n_grid);
  for (unsigned int j = 0; j < n_grid; ++j) out->at.lambda[j] = 1.2 * base(j);

  const voskam::PanelData pd = voskam::make_panel_data(
      out->X, out->cell_subject, out->cell_grid, out->cell_panel,
      out->panel_count, out->panel_subject, out->n_subjects, out->n_grid);
  out->risk = voskam::cell_risk(out->X, out->at.beta);
  voskam::risk_totals(out->X, out->cell_grid, out->n_grid, out->risk,
                      out->risk_total, out->risk_x_total);
  out->mu = voskam::panel_totals(pd, out->risk, out->at.lambda);
  out->expected = voskam::estep(pd, out->risk, out->at.lambda, out->mu);
  return out;
}

// Data sets are built once, on first use, and kept for the other benchmarks
// of the same size.
std::map<std::string, Design> designs;
std::map<std::string, std::unique_ptr<Data>> cache;

const Data& data_for(const std::string& label) {
  auto it = cache.find(label);
  if (it == cache.end()) {
    it = cache.emplace(label, simulate(designs.at(label))).first;
  }
  return *it->second;
}

voskam::PanelData view(const Data& d) {
  return voskam::make_panel_data(d.X, d.cell_subject, d.cell_grid,
                                 d.cell_panel, d.panel_count, d.panel_subject,
                                 d.n_subjects, d.n_grid);
}

// Large allocations come from the heap and reuse its warm pages, so the
// figures do not depend on glibc's adaptive mmap threshold. (Inside R the
// same vectors arrive as fresh pages; the R-level rows include that cost.)
constexpr int kReuseThreshold = 1 << 30;

using Body = void (*)(benchmark::State&, const Data&);

// The reference: exp(x_c' beta) for every cell into an existing vector.
void exp_floor(benchmark::State& state, const Data& d) {
  const arma::uword p = d.X.n_rows, n = d.X.n_cols;
  arma::vec out(n);
  const double* b = d.at.beta.memptr();
  for (auto _ : state) {
    double* r = out.memptr();
    for (arma::uword c = 0; c < n; ++c) {
      const double* x = d.X.colptr(c);
      double eta = 0.0;
      for (arma::uword k = 0; k < p; ++k) eta += b[k] * x[k];
      r[c] = std::exp(eta);
    }
    benchmark::DoNotOptimize(out.memptr());
    benchmark::ClobberMemory();
  }
}

// Streaming X once: what any pass that touches X costs at least.
void read_X(benchmark::State& state, const Data& d) {
  for (auto _ : state) {
    const double* x = d.X.memptr();
    double s = 0;
    for (arma::uword i = 0; i < d.X.n_elem; ++i) s += x[i];
    benchmark::DoNotOptimize(s);
  }
}

void cell_risk(benchmark::State& state, const Data& d) {
  for (auto _ : state) {
    arma::vec r = voskam::cell_risk(d.X, d.at.beta);
    benchmark::DoNotOptimize(r.memptr());
  }
}

void risk_totals(benchmark::State& state, const Data& d) {
  arma::vec s;
  arma::mat s1;
  for (auto _ : state) {
    voskam::risk_totals(d.X, d.cell_grid, d.n_grid, d.risk, s, s1);
    benchmark::DoNotOptimize(s.memptr());
    benchmark::DoNotOptimize(s1.memptr());
  }
}

void panel_totals(benchmark::State& state, const Data& d) {
  const voskam::PanelData pd = view(d);
  for (auto _ : state) {
    arma::vec mu = voskam::panel_totals(pd, d.risk, d.at.lambda);
    benchmark::DoNotOptimize(mu.memptr());
  }
}

void estep(benchmark::State& state, const Data& d) {
  const voskam::PanelData pd = view(d);
  for (auto _ : state) {
    arma::vec z = voskam::estep(pd, d.risk, d.at.lambda, d.mu);
    benchmark::DoNotOptimize(z.memptr());
  }
}

void mstep_lambda(benchmark::State& state, const Data& d) {
  const voskam::PanelData pd = view(d);
  for (auto _ : state) {
    arma::vec l = voskam::mstep_lambda(pd, d.expected, d.risk_total);
    benchmark::DoNotOptimize(l.memptr());
  }
}

// panel_totals, estep and mstep_lambda: the baseline half of a pass.
void baseline_update(benchmark::State& state, const Data& d) {
  const voskam::PanelData pd = view(d);
  for (auto _ : state) {
    const arma::vec mu = voskam::panel_totals(pd, d.risk, d.at.lambda);
    const arma::vec z = voskam::estep(pd, d.risk, d.at.lambda, mu);
    arma::vec l = voskam::mstep_lambda(pd, z, d.risk_total);
    benchmark::DoNotOptimize(l.memptr());
  }
}

void weighted_score(benchmark::State& state, const Data& d) {
  arma::vec score;
  arma::mat info;
  for (auto _ : state) {
    voskam::weighted_score(d.X, d.cell_grid, d.n_grid, d.risk, d.expected,
                           d.risk_total, d.risk_x_total, score, info);
    benchmark::DoNotOptimize(score.memptr());
    benchmark::DoNotOptimize(info.memptr());
  }
}

void subject_loglik(benchmark::State& state, const Data& d) {
  const voskam::PanelData pd = view(d);
  for (auto _ : state) {
    arma::vec ll = voskam::subject_loglik(pd, d.mu);
    benchmark::DoNotOptimize(ll.memptr());
  }
}

void loglik_at(benchmark::State& state, const Data& d) {
  const voskam::PanelData pd = view(d);
  for (auto _ : state) {
    double ll = voskam::loglik_at(pd, d.at);
    benchmark::DoNotOptimize(ll);
  }
}

void em_step(benchmark::State& state, const Data& d) {
  const voskam::PanelData pd = view(d);
  voskam::Parameters out;
  for (auto _ : state) {
    const bool ok = voskam::em_step(pd, d.at, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.beta.memptr());
  }
  if (!out.beta.is_finite()) state.SkipWithError("EM pass failed");
}

void run(benchmark::State& state, const std::string& label, Body body) {
  const Data& d = data_for(label);
  body(state, d);
  state.counters["cells"] = d.X.n_cols;
  state.counters["panels"] = d.panel_count.n_elem;
  state.counters["subjects"] = d.n_subjects;
  state.counters["grid"] = d.n_grid;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          d.X.n_cols);
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = "100000,1000000,cohort";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes = argv[i] + 8;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  mallopt(M_MMAP_THRESHOLD, kReuseThreshold);
  mallopt(M_TRIM_THRESHOLD, kReuseThreshold);

  std::vector<std::string> labels;
  for (size_t start = 0; start <= sizes.size();) {
    size_t comma = sizes.find(',', start);
    if (comma == std::string::npos) comma = sizes.size();
    const std::string label = sizes.substr(start, comma - start);
    if (!label.empty()) {
      if (label == "cohort") {
        designs[label] = Design{label, 0, 10000, 400, 11, 35.0};
      } else {
        designs[label] =
            Design{label, std::strtoul(label.c_str(), nullptr, 10), 0, 1000,
                   15, 0.0};
      }
      labels.push_back(label);
    }
    start = comma + 1;
  }

  const std::vector<std::pair<const char*, Body>> bodies = {
      {"exp_floor", exp_floor},       {"read_X", read_X},
      {"cell_risk", cell_risk},       {"risk_totals", risk_totals},
      {"panel_totals", panel_totals}, {"estep", estep},
      {"mstep_lambda", mstep_lambda}, {"baseline_update", baseline_update},
      {"weighted_score", weighted_score},
      {"subject_loglik", subject_loglik},
      {"loglik_at", loglik_at},       {"em_step", em_step}};
  for (const auto& label : labels) {
    for (const auto& b : bodies) {
      const Body body = b.second;
      benchmark::RegisterBenchmark(
          (std::string(b.first) + "/" + label).c_str(),
          [label, body](benchmark::State& st) { run(st, label, body); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
