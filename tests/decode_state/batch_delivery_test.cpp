#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sensor/decode_state/decode_pipeline.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "tests/decode_state/decoder_fixture.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/same_frames.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {
namespace {

// EEG packets of one 8-bit sample on one channel, one batch each; the sample carries the package index.
Bytes eeg_packet(int index) { return Bytes{16, static_cast<std::uint8_t>(index), 0, static_cast<std::uint8_t>(index)}; }

struct PipelineFixture {
  DecodePipeline pipeline;
  std::vector<std::int64_t> delivered;  // raw value of every delivered frame's first sample
  FrameList last;

  explicit PipelineFixture(std::size_t capacity = DUVER_RESULT_QUEUE_MAXSIZE, ParsedForm form = ParsedForm::encodings)
      : pipeline("AA:BB", false, {}, capacity) {
    pipeline.decoder().configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 0.5, 1));
    under_way(pipeline.decoder().slot(NOTIFY_KIND_EEG));
    pipeline.state()._is_data_transfering = true;
    pipeline.set_data_callback(
        [this](FrameList& frames) {
          for (const auto& f : frames) delivered.push_back(f->channelSamples().at(0).at(0)._rawData);
          last = std::move(frames);
        },
        form);
  }
  // Decodes without the delivery that handle_notification adds.
  void decode(int index) { pipeline.decoder().on_notification(eeg_packet(index)); }
};

TEST(DecodeStateBatchDelivery, FramesCarryTheirSamplesAndTheTimeBaseAtDelivery) {
  PipelineFixture f;
  f.decode(1);
  f.pipeline.state()._stream_start_ts_ms = 123456;
  f.pipeline.state()._stream_start_ts_sec = 123.456;
  f.pipeline.state()._stream_first_delay_ms = 40;
  ASSERT_EQ(f.pipeline.deliver_queued(), 1u);
  ASSERT_EQ(f.last.size(), 1u);
  const SignalFrame& frame = *f.last[0];
  EXPECT_EQ(frame._notifyKind, NotifyKind::NTF_EEG);
  EXPECT_EQ(frame._deviceMac, "AA:BB");
  EXPECT_EQ(frame._channelCount, 1);
  EXPECT_EQ(frame._minPackageSampleCount, 1);
  EXPECT_EQ(frame._startTimeStamp, 123456);
  EXPECT_DOUBLE_EQ(frame._startTimeSec, 123.456);
  EXPECT_EQ(frame._delay, 40);
  EXPECT_DOUBLE_EQ(frame.channelSamples()[0][0]._data, 0.5);
  EXPECT_EQ(frame.channelSamples()[0][0]._sampleIndex, 0);
}

TEST(DecodeStateBatchDelivery, EachNotificationDeliversOneBatch) {
  PipelineFixture f;
  f.decode(1);
  f.decode(2);
  f.pipeline.handle_notification(eeg_packet(3));
  EXPECT_EQ(f.delivered, std::vector<std::int64_t>{1});
  EXPECT_EQ(f.pipeline.parsed_queue().size(), 2u);
}

