#pragma once
// Benchmarks report their speed as a ratio to a baseline measured in the same run. Both sides are the
// median of several passes, and the baseline's passes together last as long as the figure's, so one
// disturbed pass or a short baseline does not move the ratio from run to run. Beside each ratio the
// spread of each side's passes shows how far it may still move.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// Time per operation of timed passes; the median is what counts.
class Passes {
 public:
  void add(double ns, double operations) {
    ns_per_op_.push_back(ns / operations);
    total_ns_ += ns;
  }
  double median() { return quantile(0.5); }
  // The middle half of the passes against the median, (Q3 - Q1) / median: 0.1 means the passes' middle
  // half lies within 10% of the median.
  double spread() {
    const double middle = median();
    return middle > 0 ? (quantile(0.75) - quantile(0.25)) / middle : 0;
  }
  double total_ns() const { return total_ns_; }

 private:
  double quantile(double q) {
    if (ns_per_op_.empty()) return 0;
    auto at = ns_per_op_.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(ns_per_op_.size() - 1) + 0.5);
    std::nth_element(ns_per_op_.begin(), at, ns_per_op_.end());
    return *at;
  }

  std::vector<double> ns_per_op_;
  double total_ns_ = 0;
};

template <class Body>
double elapsed_ns(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// One pass per iteration of the benchmark, each a run of `body` (which does `operations` of them).
template <class Body>
Passes iteration_passes(benchmark::State& state, double operations, Body&& body) {
  Passes passes;
  for (auto _ : state) passes.add(elapsed_ns(body), operations);
  return passes;
}

// Runs `body` (which does `operations` of them) until it has taken at least `ns`; adds that as one pass.
// `settle` runs untimed after each run of `body`.
template <class Body, class Settle>
void add_pass_of_at_least(Passes& passes, Body&& body, double operations, double ns, Settle&& settle) {
  double spent = 0;
  double done = 0;
  while (spent < ns) {
    spent += elapsed_ns(body);
    done += operations;
    settle();
  }
  passes.add(spent, done);
}

template <class Body>
void add_pass_of_at_least(Passes& passes, Body&& body, double operations, double ns) {
  add_pass_of_at_least(passes, body, operations, ns, [] {});
}

// Passes of `body` (which does `operations` of them): PASSES of them, lasting about `as_long_as_ns`
// together.
template <class Body>
Passes baseline_passes(Body&& body, double operations, double as_long_as_ns) {
  constexpr int PASSES = 9;
  const double pass_ns = std::max(as_long_as_ns / PASSES, 2e6);
  Passes passes;
  for (int p = 0; p < PASSES; ++p) add_pass_of_at_least(passes, body, operations, pass_ns);
  return passes;
}

// Figure and baseline taking turns, a pass of each per iteration of the benchmark, the baseline's as
// long as the figure's before it: a change of the machine's load during the run falls on both alike.
// A benchmark with manual time counts the figure's passes alone.
// `settle` runs untimed after each run of either side, so that every run starts from the same state (for
// example a writer thread idle again instead of still busy with the run before).
struct PassesPair {
  Passes figure;
  Passes baseline;
};

template <class Figure, class Baseline, class Settle>
PassesPair alternating_passes(benchmark::State& state, Figure&& figure, double figure_operations, Baseline&& baseline,
                              double baseline_operations, Settle&& settle) {
  PassesPair passes;
  for (auto _ : state) {
    const double figure_ns = elapsed_ns(figure);
    state.SetIterationTime(figure_ns / 1e9);
    passes.figure.add(figure_ns, figure_operations);
    settle();
    add_pass_of_at_least(passes.baseline, baseline, baseline_operations, figure_ns, settle);
  }
  return passes;
}

template <class Figure, class Baseline>
PassesPair alternating_passes(benchmark::State& state, Figure&& figure, double figure_operations, Baseline&& baseline,
                              double baseline_operations) {
  return alternating_passes(state, figure, figure_operations, baseline, baseline_operations, [] {});
}

// Pins the calling thread, and the threads it starts while this lives, to the last `count` CPUs it
// may run on, and gives it back its former set at the end.
// Threads that hand work to each other then run on the same CPUs in the figure and its baseline,
// wherever the scheduler would have put them.
class PinnedCpus {
 public:
  explicit PinnedCpus(int count) {
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = CPU_SETSIZE - 1, left = count; cpu >= 0 && left > 0; --cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &pinned);
        --left;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof pinned, &pinned) == 0;
  }
  ~PinnedCpus() {
    if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedCpus(const PinnedCpus&) = delete;
  PinnedCpus& operator=(const PinnedCpus&) = delete;

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

// Puts the calling thread, and the threads it starts while this lives (they inherit it), under `policy`
// at its lowest priority plus `above_lowest`, and gives it back its former policy at the end. A real-time
// policy needs CAP_SYS_NICE or an RLIMIT_RTPRIO; where it is refused nothing changes and `granted()` is
// false.
class SchedulingPolicy {
 public:
  explicit SchedulingPolicy(int policy, int above_lowest = 0) : policy_(sched_getscheduler(0)) {
    if (policy_ < 0 || sched_getparam(0, &param_) != 0) return;
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(policy) + above_lowest;
    granted_ = sched_setscheduler(0, policy, &priority) == 0;
  }
  ~SchedulingPolicy() {
    if (granted_) sched_setscheduler(0, policy_, &param_);
  }
  SchedulingPolicy(const SchedulingPolicy&) = delete;
  SchedulingPolicy& operator=(const SchedulingPolicy&) = delete;

  bool granted() const { return granted_; }

 private:
  int policy_;
  sched_param param_{};
  bool granted_ = false;
};

// Keeps the calling thread, and the threads it starts while this lives, from preempting the thread that
// wakes them (SCHED_BATCH: the tick still shares the CPU between them). The two ends of a queue pinned to
// one CPU then take turns as they would on CPUs of their own, where a reader that wakes does not cut its
// writer off; whether it did was otherwise the scheduler's choice from one pass to the next.
class NoWakeupPreemption : public SchedulingPolicy {
 public:
  NoWakeupPreemption() : SchedulingPolicy(SCHED_BATCH) {}
};

// The counter `name`: the figure's median time per operation over the baseline's (below 1: faster than
// the baseline), with the spread of each side's passes.
inline void report_ratio(benchmark::State& state, const std::string& name, Passes& figure, Passes& baseline) {
  state.counters[name] = figure.median() / baseline.median();
  state.counters["spread"] = figure.spread();
  state.counters["baseline_spread"] = baseline.spread();
}

// As report_ratio, but the counter is the figure's speed against the baseline's, its inverse (above 1:
// faster than the baseline), for figures whose aim is a share of the baseline's speed.
inline void report_speed_ratio(benchmark::State& state, const std::string& name, Passes& figure, Passes& baseline) {
  report_ratio(state, name, figure, baseline);
  state.counters[name] = baseline.median() / figure.median();
}

}  // namespace bench
