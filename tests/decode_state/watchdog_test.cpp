#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/decode_state/data_ctx_fixture.hpp"
#include "tests/decode_state/decoder_fixture.hpp"
#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

using Calls = std::vector<std::string>;

// From inside a stream switch: runs the user's `commands` on the command loop as a coroutine of their own
// (one after another, as the handle sends them) and yields until the first of them has come.
asio::awaitable<void> user_commands_come(DataCtxFixture& f, asio::awaitable<void> commands) {
  const auto seen = f.ctx->user_stream_commands();
  f.link->command_loop().spawn(std::move(commands));
  for (int i = 0; i < 1000 && f.ctx->user_stream_commands() == seen; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST(DecodeStateWatchdog, StallWarnsAfterFiveSecondsAndFlushesAboveFifteenHundred) {
  JournalCapture journal;
  DataCtxFixture f;
  f.streaming(true);
  f.fill_raw(1500);
  f.clock->advance(5.0);
  f.ctx->_watchdog_cycle();
  EXPECT_EQ(journal.count_containing("stalled"), 0u);

  f.clock->advance(0.25);
  f.ctx->_watchdog_cycle();
  f.ctx->_watchdog_cycle();  // repeats while the stall lasts
  EXPECT_EQ(journal.count_containing("Data parsing appears stalled: no progress for 5.2s, raw_buf=1500, concat_buf=0"),
            2u);
  EXPECT_EQ(f.raw->size(), 1500u);
  EXPECT_EQ(journal.count_containing("Raw buffer too large"), 0u);

  f.fill_raw(1);
  f.ctx->_watchdog_cycle();
  EXPECT_EQ(journal.count_containing("Raw buffer too large (1501), clearing to protect memory"), 1u);
  EXPECT_EQ(f.raw->size(), 0u);
  EXPECT_TRUE(f.ctx->state().concat_clear_requested.load());
  EXPECT_EQ(f.ctx->state()._last_progress_time.load(), f.clock->now());
}

// Decoding counts its progress without reading the supervision clock; each watchdog cycle dates what
// was counted since the last one, and the stall is measured from there.
TEST(DecodeStateWatchdog, DecodingCountsProgressThatTheCycleDates) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  DecoderFixture d(false, [reads] {
    reads->fetch_add(1);
    return 50.0;
  });
  const int at_start = reads->load();
  d.decoder.on_notification(Bytes{16, 1, 0, 5});
  d.state.concat_frames = true;
  d.decoder.on_notification(concat_frame({16, 2, 0, 6}));
  EXPECT_EQ(reads->load(), at_start);
  EXPECT_EQ(d.state.progress_count.load(), 2u);

  JournalCapture journal;
  DataCtxFixture f;
  f.streaming(true);
  f.fill_raw(1);
  f.clock->advance(4.0);
  f.ctx->state().count_progress();
  f.ctx->_watchdog_cycle();
  EXPECT_EQ(f.ctx->state()._last_progress_time.load(), f.clock->now());
  f.clock->advance(5.0);
  f.ctx->_watchdog_cycle();  // nothing counted since: the date stays
  EXPECT_EQ(journal.count_containing("stalled"), 0u);
  f.clock->advance(0.25);
  f.ctx->_watchdog_cycle();
  EXPECT_EQ(journal.count_containing("Data parsing appears stalled: no progress for 5.2s"), 1u);
}

TEST(DecodeStateWatchdog, AnOfflineContextWarnsOfAStallButKeepsItsPackets) {
  // A replay or export waits while the queue is full: what waits there is the capture, not stale data.
  JournalCapture journal;
  DataCtxFixture f(false);
  f.streaming(true);
  f.fill_raw(1600);
  f.clock->advance(6.0);
  f.ctx->_watchdog_cycle();
  EXPECT_EQ(journal.count_containing("Data parsing appears stalled"), 1u);
  EXPECT_EQ(journal.count_containing("Raw buffer too large"), 0u);
  EXPECT_EQ(f.raw->size(), 1600u);
  EXPECT_FALSE(f.ctx->state().concat_clear_requested.load());
}

TEST(DecodeStateWatchdog, FlushDiscardsTheReassembledBytesOnTheDataLoop) {
  DecoderFixture f;
  f.state.concat_frames = true;
  const Bytes frame = concat_frame({16, 1, 0, 5});
  f.decoder.on_notification(Bytes(frame.begin(), frame.begin() + 3));
  EXPECT_EQ(f.state.concat_buffered.load(), 3u);
  f.state.concat_clear_requested = true;  // as the watchdog's flush leaves it
  f.decoder.on_notification(Bytes(frame.begin() + 3, frame.end()));
  EXPECT_EQ(f.decoder.buffered_bytes(), frame.size() - 3);  // the old head is gone, the new tail waits
  EXPECT_FALSE(f.state.concat_clear_requested.load());
  EXPECT_TRUE(f.sink.emissions.empty());
}

TEST(DecodeStateWatchdog, NothingHappensWithoutWaitingPackets) {
  JournalCapture journal;
  DataCtxFixture f;
  f.streaming(true);
  f.link->connected = false;
  f.link->failure_age = 1.0;
  f.ctx->state()._illegal_jump_start_time = f.clock->now();
  f.link->probe_answers = true;
  f.clock->advance(100.0);
  f.ctx->_watchdog_cycle();
  EXPECT_EQ(journal.count_containing("stalled"), 0u);
  EXPECT_EQ(f.reconnects.load(), 0);
  // Only the liveness check runs: one probe.
  EXPECT_TRUE(eventually([&] { return !f.ctx->_liveness_probe_in_flight.load(); }));
  EXPECT_EQ(f.link->probes.load(), 1);
  EXPECT_TRUE(f.stream->calls().empty());
}

TEST(DecodeStateWatchdog, PersistingIllegalJumpRestartsTheStreamOnTheCommandLoop) {
  JournalCapture journal;
  DataCtxFixture f;
  f.streaming(true);
  f.fill_raw(1);
  f.ctx->state()._illegal_jump_start_time = f.clock->now();
  f.clock->advance(5.0);
  f.ctx->state().note_progress();
  f.ctx->_watchdog_cycle();
  EXPECT_EQ(journal.count_containing("Illegal jump persisted"), 0u);

  f.clock->advance(0.5);
  f.ctx->_watchdog_cycle();
  EXPECT_EQ(journal.count_containing("Illegal jump persisted for 5.5s, restarting stream for C0:FF:EE:00:00:01"), 1u);
  EXPECT_TRUE(eventually([&] { return f.stream->calls().size() == 2; }));
  EXPECT_EQ(f.stream->calls(), (Calls{"stop", "start"}));
  EXPECT_TRUE(eventually([&] { return !f.ctx->_is_restarting_stream.load(); }));
  EXPECT_EQ(f.ctx->state()._illegal_jump_start_time.load(), 0.0);
}

// A user stop that comes while the restart is stopping the stream waits for that stop: it has nothing left to
// stop when that stop succeeded, and stops the stream itself when it failed. The restart does not start the
// stream again.
TEST(DecodeStateWatchdog, AUserStopDuringTheRestartsStopWaitsForItAndEndsTheStream) {
  for (const bool restart_stop_fails : {false, true}) {
    SCOPED_TRACE(restart_stop_fails ? "the restart's stop fails" : "the restart's stop succeeds");
    DataCtxFixture f;
    f.streaming(true);
    std::promise<bool> user_stop;
    f.stream->during_stop = [&]() -> asio::awaitable<void> {
      auto come = user_commands_come(
          f, [](std::shared_ptr<DeviceHandleDataCtx> ctx, std::promise<bool>& done) -> asio::awaitable<void> {
            auto stop = ctx->stop_streaming();
            done.set_value(co_await std::move(stop));
          }(f.ctx, user_stop));
      co_await std::move(come);
      if (restart_stop_fails) throw std::runtime_error("link lost");
    };
    run_blocking(f.link->command_loop(), f.ctx->_restart_streaming(f.ctx->user_stream_commands()));
    auto stopped = user_stop.get_future();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(f.stream->calls(), restart_stop_fails ? (Calls{"stop", "stop"}) : (Calls{"stop"}));
    EXPECT_FALSE(f.ctx->isDataTransfering());
  }
}

TEST(DecodeStateWatchdog, RestartYieldsToUserStreamCommands) {
  JournalCapture journal;
  DataCtxFixture f;
  auto& command = f.link->command_loop();

  // A user command between the watchdog's decision and the restart: the restart does nothing.
  const auto seen = f.ctx->user_stream_commands();
  run_blocking(command, f.ctx->start_streaming());
  run_blocking(command, f.ctx->_restart_streaming(seen));
  EXPECT_EQ(f.stream->calls(), (Calls{"start"}));

  // A restart already running: returns at once and logs nothing.
  f.ctx->_is_restarting_stream = true;
  run_blocking(command, f.ctx->_restart_streaming(f.ctx->user_stream_commands()));
  EXPECT_EQ(f.stream->calls(), (Calls{"start"}));
  EXPECT_EQ(journal.count_containing("restarting data notification"), 0u);
  EXPECT_TRUE(f.ctx->_is_restarting_stream.load());
}

// A restart that begins while a user's stop drains the stream leaves the stream to that stop: it sends
// nothing, and the stream ends stopped.
TEST(DecodeStateWatchdog, RestartLeavesTheStreamToAUsersStopUnderWay) {
  DataCtxFixture f(true, "C0:FF:EE:00:00:01", std::chrono::milliseconds(60s));
  auto& command = f.link->command_loop();
  f.streaming(true);
  f.fill_raw(5);  // no parse loop runs: the stop's drain lasts until the test takes the packets
  auto stopped = std::async(std::launch::async, [&] { return run_blocking(command, f.ctx->stop_streaming()); });
  ASSERT_TRUE(eventually([&] { return f.stream->calls() == Calls{"stop"}; }));
  const TaskHandle restart = command.spawn(f.ctx->_restart_streaming(f.ctx->user_stream_commands()));
  ASSERT_TRUE(eventually([&] { return f.ctx->_is_restarting_stream.load() || restart.done(); }));
  while (f.raw->try_pop()) {
  }
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  ASSERT_TRUE(eventually([&] { return restart.done(); }));
  EXPECT_EQ(f.stream->calls(), (Calls{"stop"}));
  EXPECT_FALSE(f.ctx->isDataTransfering());
}

// A user's stop that comes while a start is on its way to the sensor, the restart's or the user's own, goes
// to the sensor after it and stops the stream that start began: a stop that answers true leaves the sensor
// stopped.
TEST(DecodeStateWatchdog, AUserStopDuringAStartsWriteGoesToTheSensorAfterIt) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "the restart's start" : "the user's start");
    DataCtxFixture f;
    auto& command = f.link->command_loop();
    f.streaming(restart);
    std::promise<bool> user_stop;
    f.stream->during_start = [&]() -> asio::awaitable<void> {
      const auto written = f.stream->calls().size();
      command.spawn([](std::shared_ptr<DeviceHandleDataCtx> ctx, std::promise<bool>& done) -> asio::awaitable<void> {
        auto stop = ctx->stop_streaming();
        done.set_value(co_await std::move(stop));
      }(f.ctx, user_stop));
      // Long enough for the stop to reach the sensor, unless it waits for this start.
      for (int i = 0; i < 100 && f.stream->calls().size() == written; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    if (restart) {
      run_blocking(command, f.ctx->_restart_streaming(f.ctx->user_stream_commands()));
    } else {
      EXPECT_TRUE(run_blocking(command, f.ctx->start_streaming()));
    }
    auto stopped = user_stop.get_future();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(f.stream->calls(), restart ? (Calls{"stop", "start", "stop"}) : (Calls{"start", "stop"}));
    EXPECT_FALSE(f.ctx->isDataTransfering());
  }
}

