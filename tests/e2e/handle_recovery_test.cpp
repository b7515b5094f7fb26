// DeviceHandle's stream recovery against the real worker: its own scan, connection and stream handlers
// and its queues behind a real WorkerLink, run in this process so that the test can change the
// simulated sensor's faults while it runs (its link drops, its initialisation fails).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "sensor/device_handle/handle_core.hpp"
#include "sensor/radio_worker/device_connections.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/radio_worker/scan_rounds.hpp"
#include "sensor/radio_worker/stream_handlers.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/radio_worker/queue_channels.hpp"
#include "sensor/worker_link/worker_queues.hpp"
#include "sim/scenario.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr std::string_view RECOVERY_MAC = "C0:11:22:33:44:07";
constexpr auto RECOVERY_LIMIT = 60s;  // a sanitizer build on a loaded machine

// The worker with its real handlers on a thread of this process, on the queue ends the link hands it.
class LocalWorker final : public WorkerChild {
 public:
  explicit LocalWorker(WorkerQueueEnds ends)
      : queues_(std::move(ends)),
        commands_(queues_.commands()),
        results_(queues_.results()),
        data_(queues_.data()) {
    auto radio = sim::make_backend(sim::parse_scenario(fmt::format(
        R"({{"pacing": "realtime", "sensors": [{{"profile": "qrv-emg", "mac": "{}", "name": "SimEMG-7"}}]}})", RECOVERY_MAC)));
    radio_ = radio.get();
    RadioWorker::Options options;
    options.file_output_enabled = false;
    worker_ = std::make_unique<RadioWorker>(options, WorkerChannels{commands_, results_, data_},
                                            std::shared_ptr<duver::Backend>(std::move(radio)));
    ConnectionTimings timings;
    timings.reconnect_settle = 100ms;
    timings.reconnect.delay = 100ms;
    worker_->install(std::make_unique<ScanRounds>(worker_->radio(), worker_->publisher(), worker_->scanned()));
    worker_->install(std::make_unique<DeviceConnections>(*worker_, timings));
    worker_->install(std::make_unique<WorkerStreams>(*worker_));
    thread_ = NamedThread("local worker", [this] { worker_->run(); });
  }
  ~LocalWorker() override {
    worker_->request_exit();
    thread_.timed_join(std::chrono::seconds(20));
  }

  bool alive() const override { return !thread_.finished(); }
  bool join_for(std::chrono::nanoseconds limit) const override {
    return eventually([&] { return thread_.finished(); }, limit);
  }
  void terminate() const override { worker_->request_exit(); }
  void kill() const override { worker_->request_exit(); }

  std::shared_ptr<sim::SimSensor> sensor() const { return radio_->sensor(RECOVERY_MAC); }

 private:
  WorkerQueues queues_;
  QueueCommandSource commands_;
  QueueMessageSink results_;
  QueueMessageSink data_;
  sim::SimBackend* radio_ = nullptr;  // owned by the worker
  std::unique_ptr<RadioWorker> worker_;
  NamedThread thread_;
};

class HandleRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    checkRunLoop();
    link = std::make_shared<WorkerLink>(WorkerLink::Options{
        {}, {}, {}, [this](const WorkerSettings&, WorkerQueueEnds ends) {
          auto made = std::make_unique<LocalWorker>(std::move(ends));
          worker = made.get();
          return made;
        }});
    link->on_scan_once_result = [this](const WireRecord& msg) { scanned.set_value(msg); };
    link->on_device_message = [this](const std::optional<std::string>&, const WireRecord& msg) {
      if (const auto h = std::atomic_load(&routed)) detail::HandleAccess::core(*h).on_worker_message(msg);
    };
    link->start();
    link->scan_once(WireRecord(300));
    auto result = scanned.get_future();
    ASSERT_EQ(result.wait_for(RECOVERY_LIMIT), std::future_status::ready);
    const auto devices = result.get()["devices"];
    ASSERT_EQ(devices.size(), 1u);
    detail::HandleTimings timings;
    timings.recovery_stuck_check = 300ms;
    handle = detail::HandleAccess::create({.serialized = devices[0]}, link, timings);
    std::atomic_store(&routed, handle);
    handle->onDataCallback([this](DeviceHandle&, std::vector<SignalFrame>&) { ++batches; });
  }
  void TearDown() override {
    std::atomic_store(&routed, std::shared_ptr<DeviceHandle>());
    link->stop();
  }

  void stream() {
    ASSERT_EQ(handle->connect(), true);
    ASSERT_TRUE(eventually([&] { return handle->isReady(); }, RECOVERY_LIMIT));
    ASSERT_EQ(handle->init(16, 0), true);
    ASSERT_EQ(handle->startDataNotification(), true);
    ASSERT_TRUE(batches_arrive());
  }
  bool batches_arrive() {
    const int seen = batches.load();
    return eventually([&] { return batches.load() > seen + 3; }, RECOVERY_LIMIT);
  }
  // The link drops once: the sensor loses its first connection after its next packet and keeps the ones
  // after it, however soon the worker reconnects.
  void drop_link_once() {
    sim::Faults faults;
    faults.link_loss_after_packets = 1;
    faults.link_losses = 1;
    worker->sensor()->set_faults(faults);
    ASSERT_TRUE(eventually([&] { return handle->deviceState() == DeviceStateEx::Disconnected; }, RECOVERY_LIMIT));
  }
  std::size_t inits() const {
    return journal.count_containing("init called: " + std::string(RECOVERY_MAC) + " packageSampleCount=16 powerRefreshInterval=0");
  }

  test::ProcessState process;  // first: destroyed last
  test::JournalCapture journal;
  std::atomic<int> batches{0};
  std::promise<WireRecord> scanned;
  LocalWorker* worker = nullptr;
  std::shared_ptr<WorkerLink> link;
  std::shared_ptr<DeviceHandle> routed;
  std::shared_ptr<DeviceHandle> handle;
};

