// The command/response engine against a scripted client.

#include <gtest/gtest.h>

#include "sensor/kavrin/errors.hpp"
#include "tests/kavrin/kavrin_harness.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::kavrin::test {
namespace {

using sensor::test::JournalCapture;

// The coroutine takes its arguments by value, so its frame keeps the protocol object and the body
// alive while it is suspended on either loop.
asio::awaitable<std::optional<Bytes>> send(std::shared_ptr<Kavrin> k, Command cmd, bool has_res = true,
                                           std::optional<Bytes> body = std::nullopt) {
  co_return co_await k->_send_request(Request{cmd, has_res, std::move(body)});
}

TEST(KavrinEngine, SameCommandRequestsTakeTurns) {
  Harness h;
  h.connect();
  // The two replies differ in their data, so a reply handed to the wrong caller, or to both, would
  // show.
  h.edit([](Script& s) { s.replies[0x08] = {ok_reply(Command::GET_BATTERY_LEVEL, {1}), ok_reply(Command::GET_BATTERY_LEVEL, {2})}; });
  // The delay keeps the first exchange open long enough for the other caller to arrive in the
  // middle of it.
  h.edit([](Script& s) { s.reply_delay = 50ms; });
  // Two callers on two loops at once.
  LoopThread other("other_event");
  auto first = std::async(std::launch::async, [&] { return run_blocking(other.loop(), send(h.kavrin, Command::GET_BATTERY_LEVEL)); });
  auto second = h.call(send(h.kavrin, Command::GET_BATTERY_LEVEL));
  auto first_reply = first.get();
  ASSERT_TRUE(first_reply && second);
  // Which caller goes first is left to the threads, so the test can demand different replies but
  // not a particular one for each.
  EXPECT_NE(*first_reply, *second);  // each got the reply that came during its own wait
  // The second write follows the first reply. Two writes in a row would mean that both callers
  // were waiting for the same command at once.
  EXPECT_EQ(h.client().events(), (std::vector<std::string>{"write 08", "reply 08", "write 08", "reply 08"}));
}

TEST(KavrinEngine, RepliesOfDifferentCommandsMatchedOutOfOrder) {
  Harness h;
  h.connect();
  // The name is asked first and its reply arrives only once the model's has been taken.
  h.reply(Command::GET_MODEL_NUMBER, {ok_reply(Command::GET_MODEL_NUMBER, bytes({'M'}))});
  // The call blocks its thread until the reply comes, so it runs on a thread of its own while the
  // test goes on to ask for the model.
  auto name = std::async(std::launch::async, [&] { return h.call(send(h.kavrin, Command::GET_DEVICE_NAME)); });
  // Waiting for the name's write fixes the order of the two writes, which the event list at the
  // end depends on.
  ASSERT_TRUE(eventually([&] { return h.client().writes().size() == 1; }));
  auto model = h.call(send(h.kavrin, Command::GET_MODEL_NUMBER));
  EXPECT_EQ(model, bytes({'M'}));
  h.client().notify(std::string(kCmdChar), ok_reply(Command::GET_DEVICE_NAME, bytes({'N'})));
  EXPECT_EQ(name.get(), bytes({'N'}));
  EXPECT_EQ(h.client().events(), (std::vector<std::string>{"write 02", "write 03", "reply 03", "reply 02"}));
}

TEST(KavrinEngine, ReplyOutcomeAndCaptureRecords) {
  Harness h;
  h.edit([](Script& s) {
    s.write_perf_ns = 123456789;
    s.write_wall_ms = 1700000000123;
    s.notify_perf_ns = 987654321;
  });
  h.connect();
  h.edit([](Script& s) { s.replies[0xA0] = {ok_reply(Command::CMD_GET_EEG_CONFIG, bytes({1, 2}))}; });
  std::vector<std::pair<std::uint32_t, std::int64_t>> marks;
  std::mutex marks_mutex;
  // The callback may run on a loop thread while the test thread reads the marks, hence the mutex
  // on both sides.
  h.kavrin->set_on_stream_start_ts([&](std::uint32_t low, std::int64_t full) {
    std::lock_guard lock(marks_mutex);
    marks.emplace_back(low, full);
  });

  auto reply = h.call(h.kavrin->_send_request(Request{Command::CMD_GET_EEG_CONFIG, true, std::nullopt}, {}, true));
  EXPECT_EQ(reply, bytes({1, 2}));

  const auto records = h.capture.records();
  const auto send = std::find_if(records.begin(), records.end(),
                                 [](const auto& r) { return r.record_type == BIN_RECORD_CMD_SEND; });
  ASSERT_NE(send, records.end());
  // The record before this one is read next, so the command must not be the first in the capture.
  ASSERT_NE(send, records.begin());
  EXPECT_EQ(send->payload, bytes({0xA0}));
  EXPECT_EQ(send->ts_ms, 1700000000123u);
  // Right before the command: its PRECISE_TS record with the back end's send stamp.
  const auto& precise = *std::prev(send);
  EXPECT_EQ(precise.record_type, BIN_RECORD_PRECISE_TS);
  // 123456789 is 0x075BCD15, stored as eight little-endian bytes.
  EXPECT_EQ(precise.payload, bytes({0x15, 0xCD, 0x5B, 0x07, 0, 0, 0, 0}));
  EXPECT_EQ(h.kavrin->stream_start_wall_ms(), 1700000000123);
  {
    std::lock_guard lock(marks_mutex);
    ASSERT_EQ(marks.size(), 1u);
    // The first argument holds the low 32 bits of the wall clock: 1700000000123 modulo 2^32 is
    // 3487918203.
    EXPECT_EQ(marks[0].first, static_cast<std::uint32_t>(1700000000123));
  }
  // The caller can have its reply before the receive record shows up in the capture, so the test
  // polls for it.
  ASSERT_TRUE(eventually([&] { return h.capture.of_type(BIN_RECORD_CMD_RECV).size() == 1; }));
  const auto recv = h.capture.of_type(BIN_RECORD_CMD_RECV)[0];
  // The record keeps the whole frame, with response code and command byte, while the caller got
  // the data after them.
  EXPECT_EQ(recv.payload, bytes({0x00, 0xA0, 1, 2}));
  EXPECT_EQ(recv.perf_ns, std::optional<std::uint64_t>(987654321));
}

TEST(KavrinEngine, FailedWriteIsRecordedAndGivesNothing) {
  // A write that fails at once and one that hangs until the 150 ms write bound must look the same
  // to the caller: no reply, no exception, and the failure noted with its time and command.
  for (Step step : {Step::fail, Step::hang}) {
    Harness h(BLEChipType::QRV, quick_timings());
    h.connect();
    h.edit([step](Script& s) { s.writes[0x08] = step; });
    JournalCapture journal;
    EXPECT_FALSE(h.kavrin->last_command_failure_time());
    // The failure time is compared as wall-clock seconds in a double, so the reference is taken in
    // the same form before the request.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    EXPECT_EQ(h.call(h.kavrin->_send_request(Request{Command::GET_BATTERY_LEVEL, true, std::nullopt}, {}, true)),
              std::nullopt);
    ASSERT_TRUE(h.kavrin->last_command_failure_time());
    EXPECT_GE(*h.kavrin->last_command_failure_time(), before);
    EXPECT_EQ(h.kavrin->last_command_failure_cmd(), Command::GET_BATTERY_LEVEL);
    // The journal names the command in decimal, so 0x08 appears as 8.
    EXPECT_EQ(journal.count_containing("[Kavrin] _send_request write_gatt_char failed: 8"), 1u);
    EXPECT_TRUE(h.capture.of_type(BIN_RECORD_CMD_SEND).empty());
    // The request had the same trailing flag as the one that set the stream start in the test
    // above, but a failed write leaves the start at zero.
    EXPECT_EQ(h.kavrin->stream_start_wall_ms(), 0);
  }
}