// A restart that begins while a user's start is being written, before or after its write, stops the stream
// in its own turn in the stream's command order: never before that start reaches the sensor. A user's stop
// that comes meanwhile stops the stream after the start and answers true; the restart then finds a user
// command since it began and leaves the stream to it: the sensor is left stopped, as the stop said.
TEST(DecodeStateWatchdog, ARestartDuringAUsersStartWaitsForItAndLeavesAUserStopThatCameMeanwhile) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "after the start's write" : "before the start's write");
    JournalCapture journal;
    DataCtxFixture f;
    auto& command = f.link->command_loop();
    std::promise<bool> user_stop;
    TaskHandle restart;
    auto& hook = written ? f.stream->awaiting_start_answer : f.stream->during_start;
    hook = [&]() -> asio::awaitable<void> {
      const auto sent = f.stream->calls().size();
      // The stop takes its place in the stream's command order before the restart is even spawned.
      command.spawn([](DataCtxFixture& fx, TaskHandle& spawned, std::promise<bool>& done) -> asio::awaitable<void> {
        spawned = fx.link->command_loop().spawn(fx.ctx->_restart_streaming(fx.ctx->user_stream_commands()));
        auto stop = fx.ctx->stop_streaming();
        done.set_value(co_await std::move(stop));
      }(f, restart, user_stop));
      // Long enough for the restart's stop to reach the sensor, unless it waits for this start.
      for (int i = 0; i < 100 && f.stream->calls().size() == sent; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    EXPECT_TRUE(run_blocking(command, f.ctx->start_streaming()));
    auto stopped = user_stop.get_future();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    ASSERT_TRUE(eventually([&] { return restart.done(); }));
    EXPECT_EQ(f.stream->calls(), (Calls{"start", "stop"}));
    EXPECT_FALSE(f.ctx->isDataTransfering());
    EXPECT_EQ(journal.count_containing("left to a user stream command that came before its stop"), 1u);
  }
}

