// A steady stream of parsed batches, of every size and kind in turn, goes from the worker's pool through
// its "signal_frame" messages, the data lane's staging and the record queue's encoding onto the socket
// without one allocation, and the link's reading end takes records without one either; a device's data
// pump, decoding and publishing on its loop, allocates nothing per packet either. This program counts
// every allocation (the counting library is linked in), and each case counts the threads that do its
// work: the queue's reading end is drained on them, unparsed. The queue's feeder thread is left out: it
// starts with the writer and may allocate whenever it gets to run.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.hpp"
#include "sensor/frame_pool/frame_pool.hpp"
#include "sensor/radio_worker/batch_messages.hpp"
#include "sensor/radio_worker/message_staging.hpp"
#include "sensor/signal_frame/frame_transfer.hpp"
#include "sensor/signal_frame/signal_frame.hpp"
#include "sensor/worker_link/record_queue.hpp"
#include "sensor/worker_link/record_wire.hpp"
#include "sensor/worker_link/send_backlog.hpp"
#include "tests/radio_worker/stream_fixture.hpp"

namespace sensor {
namespace {

const std::string MAC = "C0:11:22:33:44:55";

// The encoding of a batch of `kind` with `channels` channels of `samples` samples, each sample `value`.
std::vector<std::uint8_t> encoding(NotifyKind kind, int channels, int samples, int value) {
  SignalFrame frame;
  frame._notifyKind = kind;
  frame._deviceMac = MAC;
  frame._channelCount = channels;
  frame._channelSamples.assign(static_cast<std::size_t>(channels),
                               std::vector<Sample>(static_cast<std::size_t>(samples), Sample{._rawData = value}));
  return frame.to_flatbuffers();
}

class BatchPath {
 public:
  BatchPath() {
    auto [writing, reading] = make_socket_pair();
    reading_ = std::move(reading);
    writer_.emplace(std::move(writing), std::size_t{1} << 30);
  }

  // One batch of `encodings` from the pool to the socket; the message as it went, for a look.
  void send(const std::vector<const std::vector<std::uint8_t>*>& encodings, WireRecord* sent = nullptr) {
    for (const auto* bytes : encodings) {
      batch_.push_back(pool_.acquire_flatbuffer());
      batch_.back().assign(bytes->begin(), bytes->end());
    }
    WireRecord message = messages_.make(MAC, batch_, {100, 1.5, 7});
    for (auto& bytes : batch_) {
      if (bytes.capacity() > 0) pool_.release_flatbuffer(std::move(bytes));
    }
    batch_.clear();
    ASSERT_TRUE(staging_.try_stage_data(message));
    auto taken = staging_.take(Lane::data);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(writer_->try_put(taken->message));
    staging_.delivered_data();
    drain();
    if (sent) *sent = taken->message;
    messages_.recycle(std::move(taken->message));
  }

 private:
  void drain() {
    while (::recv(reading_.get(), received_.data(), received_.size(), MSG_DONTWAIT) > 0) {
    }
  }