TEST(KavrinEngine, ReplyTimeOutThrowsAndLateReplyIsDropped) {
  Timings timings = roomy_timings();
  timings.reply = 500ms;  // expires once, and leaves room for the answer that follows
  Harness h(BLEChipType::QRV, timings);
  h.connect();
  JournalCapture journal;
  try {
    // No reply is scripted for this command, so the wait runs into the reply bound. Unlike a
    // failed write, which returns nullopt, this throws.
    h.call(send(h.kavrin, Command::CMD_GET_EEG_CONFIG));
    ADD_FAILURE() << "no time-out";
  } catch (const ResponseTimeoutError& e) {
    EXPECT_STREQ(e.what(), "_send_request wait response failed: 160");
  }
  EXPECT_EQ(journal.count_containing("[Kavrin] _send_request wait response failed: 160"), 1u);
  EXPECT_FALSE(h.kavrin->last_command_failure_time());  // only failed writes count there
  // The write itself went through, so its send record exists although no answer came.
  EXPECT_EQ(h.capture.of_type(BIN_RECORD_CMD_SEND).size(), 1u);

  // The late reply finds the channel dropped; the next request gets its own answer.
  h.call(h.kavrin->async_on_cmd_response(ok_reply(Command::CMD_GET_EEG_CONFIG, bytes({0xEE}))));
  h.edit([](Script& s) { s.replies[0xA0] = {ok_reply(Command::CMD_GET_EEG_CONFIG, bytes({0x01}))}; });
  // Getting 0xEE here would mean that the late reply had been kept for the next request.
  EXPECT_EQ(h.call(send(h.kavrin, Command::CMD_GET_EEG_CONFIG)), bytes({0x01}));
}