TEST(DecodeStateBatchDelivery, FullQueueDeliversTheOldestOnTheDecodingThread) {
  PipelineFixture f(2);
  f.pipeline.state()._last_progress_time = 0.0;
  f.decode(1);
  f.decode(2);
  f.decode(3);
  EXPECT_EQ(f.delivered, std::vector<std::int64_t>{1});
  EXPECT_GT(f.pipeline.state()._last_progress_time.load(), 0.0);
  f.pipeline.deliver_queued();
  EXPECT_EQ(f.delivered, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(DecodeStateBatchDelivery, BatchesWaitWhileTheStreamIsOff) {
  PipelineFixture f;
  f.decode(1);
  f.pipeline.state()._is_data_transfering = false;
  EXPECT_EQ(f.pipeline.deliver_queued(), 0u);
  EXPECT_EQ(f.pipeline.parsed_queue().size(), 1u);
}

TEST(DecodeStateBatchDelivery, StreamStartDiscardsTheLastStreamsBatches) {
  PipelineFixture f;
  f.decode(1);
  f.pipeline.state().concat_frames = true;
  f.pipeline.decoder().on_notification(Bytes{0x55, 0x04, 16});  // a partial frame
  f.pipeline.on_stream_start();
  EXPECT_EQ(f.pipeline.deliver_queued(), 0u);
  EXPECT_EQ(f.pipeline.decoder().buffered_bytes(), 0u);
  EXPECT_TRUE(f.delivered.empty());
}

// A stream start makes room in the slots for what they hold at once, but opens no lane, keeps a sample
// already waiting and emits nothing: every batch holds what it holds without the start.
TEST(DecodeStateBatchDelivery, StreamStartPreparesStorageWithoutChangingAnyBatch) {
  const auto deliveries = [](ParsedForm form, bool start) {
    PipelineFixture f(DUVER_RESULT_QUEUE_MAXSIZE, form);
    // Two channels, one row a package, batches of three rows.
    f.pipeline.decoder().configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 2, 0b11, 1, 3, 0.5, 1));
    under_way(f.pipeline.decoder().slot(NOTIFY_KIND_EEG));
    std::vector<SignalFrame> kept;
    f.pipeline.set_data_callback(
        [&](FrameList& frames) {
          for (const auto& frame : frames) kept.push_back(*frame);
        },
        form);
    FrameSlot& slot = f.pipeline.decoder().slot(NOTIFY_KIND_EEG);
    f.pipeline.decoder().on_notification(Bytes{16, 1, 0, 10, 11});  // waits: a batch needs three rows
    if (start) {
      f.pipeline.on_stream_start();
      f.pipeline.prepare_stream();
      EXPECT_EQ(f.pipeline.parsed_queue().size(), 0u);
      EXPECT_EQ(slot._channelSamples.count(), 2u);
      EXPECT_EQ(slot._channelSamples.length(0), 1u);
      EXPECT_GE(slot._channelSamples[1].capacity(), 4u);
    }
    for (std::uint8_t i = 2; i <= 7; ++i) f.pipeline.decoder().on_notification(Bytes{16, i, 0, 10, 11});
    EXPECT_EQ(f.pipeline.deliver_queued(), 2u);
    return kept;
  };
  for (const ParsedForm form : {ParsedForm::encodings, ParsedForm::frames}) {
    const std::vector<SignalFrame> plain = deliveries(form, false);
    const std::vector<SignalFrame> started = deliveries(form, true);
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_EQ(started.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      SCOPED_TRACE(i);
      expect_same_frame(plain[i], started[i]);
      EXPECT_EQ(started[i]._channelCount, 2);
      EXPECT_EQ(started[i].channelSamples()[1].size(), 3u);
    }
  }
}

// The room made for a sensor's stream is a batch and what one notification can carry, whatever rows
// a configuration declares; a capture decoded again (a stream start alone) gets none.
TEST(DecodeStateBatchDelivery, PreparedRoomIsBoundedByANotificationAndOnlyForASensorsStream) {
  PipelineFixture f;
  // 8 channels of 24 bits: 24 bytes a row, so at most 21 rows in 512 bytes.
  f.pipeline.decoder().configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 24, 8, 0xFF, 512, 4, 0.5, 1));
  FrameSlot& slot = f.pipeline.decoder().slot(NOTIFY_KIND_EEG);
  f.pipeline.on_stream_start();
  slot._channelSamples.ensure(8);
  EXPECT_EQ(slot._channelSamples[7].capacity(), 0u);
  f.pipeline.prepare_stream();
  EXPECT_GE(slot._channelSamples[7].capacity(), 4u + 21u);
  EXPECT_LT(slot._channelSamples[7].capacity(), 4u + 512u);
}

