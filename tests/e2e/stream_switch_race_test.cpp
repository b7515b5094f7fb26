// A stream switch written and a stop made at once, from two application threads, through the public
// interface on the real worker: whatever reaches the worker first, a stop that answers true leaves the
// sensor stopped. The simulated sensor numbers its packages from 0 only when it starts from stopped, so a
// sensor left streaming shows in the next stream's first batch, and in the capture, which then holds more
// than was delivered.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "tests/e2e/hub_streams.hpp"
#include "tests/e2e/renewed_hub.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr auto RACE_LIMIT = 60s;  // a sanitizer build on a loaded machine
constexpr int RACES = 40;
// The call made second follows the first by up to this much: beyond the few milliseconds in which a write's
// restart sends its stop, into the time the restart's stop takes to end its capture, during which the
// other call waits on the sensor's command loop.
constexpr auto MOST_JITTER = 20000us;
const std::string RACE_MAC = "C0:11:22:33:44:75";

enum class First { write, stop };

struct RaceCase {
  const char* key;
  First first;
};

void PrintTo(const RaceCase& c, std::ostream* os) {
  *os << c.key << (c.first == First::write ? ", the write first" : ", the stop first");
}

std::string race_name(const ::testing::TestParamInfo<RaceCase>& info) {
  return fmt::format("{}_{}", info.param.key, info.param.first == First::write ? "WriteFirst" : "StopFirst");
}

using RawBatch = std::vector<std::vector<std::int64_t>>;

RawBatch raw_values(const SignalFrame& frame) {
  RawBatch channels;
  for (const auto& samples : frame._channelSamples) {
    auto& raw = channels.emplace_back();
    for (const auto& sample : samples) raw.push_back(sample._rawData);
  }
  return channels;
}

class StopRacingASwitchWrite : public ::testing::TestWithParam<RaceCase> {
 protected:
  StopRacingASwitchWrite() {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
  }
  ~StopRacingASwitchWrite() override { DeviceHub::instance().terminate(); }

  // Starts a stream and gives the raw values, channel by channel, of its first ECG batch; none when the start
  // failed or no ECG batch came.
  std::optional<RawBatch> start_and_take_first_ecg_batch(DeviceHandle& handle) {
    const std::size_t before = live.count();  // the batch may come before the start returns
    if (handle.startDataNotification() != true) return std::nullopt;
    std::optional<RawBatch> first;
    eventually(
        [&] {
          std::lock_guard lock(live.mutex);
          for (std::size_t i = before; i < live.frames.size() && !first; ++i)
            if (live.frames[i]._notifyKind == NotifyKind::NTF_ECG) first = raw_values(live.frames[i]);
          return first.has_value();
        },
        RACE_LIMIT);
    return first;
  }

  test::RenewedHub renewed;  // first: destroyed last
  test::ScratchDir dir{"stop_racing_switch"};
  const std::filesystem::path scenario = dir.write("scenario.json", fmt::format(R"({{"pacing": "realtime", "seed": 21,
    "sensors": [{{"profile": "rfstar", "name": "SimEXG-75", "mac": "{}"}}]}})", RACE_MAC));
  std::map<std::string, test::Collector> collected;
  test::Collector& live = collected[RACE_MAC];
};

// The two calls start together; the one second waits a jitter of 0 to 20 ms. Each race ends with the stop's
// answer, and the next start must begin a new stream at the sensor's first package: its first ECG batch is
// the first stream's, sample for sample. In the end the capture replays to what was delivered.
TEST_P(StopRacingASwitchWrite, EveryStopThatAnsweredTrueLeavesTheSensorStopped) {
  const auto& c = GetParam();
  auto& hub = DeviceHub::instance();
  hub.setLogPath(false);
  DeviceHub::Handles handles;
  test::ready_sensors(hub, {RACE_MAC}, collected, dir, RACE_LIMIT, handles);
  ASSERT_FALSE(HasFatalFailure());
  const auto handle = handles.front();
  std::mt19937 jitter_of(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  std::uniform_int_distribution<long> jitter_us(0, MOST_JITTER.count());

  std::optional<RawBatch> first_stream;
  for (int race = 0; race < RACES; ++race) {
    const auto jitter = std::chrono::microseconds(jitter_us(jitter_of));
    SCOPED_TRACE(fmt::format("race {}, jitter {} us", race, jitter.count()));
    const auto began = start_and_take_first_ecg_batch(*handle);
    ASSERT_TRUE(began.has_value()) << "no stream began";
    if (!first_stream) first_stream = began;
    ASSERT_EQ(*began, *first_stream) << "the stream did not begin at the sensor's first package";

    const std::string value = race % 2 == 0 ? "OFF" : "ON";  // every write changes the mask
    std::optional<std::string> written;
    std::optional<bool> stopped;
    std::latch go(2);
    const auto write = [&] { written = handle->setParam(c.key, value); };
    const auto stop = [&] { stopped = handle->stopDataNotification(); };
    const auto at_once = [&](auto call) { return [&go, call] { go.arrive_and_wait(); call(); }; };
    const auto after_jitter = [&](auto call) {
      return [&go, jitter, call] {
        go.arrive_and_wait();
        std::this_thread::sleep_for(jitter);
        call();
      };
    };
    {
      std::jthread first = c.first == First::write ? std::jthread(at_once(write)) : std::jthread(at_once(stop));
      std::jthread second = c.first == First::write ? std::jthread(after_jitter(stop)) : std::jthread(after_jitter(write));
    }
    ASSERT_EQ(written, "OK");
    ASSERT_EQ(stopped, true);
    ASSERT_FALSE(handle->isDataTransfering());
  }
  const auto last = start_and_take_first_ecg_batch(*handle);
  ASSERT_TRUE(last.has_value()) << "no stream began";
  EXPECT_EQ(*last, *first_stream) << "the stream did not begin at the sensor's first package";
  ASSERT_EQ(handle->stopDataNotification(), true);
  test::expect_capture_gives_what_was_delivered(hub, handle, live, dir, RACE_LIMIT);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, StopRacingASwitchWrite,
                         ::testing::Values(RaceCase{"NTF_EEG", First::write}, RaceCase{"NTF_EEG", First::stop},
                                           RaceCase{"NTF_IMU", First::write}, RaceCase{"NTF_IMU", First::stop}),
                         race_name);

}  // namespace
}  // namespace sensor