// A user stop and then a start while the restart is stopping the stream: the user's commands wait for that
// stop, and the stream ends up on, started once.
TEST(DecodeStateWatchdog, RestartLeavesTheStreamOnWhenTheUsersLastCommandWasAStart) {
  DataCtxFixture f;
  f.streaming(true);
  std::promise<bool> user_start;
  f.stream->during_stop = [&]() -> asio::awaitable<void> {
    auto come = user_commands_come(
        f, [](std::shared_ptr<DeviceHandleDataCtx> ctx, std::promise<bool>& done) -> asio::awaitable<void> {
          auto stop = ctx->stop_streaming();
          co_await std::move(stop);
          auto start = ctx->start_streaming();
          done.set_value(co_await std::move(start));
        }(f.ctx, user_start));
    co_await std::move(come);
  };
  run_blocking(f.link->command_loop(), f.ctx->_restart_streaming(f.ctx->user_stream_commands()));
  auto started = user_start.get_future();
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  EXPECT_EQ(f.stream->calls(), (Calls{"stop", "start"}));
  EXPECT_TRUE(f.ctx->isDataTransfering());
}

// The restart exists to get data flowing: its start follows even when its stop went unanswered, whether the
// stop was lost on its way (the sensor streams on) or only its answer (the sensor stopped).
TEST(DecodeStateWatchdog, RestartStartsTheStreamAgainAfterAnUnansweredStop) {
  for (const auto mode : UNANSWERED) {
    SCOPED_TRACE(unanswered_name(mode));
    SimDeviceOptions o;
    o.reply_bound = 1s;
    SimDevice d("rfstar", o);
    ASSERT_TRUE(d.on_command(d.ctx->init(16)));
    ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
    const auto started = d.new_commands();
    d.leave_next_unanswered(0x4F, mode);
    d.on_command(d.ctx->_restart_streaming(d.ctx->user_stream_commands()));
    const auto sent = d.new_commands();
    const Bytes start = started.back();
    EXPECT_EQ(std::vector<Bytes>(sent.begin() + static_cast<std::ptrdiff_t>(started.size()), sent.end()),
              (std::vector<Bytes>{hex({0x4F, 0, 0, 0, 0}), start}));
    EXPECT_TRUE(d.sensor->streaming());
    EXPECT_TRUE(d.ctx->isDataTransfering());
    d.sensor->advance(d.sensor->layout(sim::StreamKind::eeg).packet_period() * 20);
    EXPECT_TRUE(eventually([&] { return d.delivered_count() > 0; }));
  }
}