// A slot given a new configuration while its stream runs first hands out what it gathered under the old one
// as a shorter batch, then numbers afresh; a stream that ended has nothing more to hand out.
TEST(DecodeStateBatchDelivery, ANewConfigurationHandsOutWhatTheSlotGatheredWhileTheStreamRuns) {
  PipelineFixture f;
  std::vector<std::vector<std::int64_t>> batches;  // per batch: raw value and index of each row
  f.pipeline.set_data_callback([&](FrameList& frames) {
    for (const auto& frame : frames) {
      auto& rows = batches.emplace_back();
      for (const auto& sample : frame->channelSamples().at(0)) rows.insert(rows.end(), {sample._rawData, sample._sampleIndex});
    }
  });
  const FrameConfig threes = slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 3, 0.5, 1);  // batches of three rows
  const FrameConfig twos = slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 2, 0.5, 1);
  f.pipeline.configure_slot(NOTIFY_KIND_EEG, threes);
  for (int index = 1; index <= 4; ++index) f.decode(index);
  f.pipeline.configure_slot(NOTIFY_KIND_EEG, twos);
  EXPECT_FALSE(f.pipeline.idle()) << "the batch it handed out waits for the parse loop's next turn";
  for (int index = 5; index <= 7; ++index) f.decode(index);
  f.pipeline.deliver_queued();
  EXPECT_EQ(batches, (std::vector<std::vector<std::int64_t>>{{1, 0, 2, 1, 3, 2}, {4, 3}, {5, 0, 6, 1}}));

  f.pipeline.state()._is_data_transfering = false;  // 7 waits in the slot of a stream that ended
  f.pipeline.configure_slot(NOTIFY_KIND_EEG, threes);
  EXPECT_EQ(f.pipeline.parsed_queue().size(), 0u);
}

// A kind numbered afresh within its stream goes on in time where its last package ended, at its new rate:
// its time stamps never step back to the stream's start. A new stream starts from its own time base.
TEST(DecodeStateBatchDelivery, AKindNumberedAfreshWithinAStreamGoesOnInTimeWhereItsLastPackageEnded) {
  PipelineFixture f;
  std::vector<double> times;  // every delivered sample's, in order
  f.pipeline.set_data_callback([&](FrameList& frames) {
    for (const auto& frame : frames)
      for (const auto& sample : frame->channelSamples().at(0)) times.push_back(sample._absTimeStampInSec);
  });
  f.pipeline.state()._stream_start_ts_sec = 1000.0;
  f.pipeline.state()._stream_first_delay_ms = 500;
  FrameConfig at_100_hz = slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 2, 0.5, 1);
  FrameConfig at_50_hz = slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 3, 0.5, 1);
  at_50_hz._sampleRate = 50;
  f.pipeline.configure_slot(NOTIFY_KIND_EEG, at_100_hz);
  for (int index = 1; index <= 3; ++index) f.decode(index);
  f.pipeline.configure_slot(NOTIFY_KIND_EEG, at_50_hz);
  for (int index = 4; index <= 5; ++index) f.decode(index);
  f.pipeline.configure_slot(NOTIFY_KIND_EEG, at_100_hz);
  f.decode(6);
  f.decode(7);
  f.pipeline.deliver_queued();
  const std::vector<double> expected{1000.5, 1000.51, 1000.52, 1000.53, 1000.55, 1000.57, 1000.58};
  ASSERT_EQ(times.size(), expected.size());
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1e-9) << "sample " << i;

  // A new stream: its samples are stamped from its own start again.
  times.clear();
  f.pipeline.decoder().clear();
  f.pipeline.configure_slot(NOTIFY_KIND_EEG, at_50_hz);
  for (int index = 1; index <= 3; ++index) f.decode(index);
  f.pipeline.deliver_queued();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_NEAR(times[0], 1000.5, 1e-9);
  EXPECT_NEAR(times[2], 1000.54, 1e-9);
}

