// The bound EEG/ECG sample rate and the firmware filter switches, against simulated sensors.

#include <gtest/gtest.h>

#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

TEST(DecodeStateParams, RateOptionsAreTheRatesBothKindsSupport) {
  SimDeviceOptions o;
  o.edit_profile = [](sim::Profile& p) { p.ecg_cap.fs_mask = 1; };  // ECG: 250 only; EEG: 250 and 500
  SimDevice d("rfstar", o);
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  EXPECT_EQ(d.ctx->get_eeg_sample_rate_options(), (std::vector<int>{250}));
  EXPECT_EQ(d.on_command(d.ctx->get_eeg_sample_rate()), 250);
}

TEST(DecodeStateParams, SettingTheRateRewritesOnlyTheRate) {
  SimDevice d("rfstar");
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  std::vector<nlohmann::ordered_json> notices;
  d.ctx->on_device_info_changed = [&](const nlohmann::ordered_json& m) { notices.push_back(m); };
  const auto before = d.sensor->received_commands().size();
  EXPECT_EQ(d.on_command(d.ctx->set_eeg_sample_rate(500)), "OK");
  const auto sent = d.sensor->received_commands();
  ASSERT_EQ(sent.size(), before + 2);
  // EEG first: fs 500, mask 0xFF (8 bytes), batch 10, 24 bits, K as configured; then ECG the same way.
  EXPECT_EQ(Bytes(sent[before].begin(), sent[before].begin() + 13),
            hex({0xA1, 0xF4, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x18}));
  EXPECT_EQ(Bytes(sent[before + 1].begin(), sent[before + 1].begin() + 7), hex({0xA3, 0xF4, 0x01, 0x01, 0x00, 0x0A, 0x18}));
  EXPECT_EQ(d.sensor->state().eeg.fs, 500);
  EXPECT_EQ(d.slot(NOTIFY_KIND_EEG)._sampleRate, 500.0);
  EXPECT_EQ(d.slot(NOTIFY_KIND_ECG)._sampleRate, 500.0);
  EXPECT_EQ(d.slot(NOTIFY_KIND_IMPEDANCE)._sampleRate, 500.0);  // impedance batches give the EEG rate
  EXPECT_EQ(d.ctx->device_info()->EcgSampleRate, 500.0);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (nlohmann::ordered_json{{"EegSampleRate", 500}, {"EcgSampleRate", 500}}));
}

// A rate set while streaming waits for the next start; one set after the stream stopped takes its place, so
// the rate read and the next stream's label are the last rate the sensor took.
TEST(DecodeStateParams, TheNextStartLabelsTheLastRateTheSensorTook) {
  SimDevice d("rfstar");
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
  EXPECT_EQ(d.on_command(d.ctx->set_eeg_sample_rate(500)), "OK");
  EXPECT_EQ(d.slot(NOTIFY_KIND_EEG)._sampleRate, 250.0);  // the running stream keeps its label
  ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));
  EXPECT_EQ(d.on_command(d.ctx->get_eeg_sample_rate()), 500);
  EXPECT_EQ(d.on_command(d.ctx->set_eeg_sample_rate(250)), "OK");
  EXPECT_EQ(d.sensor->state().eeg.fs, 250);
  EXPECT_EQ(d.ctx->device_info()->EegSampleRate, 250.0);
  EXPECT_EQ(d.on_command(d.ctx->get_eeg_sample_rate()), 250);
  ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
  EXPECT_EQ(d.slot(NOTIFY_KIND_EEG)._sampleRate, 250.0);
  EXPECT_EQ(d.slot(NOTIFY_KIND_ECG)._sampleRate, 250.0);
  ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));
}

TEST(DecodeStateParams, UnsupportedRateChangesNothing) {
  SimDevice d("rfstar");
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  const auto before = d.sensor->received_commands().size();
  for (int rate : {1000, 70000}) {
    const auto answer = d.on_command(d.ctx->set_eeg_sample_rate(rate));
    EXPECT_TRUE(answer.starts_with("ERROR: ")) << answer;
  }
  EXPECT_EQ(d.sensor->received_commands().size(), before);
  EXPECT_EQ(d.slot(NOTIFY_KIND_EEG)._sampleRate, 250.0);
  EXPECT_EQ(d.ctx->device_info()->EegSampleRate, 250.0);
}

TEST(DecodeStateParams, FilterSwitchSendsTheWholeState) {
  SimDevice d("qrv-emg");
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  const auto before = d.sensor->received_commands().size();
  EXPECT_EQ(d.on_command(d.ctx->setFilter("FILTER_HPF", "OFF")), "OK");
  EXPECT_EQ(d.on_command(d.ctx->setFilter("FILTER_50HZ", "on")), "OK");  // only "ON" switches a filter on
  const auto sent = d.sensor->received_commands();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before], hex({0xAA, 0x0B}));
  EXPECT_EQ(sent[before + 1], hex({0xAA, 0x0A}));
  EXPECT_EQ(d.sensor->state().filter_switch, 0x0A);
  EXPECT_EQ(d.ctx->filter_map()->at("FILTER_HPF"), "OFF");
}

TEST(DecodeStateParams, FailedFilterSwitchKeepsTheMapAsTheDeviceHasIt) {
  JournalCapture journal;
  SimDeviceOptions o;
  o.faults.replies[0xAA] = sim::ReplyFault{sim::ReplyMode::missing, {}, -1};
  o.reply_bound = 1s;  // the init's replies keep it on a loaded machine; only the missing one waits it out
  SimDevice d("qrv-emg", o);
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  const auto answer = d.on_command(d.ctx->setFilter("FILTER_HPF", "OFF"));
  EXPECT_TRUE(answer.starts_with("ERROR: ")) << answer;
  EXPECT_EQ(journal.count_containing("setFilter failed: "), 1u);
  EXPECT_EQ(d.ctx->filter_map()->at("FILTER_HPF"), "ON");
}

TEST(DecodeStateParams, OlderFamilyHasNoFilters) {
  SimDevice d("qrv-velmo");
  ASSERT_TRUE(d.on_command(d.ctx->init(16)));
  const auto before = d.sensor->received_commands().size();
  EXPECT_EQ(d.on_command(d.ctx->setFilter("FILTER_HPF", "OFF")), "ERROR: Filter not supported on this device");
  EXPECT_EQ(d.sensor->received_commands().size(), before);
}

}  // namespace
}  // namespace sensor::test