// A restart that cannot start the stream again leaves it off and tells why; with the stream off, the
// watchdog restarts nothing more.
TEST(DecodeStateWatchdog, ARestartThatCannotStartTheStreamLeavesItOffAndTellsWhy) {
  DataCtxFixture f;
  f.streaming(true);
  f.fill_raw(1);
  f.stream->stop_fails = true;
  f.stream->start_fails = true;
  f.ctx->state()._illegal_jump_start_time = f.clock->now();
  f.clock->advance(5.5);
  f.ctx->state().note_progress();
  f.ctx->_watchdog_cycle();
  ASSERT_TRUE(eventually([&] { return !f.stream_losses().empty() && !f.ctx->_is_restarting_stream.load(); }));
  EXPECT_EQ(f.stream_losses(), std::vector<std::string>{"Restart streaming failed, the stream is off: notify refused"});
  EXPECT_EQ(f.stream->calls(), (Calls{"stop", "start"}));
  EXPECT_FALSE(f.ctx->isDataTransfering());
  EXPECT_EQ(f.ctx->state()._illegal_jump_start_time.load(), 0.0);

  f.ctx->state()._illegal_jump_start_time = f.clock->now();
  f.clock->advance(5.5);
  f.ctx->state().note_progress();
  f.ctx->_watchdog_cycle();
  EXPECT_EQ(f.stream->calls().size(), 2u);
}

