// Notifications per second through our host from the simulated controller's H4 stream (framing,
// ACL reassembly, L2CAP, ATT dispatch to a subscriber), as a ratio to the same bytes through a bare
// socket pair measured in the same run, both on one CPU.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "hci/acl.hpp"
#include "hci/att.hpp"
#include "hci/h4.hpp"
#include "hci/l2cap.hpp"
#include "sim/gatt.hpp"
#include "bench/support/ratio.hpp"
#include "tests/hci/host_rig.hpp"

namespace {

using namespace hci;
using namespace std::chrono_literals;

constexpr int kBatch = 2000;

// One 20-octet notification as the controller sends it.
Bytes notification_packet(std::uint16_t handle, std::uint16_t value_handle) {
  const Bytes value(20, 0x5A);
  return acl_packet(handle, pb::FIRST_FLUSHABLE, l2cap_frame(cid::ATT, att_handle_value(att::HANDLE_VALUE_NTF, value_handle, value)));
}

// Baseline: the same packets' H4 bytes through a bare socket pair to a reader thread, `n` per run. The
// reader lives through all the runs, as the host's threads live through all of the figure's, and answers
// each run's last byte with one of its own, so a run holds the bytes' way to the reader and no thread's
// start.
class RawSocketPair {
 public:
  RawSocketPair(const Bytes& packet, int n) : wire_(h4_encode(PacketType::acl, packet)), n_(n) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    const timeval bound{10, 0};  // a stuck side ends the bench instead of hanging it
    for (const int fd : fds_) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    reader_ = std::thread([this] { read_runs(); });
  }
  ~RawSocketPair() {
    ::shutdown(fds_[0], SHUT_WR);  // the reader sees the end and returns
    reader_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  RawSocketPair(const RawSocketPair&) = delete;
  RawSocketPair& operator=(const RawSocketPair&) = delete;

  void run() {
    for (int i = 0; i < n_; ++i) {
      for (std::size_t off = 0; off < wire_.size();) {
        const auto sent = ::send(fds_[0], wire_.data() + off, wire_.size() - off, 0);
        if (sent <= 0) std::abort();
        off += static_cast<std::size_t>(sent);
      }
    }
    std::uint8_t done = 0;
    if (::recv(fds_[0], &done, 1, 0) != 1) std::abort();
  }

 private:
  void read_runs() {
    const std::size_t run_bytes = wire_.size() * static_cast<std::size_t>(n_);
    std::vector<std::uint8_t> buf(wire_.size() * 64);
    for (std::size_t want = run_bytes;;) {
      const auto got = ::recv(fds_[1], buf.data(), std::min(buf.size(), want), 0);
      if (got <= 0) return;
      want -= static_cast<std::size_t>(got);
      if (want > 0) continue;
      const std::uint8_t done = 1;
      if (::send(fds_[1], &done, 1, 0) != 1) std::abort();
      want = run_bytes;
    }
  }

  const Bytes wire_;
  const int n_;
  int fds_[2];
  std::thread reader_;
};

// Counts the notifications the subscriber gets and wakes the bench when a pass's last one is in: the
// host's threads have the CPU to themselves meanwhile, where a polling bench would take turns with them.
class Arrivals {
 public:
  // From the subscriber.
  void arrived() {
    if (count_.fetch_add(1, std::memory_order_relaxed) + 1 < awaited_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    all_in_.notify_one();
  }
  // Before the pass's notifications are sent: the count that ends it.
  void expect(std::int64_t total) { awaited_.store(total, std::memory_order_relaxed); }
  // False after seconds without the count expected.
  bool wait() {
    std::unique_lock lock(mutex_);
    return all_in_.wait_for(lock, 10s, [this] {
      return count_.load(std::memory_order_relaxed) >= awaited_.load(std::memory_order_relaxed);
    });
  }

 private:
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::int64_t> awaited_{0};
  std::mutex mutex_;
  std::condition_variable all_in_;
};

void NotificationsThroughHost(benchmark::State& state) {
  // The host's threads and the baseline's two on one CPU: on several, each run would time how the
  // scheduler happened to place them (a socket pair alone moves by a factor of two between placements).
  const ::bench::PinnedCpus pin(1);
  ControllerOptions options;
  options.acl_length = 251;
  options.peripherals_ask_parameters = false;
  test::HostRig rig(options);
  const auto p = test::profile("qrv-emg");
  rig.controller.add_sensor(p, 1);
  auto c = rig.connect(p.radio_address());
  const auto& data = test::find_characteristic(rig.services, sim::kQrvDataChar);
  Arrivals arrivals;
  rig.run(c->gatt().subscribe(data, [&arrivals](std::span<const std::uint8_t>) { arrivals.arrived(); }));
  const Bytes packet = notification_packet(c->handle(), data.value_handle);
  std::vector<std::pair<PacketType, Bytes>> batch(kBatch, {PacketType::acl, packet});
  RawSocketPair raw(packet, kBatch);

  std::int64_t sent = 0;
  const auto through_host = [&] {
    sent += kBatch;
    arrivals.expect(sent);
    rig.controller.send_raw(batch);
    if (!arrivals.wait()) std::abort();  // the host lost notifications
  };
  auto passes = ::bench::alternating_passes(state, through_host, kBatch, [&] { raw.run(); }, kBatch);
  state.SetItemsProcessed(sent);
  state.counters["ns_per_notification"] = passes.figure.median();
  ::bench::report_ratio(state, "ratio_to_raw_socketpair", passes.figure, passes.baseline);
}
// Passes of figure and baseline take turns; a fixed number of them, so every run is as long.
BENCHMARK(NotificationsThroughHost)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();  // the host works on other threads

}  // namespace

BENCHMARK_MAIN();