TEST(KavrinEngine, StaleRepliesAreEmptiedBeforeTheWrite) {
  Harness h;
  h.connect();
  // A completed exchange leaves the command's channel in place. After a time-out the channel is
  // gone, and the unasked reply below would have nowhere to wait.
  h.edit([](Script& s) { s.replies[0x08] = {ok_reply(Command::GET_BATTERY_LEVEL, {50})}; });
  EXPECT_EQ(h.call(send(h.kavrin, Command::GET_BATTERY_LEVEL)), bytes({50}));
  // An unasked reply waits in the live channel ...
  h.call(h.kavrin->async_on_cmd_response(ok_reply(Command::GET_BATTERY_LEVEL, {99})));
  // ... and the next request drops it before writing.
  h.edit([](Script& s) { s.replies[0x08] = {ok_reply(Command::GET_BATTERY_LEVEL, {51})}; });
  EXPECT_EQ(h.call(send(h.kavrin, Command::GET_BATTERY_LEVEL)), bytes({51}));
}

TEST(KavrinEngine, RequestWithoutReplyReturnsAfterTheWrite) {
  Harness h;
  h.connect();
  // Nullopt is also what a failed write returns, so the checks on the written frame and the send
  // record are what prove success here.
  EXPECT_EQ(h.call(send(h.kavrin, Command::POWEROFF, false)), std::nullopt);
  ASSERT_EQ(h.client().writes().size(), 1u);
  EXPECT_EQ(h.client().writes()[0].frame, bytes({0x1D}));
  EXPECT_EQ(h.capture.of_type(BIN_RECORD_CMD_SEND).size(), 1u);
  // A body of none and an empty body give the same frame.
  h.call(send(h.kavrin, Command::POWEROFF, false, Bytes{}));
  EXPECT_EQ(h.client().writes()[1].frame, bytes({0x1D}));
}

TEST(KavrinEngine, WriteModeFollowsTheChipFamily) {
  // An unknown chip is written to like QRV, with a response; of the three, RFSTAR alone goes
  // without. The command characteristic is the target for each of them, even where replies come
  // back on the data characteristic.
  for (auto [chip, response] : {std::pair{BLEChipType::RFSTAR, false}, std::pair{BLEChipType::QRV, true},
                                std::pair{BLEChipType::Unknown, true}}) {
    Harness h(chip);
    h.connect();
    h.call(send(h.kavrin, Command::SYSTEM_RESET, false));
    ASSERT_EQ(h.client().writes().size(), 1u);
    EXPECT_EQ(h.client().writes()[0].char_uuid, kCmdChar);
    EXPECT_EQ(h.client().writes()[0].response, response) << to_string(chip);
  }
}

TEST(KavrinEngine, UniversalStreamResponsesArriveThroughTheParser) {
  Harness h(BLEChipType::RFSTAR);
  h.connect();
  // Replies travel inside the data stream: the stream parser routes them.
  auto pending = std::async(std::launch::async, [&] { return h.call(send(h.kavrin, Command::GET_FEATURE_MAP)); });
  // The reply must not be fed in before the write is seen: a request empties its channel before
  // writing and would discard a reply that came too early.
  ASSERT_TRUE(eventually([&] { return h.client().writes().size() == 1; }));
  h.call(h.kavrin->async_on_cmd_response(ok_reply(Command::GET_FEATURE_MAP, bytes({0x00, 0x20}))));
  EXPECT_EQ(pending.get(), bytes({0x00, 0x20}));
  // 0x07 is no known response code. Handed straight to the method, such a frame throws; arriving
  // as a notification, as in the next test, it is recorded and goes no further.
  EXPECT_THROW(h.call(h.kavrin->async_on_cmd_response(bytes({0x07, 0x01}))), ProtocolError);
}