  FramePool pool_;
  BatchMessages messages_;
  StagingQueue staging_;
  UniqueFd reading_;
  std::optional<RecordWriter> writer_;
  ParsedBatch batch_;
  std::array<std::uint8_t, 64 * 1024> received_{};
};

TEST(WorkerBatchAllocations, BatchesOfEverySizeAndKindInTurnAllocateNothingOnceTheStreamRuns) {
  const std::vector<std::vector<std::uint8_t>> kinds{
      encoding(NotifyKind::NTF_EMG, 8, 16, 1),   encoding(NotifyKind::NTF_ACC, 3, 4, 2),
      encoding(NotifyKind::NTF_EEG, 32, 10, 3),  encoding(NotifyKind::NTF_PPG, 2, 25, 4),
      encoding(NotifyKind::NTF_ECG, 1, 50, 5),   encoding(NotifyKind::NTF_IMPEDANCE, 8, 1, 6),
      encoding(NotifyKind::NTF_BRTH, 1, 5, 7),
  };
  // Longer and shorter batches than the last, past the four byte strings a record's tail holds inline.
  std::vector<std::vector<const std::vector<std::uint8_t>*>> batches;
  for (const std::size_t size : {1, 7, 2, 6, 1, 3, 7, 4}) {
    std::vector<const std::vector<std::uint8_t>*> batch;
    for (std::size_t i = 0; i < size; ++i) batch.push_back(&kinds[(i + size) % kinds.size()]);
    batches.push_back(std::move(batch));
  }
  BatchPath path;
  for (int round = 0; round < 10; ++round) {
    for (const auto& batch : batches) path.send(batch);
  }

  const std::uint64_t before = bench::thread_allocations();
  for (int round = 0; round < 20; ++round) {
    for (const auto& batch : batches) path.send(batch);
  }
  EXPECT_EQ(bench::thread_allocations() - before, 0u);

  // The reused maps carry each batch's own encodings, in order.
  for (const auto& batch : batches) {
    WireRecord sent;
    path.send(batch, &sent);
    const auto& frames = sent["data"];
    ASSERT_EQ(frames.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(frames[i]["flatbuffers"].get_binary()), *batch[i]);
      EXPECT_EQ(frames[i]["startTimeStamp"], 100);
    }
  }
}

// Records queued behind a busy socket pass through the send backlog in chunks; chunks passing through
// allocate nothing, from the first burst on, up to its spare chunks at once (a burst larger than any
// before allocated while streaming).
TEST(WorkerBatchAllocations, ChunksPassingThroughTheSendBacklogAllocateNothingUpToItsSpareChunks) {
  const std::vector<std::uint8_t> bytes(SendBacklog::SPARE_CHUNKS * SendBacklog::CHUNK_BYTES, 0x5A);
  SendBacklog backlog;
  const std::uint64_t before = bench::thread_allocations();
  for (std::size_t chunks = 1; chunks <= SendBacklog::SPARE_CHUNKS; ++chunks) {
    const auto burst = std::span(bytes).first(chunks * SendBacklog::CHUNK_BYTES - 100);
    backlog.append(burst);
    backlog.consume(burst.size());
  }
  EXPECT_EQ(bench::thread_allocations() - before, 0u);
}

// A put takes one of the writer's spare encodings and holds it until its record is sent; as many puts as
// the writer made spares for allocate nothing, however many of them run at once. Here they start before
// the reader grants any credit: those that reach their put first wait for it, each holding its encoding.
TEST(WorkerBatchAllocations, PutsRunningAtOnceAllocateNothingUpToTheWritersSpareEncodings) {
  WireRecord message{{"type", "signal_frame"}, {"device_mac", MAC}};
  message["data"].push_back(encode_frame_transfer(encoding(NotifyKind::NTF_EMG, 8, 16, 1), 100, 7, 1.5));
  auto [writer_end, reader_end] = make_socket_pair();
  RecordWriter writer(std::move(writer_end), 0);
  constexpr std::size_t PUTS = RecordWriter::SPARE_RECORDS_AT_START;
  std::array<std::uint64_t, PUTS> allocations{};
  std::array<bool, PUTS> put{};
  std::vector<std::thread> putters;
  for (std::size_t i = 0; i < PUTS; ++i) {
    putters.emplace_back([&, i] {
      const std::uint64_t before = bench::thread_allocations();
      put[i] = writer.put_for(message, std::chrono::seconds(10));
      allocations[i] = bench::thread_allocations() - before;
    });
  }
  RecordReader reader(std::move(reader_end), PUTS);
  for (auto& putter : putters) putter.join();
  for (std::size_t i = 0; i < PUTS; ++i) {
    EXPECT_TRUE(put[i]) << i;
    EXPECT_EQ(allocations[i], 0u) << i;
  }
  struct Count final : RecordVisitor {
    void visit(RecordBytes) override { ++records; }
    std::size_t records = 0;
  } count;
  while (count.records < PUTS && reader.visit_for(std::chrono::seconds(5), count)) {
  }
  EXPECT_EQ(count.records, PUTS);
}

// The link's reading end takes records however its reads cut them. Once its buffer is made, records cut
// at the end of a read, longer and longer, allocate nothing (up to a read's room); the buffer grew again
// at each one.
TEST(LinkReaderAllocations, RecordsCutLongerAndLongerAtTheEndOfAReadAllocateNothingOnceTheBufferIsMade) {
  struct Ignore final : RecordVisitor {
    void visit(RecordBytes) override {}
  } ignore;
  std::vector<std::vector<std::uint8_t>> records;
  for (std::size_t pad = 1000; pad <= 100000; pad += 5000) {
    records.push_back(record_wire::encode(WireRecord{{"type", "state_changed"}, {"pad", std::string(pad, 'x')}},
                                          RecordQueueLimits{}.max_record_bytes));
  }
  auto [writer_end, reader_end] = make_socket_pair();
  RecordReader reader(std::move(reader_end));
  const auto send_bytes = [&](std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(::send(writer_end.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  };
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The rest of the record before, with the first half of this one: the read that takes the one before
    // whole ends in this one.
    if (i > 0) send_bytes(std::span(records[i - 1]).subspan(records[i - 1].size() / 2));
    send_bytes(std::span(records[i]).first(records[i].size() / 2));
    if (i > 0) {
      ASSERT_TRUE(reader.visit_for(std::chrono::seconds(5), ignore)) << i;
    }
    if (i == 1) before = bench::thread_allocations();  // the buffer made by the first read
  }
  EXPECT_EQ(bench::thread_allocations() - before, 0u);
}

// Feeds a device's pump one packet each time its loop runs out of work, from a handler queued on that loop,
// which runs only once the pump sleeps: the loop then sleeps and wakes once per packet, as between a
// sensor's notifications. Takes each message the pump puts on the data queue at once, keeping nothing of
// it (as the record queue's writer does), and notes the process's allocations at the puts that bound the
// count.
class PacketFeeder final : public MessageSink, public QueueWaker {
 public:
  PacketFeeder(std::vector<std::vector<std::uint8_t>> packets, std::size_t counted_from_put)
      : packets_(std::move(packets)), counted_from_(counted_from_put) {}

  // Before the pump starts.
  void feed(EventLoop& loop, RawQueue& raw) {
    loop_ = &loop;
    raw_ = &raw;
  }
  void wake() noexcept override {
    loop_->post([this] {
      if (next_ < packets_.size()) raw_->try_push(raw_->copy(packets_[next_++]));
    });
  }
  bool put_for(const WireRecord&, std::chrono::nanoseconds) override {
    const std::uint64_t allocations = bench::allocations();
    {
      std::lock_guard lock(mutex_);
      ++puts_;
      if (puts_ == counted_from_) counted_from_allocations_ = allocations;
      if (puts_ == packets_.size()) last_allocations_ = allocations;
    }
    put_.notify_all();
    return true;
  }
  // The allocations from the first counted put to the last; nullopt when not every packet's message came.
  std::optional<std::uint64_t> counted_allocations() {
    std::unique_lock lock(mutex_);
    if (!put_.wait_for(lock, std::chrono::seconds(20), [&] { return puts_ == packets_.size(); })) return std::nullopt;
    return last_allocations_ - counted_from_allocations_;
  }

 private:
  const std::vector<std::vector<std::uint8_t>> packets_;
  const std::size_t counted_from_;
  EventLoop* loop_ = nullptr;
  RawQueue* raw_ = nullptr;
  std::size_t next_ = 0;  // the pump's loop only
  std::mutex mutex_;
  std::condition_variable put_;
  std::size_t puts_ = 0;
  std::uint64_t counted_from_allocations_ = 0;
  std::uint64_t last_allocations_ = 0;
};

TEST(WorkerDataPumpAllocations, PacketsDecodedAndPublishedOneAtATimeAllocateNothingOnceTheStreamRuns) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 300; ++i) packets.push_back(test::eeg_packet(i % 256, i % 100));
  PacketFeeder feeder(std::move(packets), 50);
  test::StreamFixture f(test::short_stream_timings(), 0, &feeder);
  test::FakeDevice& device = f.add_device(MAC);
  f.on_device(MAC, device.ctx->load_replay_config(test::eeg_config(MAC)));
  device.ctx->state()._is_data_transfering = true;
  EventLoop& data_loop = *f.worker.loops().data_loop(MAC);
  feeder.feed(data_loop, *device.raw);
  test::run_blocking(data_loop, [](DeviceHandleDataCtx& ctx, QueueWaker& idle) -> asio::awaitable<void> {
    ctx.set_parse_idle_waker(&idle);
    co_return;
  }(*device.ctx, feeder));
  f.streams.start_data_pump(MAC);
  EXPECT_EQ(feeder.counted_allocations(), std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace sensor
