#pragma once
// Captures replayed through the worker's replay handler, on a main loop of the test's own, and the
// batches the replay published.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sensor/radio_worker/worker_records.hpp"
#include "tests/radio_worker/stream_fixture.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor::test {

inline const std::string REPLAY_MAC = "C0:FF:EE:00:00:07";

struct ReplayFixture : StreamFixture {
  explicit ReplayFixture(StreamTimings timings = short_stream_timings()) : StreamFixture(std::move(timings)) {}

  WireRecord replay(const std::filesystem::path& path, bool realtime = false, const std::string& mac = REPLAY_MAC) {
    run_blocking(main.loop(), streams.replay_bin({{"type", "replay_bin"}, {"cmd_id", "r"}, {"device_mac", mac},
                                                  {"path", path.string()}, {"realtime", realtime}}));
    return answer();
  }
  // The next "command_result"; other results (device information updates) are kept aside.
  WireRecord answer() {
    for (;;) {
      WireRecord message = next_result();
      if (message["type"] == "command_result") return message;
      others.push_back(std::move(message));
    }
  }
  // The frames of the next n "signal_frame" messages.
  std::vector<SignalFrame> frames(std::size_t n) {
    std::vector<SignalFrame> out;
    for (std::size_t i = 0; i < n; ++i) {
      const WireRecord message = next(data);
      EXPECT_EQ(message["device_mac"], REPLAY_MAC);
      for (auto& frame : frames_from_wire(message["data"])) out.push_back(std::move(frame));
    }
    return out;
  }

  ScratchDir dir;
  LoopThread main{"RadioWorker main"};
  std::vector<WireRecord> others;
};

// Replays a capture at full speed through the worker's handler: the batches it delivered.
inline std::vector<SignalFrame> replayed_batches(const std::filesystem::path& capture, const std::string& mac) {
  ReplayFixture f;
  const WireRecord answer = f.replay(capture, false, mac);
  EXPECT_EQ(answer["success"], true) << answer.dump();
  std::vector<SignalFrame> replayed;
  for (std::uint64_t i = 0; i < answer.value("published_data_msgs", std::uint64_t{0}); ++i)
    for (auto& frame : frames_from_wire(StreamFixture::next(f.data)["data"])) replayed.push_back(std::move(frame));
  return replayed;
}

}  // namespace sensor::test