TEST(KavrinEngine, FramesThatDoNotParseAreRecordedButNotRouted) {
  Harness h(BLEChipType::QRV, quick_timings());
  h.connect();
  JournalCapture journal;
  // Unknown response code, unknown command byte, and frames too short to name a command: the last
  // would otherwise read as a successful answer to GET_PROTOCOL_VERSION.
  h.edit([](Script& s) { s.replies[0x00] = {bytes({0x07, 0x00})}; });
  h.client().notify(std::string(kCmdChar), bytes({0x00, 0x0B}));
  h.client().notify(std::string(kCmdChar), bytes({0x00}));
  h.client().notify(std::string(kCmdChar), Bytes{});
  // None of the four bad frames may end this wait, so it has to run into the short reply bound.
  EXPECT_THROW(h.call(send(h.kavrin, Command::GET_PROTOCOL_VERSION)), ResponseTimeoutError);
  // Four records: the scripted reply with the unknown code, the unknown command, the one-byte
  // frame and the empty frame. The last two are the ones that the journal reports as too short.
  ASSERT_TRUE(eventually([&] { return h.capture.of_type(BIN_RECORD_CMD_RECV).size() == 4; }));
  EXPECT_TRUE(eventually([&] { return journal.count_containing("too short to name its command") == 2; }));
}

TEST(KavrinEngine, FailureCodeIsWarnedAndItsDataPassedOn) {
  Harness h;
  h.connect();
  JournalCapture journal;
  h.edit([](Script& s) { s.replies[0x3E] = {bytes({0x01, 0x3E})}; });
  // The frame ends after its command byte, so the caller gets empty data. That differs from
  // nullopt, which stands for no reply at all.
  EXPECT_EQ(h.call(send(h.kavrin, Command::GET_EMG_RAWDATA_CAP)), Bytes{});
  EXPECT_EQ(journal.count_containing("Response NOT_SUPPORT (0x01) to GET_EMG_RAWDATA_CAP"), 1u);
}

TEST(KavrinEngine, GatedWriteIsBoundByTheGateAndTheWrite) {
  Timings timings = roomy_timings();
  timings.write = 150ms;  // shorter than the gate's own time-out
  Harness h(BLEChipType::QRV, timings);
  h.connect();
  // The other party never arrives: the gate gives up after its own time-out, longer than the
  // write bound, and the write still goes out.
  auto gate = std::make_shared<duver::SyncWriteGate>(2, std::chrono::milliseconds(400));
  h.edit([](Script& s) { s.replies[0x4F] = {ok_reply(Command::SET_DATA_NOTIF_SWITCH)}; });
  // The gate expects two parties and this write is the only one to arrive, so it is held for about
  // 400 ms. Under the 150 ms write bound alone it would be given up before it was sent.
  auto reply = h.call(
      h.kavrin->_send_request(Request{Command::SET_DATA_NOTIF_SWITCH, true, bytes({0, 0, 1, 0})}, gate, true));
  EXPECT_EQ(reply, Bytes{});
  ASSERT_TRUE(h.client().gate_expectation());
  EXPECT_EQ(h.client().gate_expectation()->operation, "write");
  EXPECT_EQ(h.client().gate_expectation()->command, 0x4F);
  // Time spent at the gate must not be mistaken for a write that timed out.
  EXPECT_FALSE(h.kavrin->last_command_failure_time());
}

TEST(KavrinEngine, GateWithoutClientFailsBeforeAnyWrite) {
  Harness h;
  auto gate = std::make_shared<duver::SyncWriteGate>(1);
  // The harness was never connected. With a gate the missing client throws, and no failure is
  // noted because no write was tried; without a gate, as in the next test, the same state counts
  // as a failed write.
  EXPECT_THROW(h.call(h.kavrin->_send_request(Request{Command::SET_DATA_NOTIF_SWITCH, true, std::nullopt}, gate)),
               ConnectionError);
  EXPECT_FALSE(h.kavrin->last_command_failure_time());
}

TEST(KavrinEngine, MissingClientCountsAsAFailedWrite) {
  Harness h;
  // No connect here either, so there is no client to write to, and the caller sees the same
  // nullopt as after a write that failed on the link.
  EXPECT_EQ(h.call(send(h.kavrin, Command::GET_BATTERY_LEVEL)), std::nullopt);
  EXPECT_EQ(h.kavrin->last_command_failure_cmd(), Command::GET_BATTERY_LEVEL);
}

}  // namespace
}  // namespace sensor::kavrin::test