TEST_F(HandleRecovery, AfterTheWorkerReconnectsTheHandleInitialisesAgainAndTheBatchesComeBack) {
  // Read as the loss is told: the Ready that starts the recovery, which ends the mark, comes only after.
  const auto marked_at_loss = std::make_shared<test::Recorder<bool>>();
  handle->onStateChanged([marked_at_loss](DeviceHandle& h, DeviceStateEx state) {
    if (state == DeviceStateEx::Disconnected) marked_at_loss->add(detail::HandleAccess::core(h).resume_pending.load());
  });
  stream();
  drop_link_once();
  ASSERT_TRUE(marked_at_loss->wait_size(1));
  EXPECT_EQ(marked_at_loss->values(), std::vector<bool>{true});
  ASSERT_TRUE(eventually([&] { return handle->isDataTransfering(); }, RECOVERY_LIMIT));
  EXPECT_TRUE(batches_arrive());
  EXPECT_EQ(inits(), 2u);  // the application's, then the recovery's with the same arguments
  // The recovery tells of the stream once its start is confirmed, which the handle knows first.
  EXPECT_TRUE(eventually([&] {
    return journal.count_containing("autoReconnect: data stream recovered for " + std::string(RECOVERY_MAC)) == 1;
  }));
  EXPECT_FALSE(detail::HandleAccess::core(*handle).resume_pending.load());
}

TEST_F(HandleRecovery, AnInitThatFailsDuringRecoveryForcesTheLinkDownAndTheNextReadyRestoresTheStream) {
  stream();
  auto sensor = worker->sensor();
  sim::Faults failing_init;
  failing_init.replies[0x01] = sim::ReplyFault{sim::ReplyMode::not_support, 0ms, -1};  // the feature map
  failing_init.link_loss_after_packets = 1;
  sensor->set_faults(failing_init);
  ASSERT_TRUE(eventually(
      [&] { return journal.count_containing("autoReconnect: force link drop (init failed during recovery)") > 0; },
      RECOVERY_LIMIT));
  sensor->set_faults({});
  ASSERT_TRUE(eventually([&] { return handle->isDataTransfering(); }, RECOVERY_LIMIT));
  EXPECT_TRUE(batches_arrive());
  EXPECT_GE(inits(), 3u);
}

TEST_F(HandleRecovery, AnApplicationThatTakesOverSkipsTheDefaultAndTheThirdStuckCheckForcesADrop) {
  std::atomic<int> asked{0};
  handle->onAutoReconnect([&](DeviceHandle&, bool restore) {
    EXPECT_TRUE(restore);
    return ++asked == 1;  // takes the first recovery over and does nothing; leaves the second to the handle
  });
  stream();
  drop_link_once();
  ASSERT_TRUE(eventually([&] { return asked.load() == 2; }, RECOVERY_LIMIT));  // the forced drop brought a new Ready
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(journal.count_containing(fmt::format("autoReconnect: recovery stuck ({}/3) for {}", n, RECOVERY_MAC)), 1u);
  }
  EXPECT_EQ(journal.count_containing("autoReconnect: force link drop (recovery stuck) for " + std::string(RECOVERY_MAC)), 1u);
  ASSERT_TRUE(eventually([&] { return handle->isDataTransfering(); }, RECOVERY_LIMIT));
  EXPECT_TRUE(batches_arrive());
  EXPECT_EQ(inits(), 2u);  // none while the application had the recovery
}

}  // namespace
}  // namespace sensor
