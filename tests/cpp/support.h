// Shared pieces of the core tests: the host's interrupt check, a panel data
// set that owns its vectors, and checks for the exact error messages.
#ifndef VOSKAM_TESTS_SUPPORT_H
#define VOSKAM_TESTS_SUPPORT_H

#include "arma_config.h"
#include "voskam.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace vtest {

using voskam::index_vec;

// voskam::check_interrupt() of this program counts its calls and, when armed,
// throws TestInterrupt on the k-th call.
struct TestInterrupt : std::runtime_error {
  TestInterrupt() : std::runtime_error("test interrupt") {}
};
void reset_interrupts(unsigned int throw_on_call = 0);
unsigned int interrupt_calls();

// Owns everything a PanelData refers to, so a test can build the view and
// still change a field before building it.
struct Panel {
  arma::mat X;
  index_vec cell_subject, cell_grid, cell_panel;
  arma::vec panel_count;
  index_vec panel_subject;
  unsigned int n_subjects = 0, n_grid = 0;

  voskam::PanelData data() const {
    return voskam::make_panel_data(X, cell_subject, cell_grid, cell_panel,
                                   panel_count, panel_subject, n_subjects,
                                   n_grid);
  }
};

// Every cell is its own panel interval and its own subject.
Panel one_cell_per_panel(const arma::mat& X, const index_vec& cell_grid,
                         const arma::vec& count, unsigned int n_grid);

// A small panel data set with p = 1, three grid intervals and panel
// intervals of one to three cells; four subjects.
Panel small_panel();

// The baseline EM map at fixed risks and the summed log-likelihood, built
// from the public building blocks.
arma::vec baseline_em_map(const voskam::PanelData& d, const arma::vec& risk,
                          const arma::vec& risk_total, const arma::vec& lambda);
double baseline_loglik(const voskam::PanelData& d, const arma::vec& risk,
                       const arma::vec& lambda);

// Gradient of the observed-data log-likelihood with respect to
// (beta, lambda): an independent optimality check for the fits.
arma::vec loglik_gradient(const voskam::PanelData& d, const arma::vec& beta,
                          const arma::vec& lambda);

inline const char* const kIndexError = "Mat::operator(): index out of bounds";

// Runs f and checks that it throws E with exactly this message.
template <typename E>
void expect_error(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type, message: " << e.what();
  }
}

inline void expect_index_error(const std::function<void()>& f) {
  expect_error<std::out_of_range>(f, kIndexError);
}

// Exact equality of two vectors, entry by entry; NaN matches NaN.
::testing::AssertionResult same_values(const arma::vec& a, const arma::vec& b);

}  // namespace vtest

#endif
