// Scan rounds on the worker's dongles: each round borrows a free dongle and runs on its loop, rounds
// without a free dongle are refused or wait, and empty rounds evict a dongle's transport.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include "sensor/radio_worker/scan_rounds.hpp"
#include "sim/controller/dongle_rack.hpp"
#include "tests/radio_worker/fake_channels.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/message_inbox.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {
namespace {

using namespace std::chrono_literals;

// Hands every record on to `inner`, after showing it to `on_put` (set before anything is published).
struct WatchedSink final : MessageSink {
  explicit WatchedSink(FakeSink& i) : inner(i) {}
  bool put_for(const WireRecord& record, std::chrono::nanoseconds timeout) override {
    if (on_put) on_put(record);
    return inner.put_for(record, timeout);
  }
  FakeSink& inner;
  std::function<void(const WireRecord&)> on_put;
};

struct DongleScans {
  explicit DongleScans(sim::Faults faults = {}) {
    air->add_sensor(*sim::builtin_profile("qrv-emg"), 1, std::move(faults));
    rack = std::make_unique<hci::SimDongleRack>(air, dir.path().string());
    for (const char* port : {"1-1", "1-2"}) specs.push_back("h4:" + rack->plug(port));
    BackendChoice choice;
    choice.pool = std::make_unique<BumbleBackend>(specs);
    dongles->adopt(std::move(choice));
    publisher.start();
  }
  ~DongleScans() {
    publisher.finish(2s);
    loops.reset();
    dongles.reset();
    rack.reset();
  }

  void run(asio::awaitable<void> round) { run_blocking(*loops->scan_loop(), std::move(round), 30s); }

  ScratchDir dir{"scans"};
  std::shared_ptr<sim::SimBackend> air = std::make_shared<sim::SimBackend>(sim::Pacing::manual);
  std::unique_ptr<hci::SimDongleRack> rack;
  std::vector<TransportSpec> specs;
  std::shared_ptr<WorkerDongles> dongles = std::make_shared<WorkerDongles>(BackendEnvironment{});
  std::unique_ptr<WorkerLoops> loops = std::make_unique<WorkerLoops>();
  FakeSink results, data;
  WatchedSink watched{results};
  MessagePublisher publisher{watched, data};
  ScannedDevices scanned;
  ScanRounds rounds{std::make_shared<WorkerRadio>(nullptr, dongles), publisher, scanned, ScanTimings{},
                    ScanDongles{dongles, loops.get()}};
  MessageInbox inbox{[this](std::chrono::nanoseconds limit) { return results.take(limit); }};
};

TEST(DongleScanRounds, ARoundRunsOnABorrowedDongleWhoseTransportStaysForTheNextUse) {
  JournalCapture journal;
  DongleScans t;
  t.run(t.rounds.scan_once(200, ""));
  EXPECT_EQ(t.inbox.next_of("scan_once_result")["devices"].size(), 1u);
  EXPECT_EQ(journal.count_containing("scan_once result: 1 device(s), spec=" + t.specs[0]), 1u);
  EXPECT_FALSE(t.dongles->scan_borrowed());
  EXPECT_EQ(t.dongles->pool()->free_count(), 2u);
  const auto owner = t.dongles->pool()->adapter()->transports().find(t.specs[0])->owner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->thread, dongle_loop_thread_name(t.specs[0]));
}

TEST(DongleScanRounds, WithoutAFreeDongleASingleScanIsRefusedAtOnceAndAContinuousOneWaits) {
  JournalCapture journal;
  DongleScans t;
  auto a = t.dongles->pool()->allocate();
  auto b = t.dongles->pool()->allocate();
  t.run(t.rounds.scan_once(50, "scan-1"));
  EXPECT_EQ(journal.count_containing("Scan ignored: no free dongle (all in use)"), 1u);
  EXPECT_EQ(journal.count_containing("scan_once skipped: no free dongle (all in use)"), 1u);
  EXPECT_EQ(t.inbox.next_of("error")["message"], "scan_once refused: no free dongle (all in use)");
  EXPECT_EQ(t.inbox.next_of("scan_once_result"),
            (WireRecord{{"type", "scan_once_result"}, {"devices", WireRecord::array()}, {"cmd_id", "scan-1"}}));
  t.run(t.rounds.start_scan(50, "session-2"));
  EXPECT_EQ(journal.count_containing("start_scan skipped: no free dongle, pending until one is available"), 1u);
  t.rounds._retry_pending_scan();  // still none free: it stays pending
  EXPECT_EQ(journal.count_containing("Retrying pending scan"), 0u);
  EXPECT_EQ(t.results.size(), 0u);

  t.dongles->pool()->release(*b);
  t.rounds._retry_pending_scan();
  const WireRecord pass = t.inbox.next_of("devices");
  EXPECT_EQ(pass["devices"].size(), 1u);
  EXPECT_EQ(pass["cmd_id"], "session-2");  // the waiting pass still belongs to the session that asked for it
  EXPECT_EQ(journal.count_containing("Retrying pending scan after dongle change"), 1u);
  EXPECT_EQ(journal.count_containing("retrying pending scan (period=50) after dongle change"), 1u);
  t.rounds._retry_pending_scan();  // nothing pending any more
  EXPECT_EQ(journal.count_containing("Retrying pending scan"), 1u);
  t.dongles->pool()->release(*a);
}

// A connect made as soon as the result is read finds the round's dongle free.
TEST(DongleScanRounds, ARoundGivesItsDongleBackBeforeItsResultIsPublished) {
  DongleScans t;
  std::promise<bool> borrowed_at_result;
  const std::shared_future<bool> seen = borrowed_at_result.get_future().share();
  t.watched.on_put = [&](const WireRecord& record) {
    if (record["type"] == "scan_once_result") borrowed_at_result.set_value(t.dongles->scan_borrowed());
  };
  t.loops->scan_loop()->spawn(t.rounds.scan_once(200, ""));
  ASSERT_TRUE(eventually([&] { return t.dongles->scan_borrowed(); }, 10s));
  // The round runs on its dongle's loop now; the scan loop, where the dongle is given back, waits
  // for the result (or a second) before it goes on.
  t.loops->scan_loop()->post([seen] { seen.wait_for(1s); });
  ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(seen.get());
}

// A half-dead cached transport shows only as empty rounds: the third in a row evicts it.
TEST(DongleScanRounds, ThreeEmptyRoundsInARowEvictTheDonglesTransport) {
  JournalCapture journal;
  sim::Faults silent;
  silent.advertising = false;
  DongleScans t(silent);
  auto& transports = t.dongles->pool()->adapter()->transports();
  for (int round = 1; round <= 3; ++round) {
    t.run(t.rounds.start_scan(30, ""));
    EXPECT_EQ(t.inbox.next_of("devices")["devices"].size(), 0u);
    EXPECT_EQ(transports.find(t.specs[0]) != nullptr, round < 3) << round;
  }
  EXPECT_EQ(journal.count_containing("scan watchdog: 3 consecutive empty rounds on " + t.specs[0] +
                                     ", discarding cached transport"),
            2u);  // the warning and its controller copy
}

}  // namespace
}  // namespace sensor::test
