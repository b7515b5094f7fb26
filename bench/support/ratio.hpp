#pragma once
// Benchmarks report their speed as a ratio to a baseline measured in the same run. Both sides are the
// median of several passes, and the baseline's passes together last as long as the figure's, so one
// disturbed pass or a short baseline does not move the ratio from run to run.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

// Time per operation of timed passes; the median is what counts.
class Passes {
 public:
  void add(double ns, double operations) {
    ns_per_op_.push_back(ns / operations);
    total_ns_ += ns;
  }
  double median() {
    if (ns_per_op_.empty()) return 0;
    auto middle = ns_per_op_.begin() + static_cast<std::ptrdiff_t>(ns_per_op_.size() / 2);
    std::nth_element(ns_per_op_.begin(), middle, ns_per_op_.end());
    return *middle;
  }
  double total_ns() const { return total_ns_; }

 private:
  std::vector<double> ns_per_op_;
  double total_ns_ = 0;
};

template <class Body>
double elapsed_ns(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Median time per operation of `body` (which does `operations` of them), over PASSES passes lasting
// about `as_long_as_ns` together.
template <class Body>
double baseline_ns_per_op(Body&& body, double operations, double as_long_as_ns) {
  constexpr int PASSES = 9;
  const double pass_ns = std::max(as_long_as_ns / PASSES, 2e6);
  Passes passes;
  for (int p = 0; p < PASSES; ++p) {
    double spent = 0;
    double done = 0;
    while (spent < pass_ns) {
      spent += elapsed_ns(body);
      done += operations;
    }
    passes.add(spent, done);
  }
  return passes.median();
}

}  // namespace bench
