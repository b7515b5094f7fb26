// A capture recorded live by the kit, from simulated sensors with injected packet faults, converts into
// parsed rows that equal the batches delivered live.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor/table_export/csv_rows.hpp"
#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/table_export/export_fixture.hpp"

namespace sensor::test {
namespace {

struct LiveCase {
  const char* profile;
  sim::StreamKind stream;
  NotifyKind kind;
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.profile; }

// A parsed row without its time stamp, which is the conversion's own.
std::vector<std::string> without_stamp(const capture_export::CsvRow& row) { return {row.begin() + 1, row.end()}; }

class LiveCaptureExport : public testing::TestWithParam<LiveCase> {};

TEST_P(LiveCaptureExport, ParsedRowsEqualTheBatchesDeliveredLive) {
  constexpr int kPackets = 60;
  const auto& c = GetParam();
  ScratchDir dir;
  const auto capture = dir.file("live.bin");
  SimDeviceOptions o;
  o.faults.packets.kind = c.stream;
  o.faults.packets.drop = {3, 17};
  o.faults.packets.duplicate = {5};
  o.faults.packets.swap_with_next = {7};
  SimDevice d(c.profile, o);
  d.ctx->set_data_log(true, capture.string());
  ASSERT_TRUE(d.on_command(d.ctx->init(4)));
  ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
  d.sensor->advance(d.sensor->layout(c.stream).packet_period() * kPackets);

  // Most of the stream delivered (the last packages may still wait in a batch being filled).
  const auto spp = static_cast<std::size_t>(d.sensor->layout(c.stream).samples_per_packet);
  ASSERT_TRUE(eventually([&] {
    std::size_t samples = 0;
    for (const auto& frame : d.delivered())
      if (frame->_notifyKind == c.kind && !frame->_channelSamples.empty()) samples += frame->_channelSamples[0].size();
    return samples >= (kPackets - 8) * spp;
  }));
  ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));  // ends the capture and keeps it at its path
  ASSERT_TRUE(std::filesystem::exists(capture));

  std::vector<std::vector<std::string>> live;
  for (const auto& frame : d.delivered()) live.push_back(without_stamp(capture_export::parsed_row("", *frame)));

  std::vector<std::vector<std::string>> exported;
  bool loss_shown = false;
  std::size_t raw_rows = 0;
  for (const auto& line : csv_lines(read_text(capture_export::table_export(capture.string(), std::nullopt)
                                                 .csv_path))) {
    if (line.find(",raw,") != std::string::npos) ++raw_rows;
    if (line.find(",parsed,") == std::string::npos) continue;
    // The samples-per-channel cell is quoted when it lists several channels.
    const auto cells = csv_cells(line);
    loss_shown = loss_shown || cells[7] != "0";
    exported.emplace_back(cells.begin() + 1, cells.end());
  }

  EXPECT_GE(raw_rows, static_cast<std::size_t>(kPackets - 2) / 4);
  // Batches decoded after the live stream stopped were never delivered; all others equal.
  ASSERT_GE(exported.size(), live.size());
  for (std::size_t i = 0; i < live.size(); ++i) ASSERT_EQ(exported[i], live[i]) << "batch " << i;
  EXPECT_TRUE(loss_shown);
}

INSTANTIATE_TEST_SUITE_P(Profiles, LiveCaptureExport,
                         testing::Values(LiveCase{"qrv-emg", sim::StreamKind::emg, NotifyKind::NTF_EMG},
                                         LiveCase{"rfstar", sim::StreamKind::eeg, NotifyKind::NTF_EEG}),
                         [](const auto& test) {
                           std::string name = test.param.profile;
                           for (auto& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace sensor::test
