/*
 * Checks a data context's lifecycle: its state when new, its feature queries, what a reset clears
 * and what closing does. The fixture passes the context a shared raw queue, a fake clock and,
 * unless built with false, a fake link and stream. Getters are called directly, while awaitable
 * operations go through the fixture's caller loop. The last test builds its context by hand,
 * because it needs watchdog cycles that run by themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/decode_state/data_ctx_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

TEST(DecodeStateDataCtx, NewContextState) {
  DataCtxFixture live;
  EXPECT_EQ(live.ctx->getChipType(), BLEChipType::RFSTAR);
  EXPECT_FALSE(live.ctx->hasInit());
  EXPECT_FALSE(live.ctx->isDataTransfering());
  EXPECT_EQ(live.ctx->ppgModel(), PPGDataMode::PPG_AND_SPO2);
  EXPECT_TRUE(live.ctx->watchdog_running());
  EXPECT_EQ(live.ctx->notify_map()->dump(),
            R"({"NTF_GEST":"ON","NTF_EMG":"ON","NTF_EEG":"ON","NTF_ECG":"ON","NTF_IMU":"ON","NTF_BRTH":"ON",)"
            R"("NTF_MAG_ANGLE":"ON","NTF_IMPEDANCE":"ON","NTF_PPG":"ON","NTF_SPO2":"ON","NTF_KAVRIN_EULER":"ON",)"
            R"("NTF_KAVRIN_QUAT":"ON","NTF_KAVRIN_ACC":"ON","NTF_KAVRIN_GYRO":"ON"})");
  EXPECT_EQ(live.ctx->filter_map()->dump(),
            R"({"FILTER_50HZ":"ON","FILTER_60HZ":"ON","FILTER_HPF":"ON","FILTER_LPF":"ON"})");
  // Supervision times come from the injected clock, not the wall clock.
  EXPECT_EQ(live.ctx->state()._last_progress_time.load(), 1000.0);

  // With no link to ask, the chip type falls back to Unknown and the watchdog runs all the same.
  DataCtxFixture offline(false);
  EXPECT_EQ(offline.ctx->getChipType(), BLEChipType::Unknown);
  EXPECT_FALSE(offline.ctx->isUniversalStream());
  EXPECT_TRUE(offline.ctx->watchdog_running());
}

TEST(DecodeStateDataCtx, FeatureQueries) {
  DataCtxFixture f(false);
  auto& c = *f.ctx;
  const std::vector<std::pair<bool (DeviceHandleDataCtx::*)() const, std::uint32_t>> queries{
      {&DeviceHandleDataCtx::hasAcc, 0x40},          {&DeviceHandleDataCtx::hasGyro, 0x80},
      {&DeviceHandleDataCtx::hasEuler, 0x200},       {&DeviceHandleDataCtx::hasQuat, 0x400},
      {&DeviceHandleDataCtx::hasGEST, 0x1000},       {&DeviceHandleDataCtx::hasEMG, 0x2000},
      {&DeviceHandleDataCtx::hasMagAngle, 0x80000},  {&DeviceHandleDataCtx::hasEEG, 0x400000},
      {&DeviceHandleDataCtx::hasECG, 0x800000},      {&DeviceHandleDataCtx::hasImpedance, 0x1000000},
      {&DeviceHandleDataCtx::hasIMU, 0x2000000},     {&DeviceHandleDataCtx::hasBrth, 0x8000000},
      {&DeviceHandleDataCtx::hasPPG, 0x10000000},    {&DeviceHandleDataCtx::hasConcatBLE, 0x80000000},
  };
  // The bit alone catches a query that needs other bits too; every bit but this one catches a
  // query that also accepts another's. For hasEMG the maps are 0x2000, then 0xFFFFDFFF.
  for (const auto& [query, bit] : queries) {
    SCOPED_TRACE(bit);
    c.set_feature_map(bit);
    EXPECT_TRUE((c.*query)());
    c.set_feature_map(~bit);
    EXPECT_FALSE((c.*query)());
    c.set_feature_map(0x4000000);  // ADS alone answers no query
    EXPECT_FALSE((c.*query)());
  }
}

TEST(DecodeStateDataCtx, ResetEmptiesDecodingStateAndKeepsFeatures) {
  DataCtxFixture f(false);
  f.run(f.ctx->load_replay_config({{"feature_map", 0x2000}, {"notify_data_flag", 0x80}}));
  // Without this the checks after the reset could pass on a context that was never initialised.
  ASSERT_TRUE(f.ctx->hasInit());
  f.fill_raw(5);
  f.run(f.ctx->reset());
  EXPECT_FALSE(f.ctx->hasInit());
  EXPECT_EQ(f.ctx->notifyDataFlag(), 0u);
  EXPECT_EQ(f.raw->size(), 0u);
  EXPECT_EQ(f.ctx->featureMap(), 0x2000u);
}

TEST(DecodeStateDataCtx, CloseFinalizesTheCaptureAndStopsTheWatchdog) {
  JournalCapture journal;
  DataCtxFixture f;
  f.ctx->set_data_log(false, "/tmp/kept.bin");
  // The fake link records the call before it throws, so the failed attempt still counts in the
  // list below. The error must end in the journal and not leave close().
  f.link->finalize_fails = true;
  f.ctx->close();
  EXPECT_FALSE(f.ctx->watchdog_running());
  EXPECT_FALSE(f.ctx->state()._is_running.load());
  EXPECT_EQ(journal.count_containing("finalize bin failed: disk full"), 1u);
  f.link->finalize_fails = false;
  f.ctx->set_data_log(true, "/tmp/kept.bin");
  f.ctx->close();  // harmless: finalises again, no thread left to stop
  // Declared after the fixture, the lock is released before the fixture's destructor closes the
  // context again, which may take the same mutex.
  std::lock_guard lock(f.link->mutex);
  EXPECT_EQ(f.link->finalized, (std::vector<std::string>{"<none>", "/tmp/kept.bin"}));
}

TEST(DecodeStateDataCtx, WatchdogThreadRunsCyclesUntilClosed) {
  auto clock = std::make_shared<FakeClock>();
  auto raw = std::make_shared<RawQueue>(DUVER_RESULT_QUEUE_MAXSIZE);
  LoopThread data("ctx-data");
  DataCtxOptions options;
  options.link = std::make_shared<FakeLink>();  // only a connected device's context flushes its queue
  options.stream = std::make_shared<FakeStream>();
  options.timings.watchdog_interval = 10ms;
  options.clock = [clock] { return clock->now(); };
  auto ctx = DeviceHandleDataCtx::create("C0:FF:EE:00:00:02", raw, data.loop(), options);
  ctx->state()._is_data_transfering = true;
  for (int i = 0; i < 1600; ++i) raw->try_push(std::vector<std::uint8_t>{1});
  // Cycles come every 10 ms of real time, but progress is aged by the fake clock: it stands at
  // 1000 while the queue fills, then jumps to 1006.
  clock->advance(6.0);
  EXPECT_TRUE(eventually([&] { return raw->size() == 0; }));  // a stalled pipeline was flushed
  ctx->close();
  EXPECT_FALSE(ctx->watchdog_running());
}

}  // namespace
}  // namespace sensor::test
