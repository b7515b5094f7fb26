#pragma once
// The worker's channels over its ends of the three queues: what the worker executable serves, and
// what a test that runs the worker in its own process hands it.

#include <chrono>
#include <optional>

#include "sensor/radio_worker/worker_channels.hpp"
#include "sensor/worker_link/record_queue.hpp"

namespace sensor {

class QueueCommandSource final : public CommandSource {
 public:
  explicit QueueCommandSource(RecordReader& reader) : reader_(reader) {}
  std::optional<WireRecord> get_for(std::chrono::nanoseconds timeout) override {
    try {
      return reader_.get_for(timeout);
    } catch (const QueueClosedError&) {
      throw ChannelClosedError();
    }
  }

 private:
  RecordReader& reader_;
};

class QueueMessageSink final : public MessageSink {
 public:
  explicit QueueMessageSink(RecordWriter& writer) : writer_(writer) {}
  bool put_for(const WireRecord& record, std::chrono::nanoseconds timeout) override {
    try {
      return writer_.put_for(record, timeout);
    } catch (const QueueClosedError&) {
      throw ChannelClosedError();
    }
  }

 private:
  RecordWriter& writer_;
};

}  // namespace sensor