// Lanes given room stay closed and empty; a lane already holding samples keeps them and gets the room too.
TEST(DecodeStateBatchDelivery, ReservedLanesStayClosedAndKeepTheirSamples) {
  SampleLanes lanes;
  lanes.reserve(3, 16);
  EXPECT_FALSE(lanes.open());
  lanes.ensure(3);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_TRUE(lanes[c].empty());
    EXPECT_GE(lanes[c].capacity(), 16u);
  }
  Sample waiting;
  waiting._rawData = 42;
  lanes[0].push_back(waiting);
  lanes.reserve(4, 64);
  EXPECT_EQ(lanes.count(), 3u);
  ASSERT_EQ(lanes.length(0), 1u);
  EXPECT_EQ(lanes[0][0]._rawData, 42);
  EXPECT_GE(lanes[0].capacity(), 64u);
  EXPECT_TRUE(lanes[1].empty());
}

TEST(DecodeStateBatchDelivery, FailingCallbackIsLoggedAndTheNextBatchGoesOut) {
  JournalCapture capture;
  PipelineFixture f;
  int calls = 0;
  f.pipeline.set_data_callback([&](FrameList&) {
    if (++calls == 1) throw std::runtime_error("consumer failed");
  });
  f.decode(1);
  f.decode(2);
  EXPECT_EQ(f.pipeline.deliver_queued(), 2u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(capture.count_containing("Unexpected error"), 1u);
}

TEST(DecodeStateBatchDelivery, UndecodableEntryIsSkippedAndTheRestDelivered) {
  JournalCapture capture;
  PipelineFixture f;
  f.decode(1);
  f.decode(2);
  auto first = f.pipeline.parsed_queue().try_pop();
  auto second = f.pipeline.parsed_queue().try_pop();
  ASSERT_TRUE(first && second);
  ParsedBatch mixed{first->at(0), {0x01, 0x02, 0x03}, second->at(0)};
  ASSERT_TRUE(f.pipeline.parsed_queue().try_push(std::move(mixed)));
  EXPECT_EQ(f.pipeline.deliver_queued(), 1u);
  EXPECT_EQ(f.delivered, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(capture.count_containing("Unexpected error deserializing parsed data"), 1u);
}

TEST(DecodeStateBatchDelivery, LaterCallbackReceivesEarlierBatches) {
  PipelineFixture f;
  f.decode(1);
  std::vector<std::size_t> sizes;
  f.pipeline.set_data_callback([&](FrameList& frames) { sizes.push_back(frames.size()); });
  f.pipeline.deliver_queued();
  EXPECT_EQ(sizes, std::vector<std::size_t>{1});
  EXPECT_TRUE(f.delivered.empty());
}

// Frames the receiver moves out stay its own and intact; the rest are reused for later batches.
TEST(DecodeStateBatchDelivery, FramesMovedOutStayTheReceiversWhileTheRestAreReused) {
  PipelineFixture f;
  FrameList kept;
  f.pipeline.set_data_callback([&](FrameList& frames) {
    if (frames.at(0)->channelSamples()[0][0]._rawData % 10 == 0) kept.push_back(std::move(frames[0]));
  });
  for (int i = 1; i <= 100; ++i) {
    f.decode(i);
    EXPECT_EQ(f.pipeline.deliver_queued(), 1u);
  }
  ASSERT_EQ(kept.size(), 10u);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(kept[k]->channelSamples().at(0).at(0)._rawData, static_cast<std::int64_t>(10 * (k + 1)));
  }
}

// What a callback on the decoding loop receives as frames is what it receives through the encodings: the
// same batches in the same order, the same values and time base, through a full queue and a stream held off.
TEST(DecodeStateBatchDelivery, FramesFormDeliversWhatTheEncodingsDeliver) {
  const auto deliveries = [](ParsedForm form) {
    PipelineFixture f(2, form);
    std::vector<SignalFrame> kept;
    f.pipeline.set_data_callback(
        [&](FrameList& frames) {
          for (const auto& frame : frames) kept.push_back(*frame);
        },
        form);
    f.decode(1);
    f.decode(2);
    f.decode(3);  // full: the oldest goes out on this thread
    f.pipeline.state()._is_data_transfering = false;
    EXPECT_EQ(f.pipeline.deliver_queued(), 0u);
    EXPECT_EQ(f.pipeline.parsed_queue().size(), 2u);
    f.pipeline.state()._is_data_transfering = true;
    f.pipeline.state()._stream_start_ts_ms = 123456;
    f.pipeline.state()._stream_start_ts_sec = 123.456;
    f.pipeline.state()._stream_first_delay_ms = 40;
    EXPECT_EQ(f.pipeline.deliver_queued(), 2u);
    f.pipeline.decoder().on_notification(Bytes{16, 4, 0, 0xFF});  // samples with the top bit set
    f.pipeline.decoder().on_notification(Bytes{16, 5, 0, 0x80});
    EXPECT_EQ(f.pipeline.deliver_queued(), 2u);
    return kept;
  };
  const std::vector<SignalFrame> encoded = deliveries(ParsedForm::encodings);
  const std::vector<SignalFrame> handed = deliveries(ParsedForm::frames);
  ASSERT_EQ(encoded.size(), 5u);
  ASSERT_EQ(handed.size(), encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_frame(encoded[i], handed[i]);
    EXPECT_EQ(handed[i]._deviceMac, encoded[i]._deviceMac);
    EXPECT_EQ(handed[i]._sampleRate, encoded[i]._sampleRate);
    EXPECT_EQ(handed[i]._channelCount, encoded[i]._channelCount);
    EXPECT_EQ(handed[i]._minPackageSampleCount, encoded[i]._minPackageSampleCount);
  }
  EXPECT_EQ(handed[0]._startTimeStamp, 0);
  EXPECT_EQ(handed[1]._startTimeStamp, 123456);
  EXPECT_EQ(handed[4].channelSamples()[0][0]._data, 64.0);
}

// Frames queued for a callback on this loop reach a publishing loop started later as their encodings.
TEST(DecodeStateParseLoop, PublishingLoopReceivesFramesQueuedForACallbackAsEncodings) {
  PipelineFixture f(DUVER_RESULT_QUEUE_MAXSIZE, ParsedForm::frames);
  f.decode(1);
  f.decode(2);
  RawQueue raw_queue(DUVER_RESULT_QUEUE_MAXSIZE);
  std::mutex mutex;
  std::vector<std::int64_t> published;
  LoopThread data_loop("AA:BB_data_event");
  const TaskHandle task = data_loop.loop().spawn(f.pipeline.run_publishing(
      raw_queue, [&](ParsedBatch& batch, StreamTimeBase) -> std::optional<asio::awaitable<void>> {
        std::lock_guard lock(mutex);
        for (const auto& bytes : batch) published.push_back(SignalFrame::from_flatbuffers(bytes).channelSamples()[0][0]._rawData);
        return std::nullopt;
      }));
  ASSERT_TRUE(task);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return published.size() == 2;
  }));
  f.pipeline.stop();
  EXPECT_TRUE(eventually([&] { return task.done(); }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(published, (std::vector<std::int64_t>{1, 2}));
}

// The parse loop on a data loop thread: raw notifications in, every batch delivered in order, and the
// loop ends once running is cleared.
TEST(DecodeStateParseLoop, DecodesQueuedNotificationsAndStops) {
  DecodePipeline pipeline("AA:BB", false);
  pipeline.decoder().configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1));
  pipeline.state()._is_data_transfering = true;
  RawQueue raw_queue(DUVER_RESULT_QUEUE_MAXSIZE);
  std::mutex mutex;
  std::vector<std::int64_t> delivered;
  LoopThread data_loop("AA:BB_data_event");
  const TaskHandle task = data_loop.loop().spawn(pipeline.run(raw_queue, [&](FrameList& frames) {
    std::lock_guard lock(mutex);
    for (const auto& f : frames) delivered.push_back(f->channelSamples()[0][0]._rawData);
  }));
  ASSERT_TRUE(task);
  std::vector<std::int64_t> expected;
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(raw_queue.try_push(eeg_packet(i)));
    expected.push_back(i);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto count = [&] {
    std::lock_guard lock(mutex);
    return delivered.size();
  };
  while (count() < expected.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pipeline.stop();
  while (!task.done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(task.done());
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered, expected);
}

}  // namespace
}  // namespace sensor::test
