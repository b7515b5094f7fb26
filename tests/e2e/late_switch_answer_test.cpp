// A sensor that answers its first stream switch only after the kit gave up on it, through the public
// interface on the real worker: the start is refused, yet the sensor streams. Nothing of that stream reaches
// the application or any exported capture; the stop after it switches the sensor off, and the next start
// begins a stream of its own, from the sensor's first package, whose capture replays what was delivered.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "sensor/trace_store/bin_reader.hpp"
#include "sim/packets.hpp"
#include "sim/profile.hpp"
#include "tests/e2e/hub_streams.hpp"
#include "tests/e2e/renewed_hub.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr auto LATE_SWITCH_LIMIT = 90s;  // a sanitizer build on a loaded machine

// The switch answered 3 s past the kit's 10 s bound; the sensor makes it at once.
struct LateSwitch {
  const char* name;
  const char* profile;
  const char* mac;
  const char* fault;
  sim::StreamKind stream;
  NotifyKind kind;
  int crc_bytes;  // of each data frame: the universal stream's CRC-16, the concatenated frames' CRC-8
};
const LateSwitch LATE_SWITCHES[] = {
    {"UniversalStream", "rfstar", "C0:11:22:33:44:81",
     R"("replies": {"0x4F": {"mode": "late", "delay_ms": 13000, "times": 1}})", sim::StreamKind::eeg, NotifyKind::NTF_EEG, 2},
    {"DataNotifications", "qrv-emg", "C0:11:22:33:44:82",
     R"("notify_switch": {"mode": "late", "delay_ms": 13000, "times": 1})", sim::StreamKind::emg, NotifyKind::NTF_EMG, 1},
};
void PrintTo(const LateSwitch& c, std::ostream* os) { *os << c.name; }

// A stream's start as a capture marks it: the data notifications' switch-on, or the universal stream's
// subscription write (command 0x4F) of a mask that is not empty.
bool marks_stream_start(const trace_store::BinRecord& record) {
  const auto& p = record.payload;
  if (record.record_type == trace_store::BIN_RECORD_EVENT)
    return std::string_view(reinterpret_cast<const char*>(p.data()), p.size()) == "stream_start";
  return record.record_type == trace_store::BIN_RECORD_CMD_SEND && p.size() == 5 && p[0] == 0x4F &&
         (p[1] | p[2] | p[3] | p[4]) != 0;
}

// What a capture holds of its streams: how many starts it marks, the data recorded before the first, and
// the data after it.
struct RecordedStreams {
  int starts = 0;
  std::size_t data_before_start = 0;
  std::vector<std::uint8_t> data;  // the payloads of the data records after the first start, in order
};
RecordedStreams recorded_streams(const std::filesystem::path& capture) {
  RecordedStreams streams;
  trace_store::BinRecordReader reader(capture);
  while (const auto record = reader.next()) {
    if (marks_stream_start(*record)) ++streams.starts;
    if (record->record_type != trace_store::BIN_RECORD_DATA) continue;
    if (streams.starts == 0)
      ++streams.data_before_start;
    else
      streams.data.insert(streams.data.end(), record->payload.begin(), record->payload.end());
  }
  return streams;
}

// The package index of the first packet of `stream` in `data`, read from the frame layout: type, payload
// length n, payload (notify code, little-endian package index, samples), CRC. Response frames of the universal
// stream are passed over.
std::optional<std::uint32_t> first_package_index(const std::vector<std::uint8_t>& data, const sim::StreamLayout& stream,
                                                 int crc_bytes) {
  for (std::size_t at = 0; at + 2 <= data.size();) {
    const std::size_t n = data[at + 1];
    if (at + 2 + n > data.size()) break;
    const std::span<const std::uint8_t> payload(data.data() + at + 2, n);
    if (data[at] == 0x55 && n > static_cast<std::size_t>(stream.index_bytes) && payload[0] == stream.notify_code) {
      std::uint32_t index = 0;
      for (int i = stream.index_bytes; i > 0; --i) index = index << 8 | payload[static_cast<std::size_t>(i)];
      return index;
    }
    at += 2 + n + static_cast<std::size_t>(crc_bytes);
  }
  return std::nullopt;
}

class LateSwitchAnswer : public ::testing::TestWithParam<LateSwitch> {
 protected:
  LateSwitchAnswer() {
    ::setenv("BIOLANE_SIM_SENSORS", scenario.c_str(), 1);  // before any thread of this test exists
  }
  ~LateSwitchAnswer() override { DeviceHub::instance().terminate(); }

  test::RenewedHub renewed;  // first: destroyed last
  test::ScratchDir dir{"late_switch"};
  const std::filesystem::path scenario =
      dir.write("scenario.json", fmt::format(R"({{"pacing": "realtime", "seed": 17, "sensors": [
        {{"profile": "{}", "name": "Late-{}", "mac": "{}", "faults": {{{}}}}}]}})",
                                             GetParam().profile, std::string(GetParam().mac).substr(15),
                                             GetParam().mac, GetParam().fault));
};

TEST_P(LateSwitchAnswer, TheRefusedStartsStreamIsNeitherDeliveredNorExportedAndTheNextStartBeginsAfresh) {
  const LateSwitch& c = GetParam();
  auto& hub = DeviceHub::instance();
  hub.setLogPath(false);
  std::map<std::string, test::Collector> live;
  DeviceHub::Handles handles;
  test::ready_sensors(hub, {c.mac}, live, dir, LATE_SWITCH_LIMIT, handles);
  ASSERT_EQ(handles.size(), 1u);
  const auto handle = handles.front();
  const auto refused_capture = dir.file("refused.bin");
  const auto capture = dir.file("afresh.bin");

  ASSERT_EQ(handle->setParam("DEBUG_BLE_DATA_PATH", refused_capture.string()), "OK");
  EXPECT_NE(handle->startDataNotification(), std::optional<bool>(true));
  EXPECT_FALSE(handle->isDataTransfering());
  EXPECT_EQ(handle->stopDataNotification(), true);
  EXPECT_EQ(live[c.mac].count(), 0u);

  ASSERT_EQ(handle->setParam("DEBUG_BLE_DATA_PATH", capture.string()), "OK");
  ASSERT_EQ(handle->startDataNotification(), true);
  const test::LaneKey lane{static_cast<int>(c.kind), 0};
  ASSERT_TRUE(eventually([&] { return test::lane_sizes(live[c.mac])[lane] >= 200; }, LATE_SWITCH_LIMIT));
  ASSERT_EQ(handle->stopDataNotification(), true);

  EXPECT_FALSE(std::filesystem::exists(refused_capture));
  ASSERT_TRUE(std::filesystem::exists(capture));
  const auto recorded = recorded_streams(capture);
  EXPECT_EQ(recorded.starts, 1);
  EXPECT_EQ(recorded.data_before_start, 0u);
  const auto layout = sim::stream_layout(c.stream, *sim::builtin_profile(c.profile));
  EXPECT_EQ(first_package_index(recorded.data, layout, c.crc_bytes), std::optional<std::uint32_t>(0));
  test::expect_replay_matches(hub, handle, live[c.mac], capture, LATE_SWITCH_LIMIT, test::Extent::only);
  EXPECT_EQ(handle->disconnect(), true);
}

INSTANTIATE_TEST_SUITE_P(Families, LateSwitchAnswer, ::testing::ValuesIn(LATE_SWITCHES),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sensor