TEST(DecodeStateWatchdog, OneReconnectRequestPerOutage) {
  JournalCapture journal;
  DataCtxFixture f;
  f.streaming(true);
  f.fill_raw(1);
  f.link->connected = false;
  f.link->failure_age = 29.9;
  const auto cycle_at = [&](double dt) {
    f.clock->advance(dt);
    f.ctx->state().note_progress();  // no stall: only the reconnect rule is under test
    f.ctx->_watchdog_cycle();
  };
  cycle_at(0.0);  // the outage starts
  cycle_at(3.0);  // exactly 3.0 s down does not trigger
  EXPECT_EQ(f.reconnects.load(), 0);
  cycle_at(0.1);
  EXPECT_EQ(f.reconnects.load(), 1);
  EXPECT_EQ(journal.count_containing("Device disconnected after command failure, scheduling reconnect for"), 1u);
  cycle_at(10.0);
  EXPECT_EQ(f.reconnects.load(), 1);

  f.link->connected = true;  // the link came back: a new outage may request again
  cycle_at(1.0);
  f.link->connected = false;
  cycle_at(0.0);
  cycle_at(3.5);
  EXPECT_EQ(f.reconnects.load(), 2);

  // A failed write exactly 30.0 s ago does not count.
  f.link->connected = true;
  cycle_at(1.0);
  f.link->connected = false;
  f.link->failure_age = 30.0;
  cycle_at(0.0);
  cycle_at(10.0);
  EXPECT_EQ(f.reconnects.load(), 2);
}

TEST(DecodeStateWatchdog, IdleWhileNotRunning) {
  JournalCapture journal;
  DataCtxFixture f;
  f.streaming(true);
  f.fill_raw(1600);
  f.ctx->state()._is_running = false;
  f.clock->advance(60.0);
  f.ctx->_watchdog_cycle();
  EXPECT_EQ(f.raw->size(), 1600u);
  EXPECT_EQ(journal.count_containing("stalled"), 0u);
}

}  // namespace
}  // namespace sensor::test
