// Initialisation against simulated sensors: the commands in order, the device information, the stream
// switches and the frame configurations per family; retries, link loss and overlapping calls.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/kavrin/protocol.hpp"
#include "sensor/trace_store/bin_reader.hpp"
#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

constexpr int kPackageCount = 16;

std::string switch_of(const DeviceHandleDataCtx& ctx, const char* key) {
  return ctx.notify_map()->at(key).get<std::string>();
}

const std::vector<const char*> kMotionKeys{"NTF_IMU", "NTF_KAVRIN_ACC", "NTF_KAVRIN_GYRO", "NTF_KAVRIN_QUAT",
                                           "NTF_KAVRIN_EULER"};

TEST(DecodeStateInit, NewEmgQrvWithConcatenatedFrames) {
  SimDevice d("qrv-emg");
  ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
  // Name, model, hardware, firmware, feature map; EMG configuration read, capability, function switch (EMG
  // and gesture on), the kit's EMG settings, package numbering; IMU capability, configuration with a batch
  // of 2, read-back; the subscription mask once: concatenated frames and raw EMG.
  const std::vector<Bytes> expected{
      hex({0x02}), hex({0x03}), hex({0x05}), hex({0x06}), hex({0x01}),
      hex({0x46}), hex({0x3E}), hex({0x85, 0x03}), hex({0x3F, 0xF4, 0x01, 0xFF, 0x00, 0x80, 0x08}), hex({0x26, 0x01}),
      hex({0xAB}), hex({0xAD, 0x07, 0x00, 0x00, 0x00, 0x32, 0x00, 0x02}), hex({0xAC}),
      hex({0x4F, 0x80, 0x00, 0x00, 0x80})};
  EXPECT_EQ(d.new_commands(), expected);

  EXPECT_TRUE(d.ctx->hasInit());
  EXPECT_TRUE(d.ctx->isNewEMG());
  EXPECT_EQ(d.ctx->filter_map()->size(), 4u);
  EXPECT_EQ(d.ctx->notifyDataFlag(), 0x80000080u);
  EXPECT_EQ(switch_of(*d.ctx, "NTF_GEST"), "OFF");
  EXPECT_EQ(switch_of(*d.ctx, "NTF_EMG"), "ON");
  for (const char* key : kMotionKeys) EXPECT_EQ(switch_of(*d.ctx, key), "OFF") << key;

  const auto info = *d.ctx->device_info();
  EXPECT_EQ(info.DeviceName, "SimEMG-8");
  EXPECT_EQ(info.ModelName, "SIM-EMG8");
  EXPECT_EQ(info.EmgChannelCount, 8);
  EXPECT_EQ(info.EmgSampleRate, 500.0);
  EXPECT_EQ(info.EmgMaxSampleRate, 1000.0);
  EXPECT_EQ(info.ImuChannelCount, 13);
  EXPECT_EQ(info.ImuSampleRate, 50.0);
  EXPECT_EQ(info.AccChannelCount, 3);
  EXPECT_EQ(info.QuatChannelCount, 4);
  EXPECT_EQ(info.ConnectionIntervalMs, 15.0);
  EXPECT_EQ(info.PeripheralLatency, 0);
  EXPECT_EQ(info.SupervisionTimeoutMs, 4000);
  EXPECT_GT(info.MTUSize, 23);

  const auto emg = d.slot(NOTIFY_KIND_EMG);
  EXPECT_DOUBLE_EQ(emg.K, 0.0794728691744251);
  EXPECT_EQ(emg._sampleRate, 500.0);
  EXPECT_EQ(emg._resolutionBits, 0);
  EXPECT_TRUE(emg._resolutionSigned);
  EXPECT_EQ(emg._packageIndexLength, 2);
  EXPECT_EQ(emg._packageSampleCount, 15);
  EXPECT_EQ(emg._minPackageSampleCount, kPackageCount);
  EXPECT_EQ(emg._channelMask, 0xFFu);
  const auto gest = d.slot(NOTIFY_KIND_GEST);
  EXPECT_EQ(gest._sampleRate, 15.625);
  EXPECT_EQ(gest._packageIndexLength, 2);
  const auto acc = d.slot(NOTIFY_KIND_ACC);
  EXPECT_EQ(acc._minPackageSampleCount, 2);
  EXPECT_EQ(acc._resolutionBits, 16);
  EXPECT_EQ(d.slot(NOTIFY_KIND_EULER)._packageIndexLength, 0);
  EXPECT_EQ(d.slot(NOTIFY_KIND_QUATERNION)._channelMask, 14u);
}

TEST(DecodeStateInit, ConfigurationRecordOfAnInitialisedDeviceLoadsBack) {
  SimDevice d("qrv-emg");
  ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));  // batches of 16 from packages of 15
  const auto config = d.on_command(d.ctx->dump_replay_config());
  DataCtxFixture offline(false);
  offline.run(offline.ctx->load_replay_config(config));
  const auto emg = offline.run(offline.ctx->slot_config(NOTIFY_KIND_EMG));
  EXPECT_EQ(emg._packageSampleCount, 15);
  EXPECT_EQ(emg._minPackageSampleCount, kPackageCount);
  EXPECT_DOUBLE_EQ(emg.K, 0.0794728691744251);
}

TEST(DecodeStateInit, OlderQrvFamily) {
  SimDevice d("qrv-velmo");
  ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
  // No capability read and no function switch; the gesture configuration turns numbering on once more.
  const std::vector<Bytes> expected{
      hex({0x02}), hex({0x03}), hex({0x05}), hex({0x06}), hex({0x01}),
      hex({0x46}), hex({0x3F, 0xF4, 0x01, 0xFF, 0x00, 0x80, 0x08}), hex({0x26, 0x01}),
      hex({0x26, 0x01}),
      hex({0x4F, 0x80, 0x00, 0x00, 0x00})};
  EXPECT_EQ(d.new_commands(), expected);

  EXPECT_FALSE(d.ctx->isNewEMG());
  EXPECT_TRUE(d.ctx->filter_map()->empty());
  EXPECT_EQ(switch_of(*d.ctx, "NTF_GEST"), "OFF");  // raw EMG is on
  for (const char* key : kMotionKeys) EXPECT_EQ(switch_of(*d.ctx, key), "OFF") << key;
  const auto emg = d.slot(NOTIFY_KIND_EMG);
  EXPECT_DOUBLE_EQ(emg.K, 9.02230971128609);
  EXPECT_EQ(emg._resolutionBits, 7);
  EXPECT_EQ(emg._packageIndexLength, 1);
  EXPECT_EQ(emg._packageSampleCount, 16);  // as the device reported it, before it was told 128
  const auto gest = d.slot(NOTIFY_KIND_GEST);
  EXPECT_EQ(gest._sampleRate, 40.0);
  EXPECT_EQ(gest._packageIndexLength, 1);
  EXPECT_EQ(d.ctx->device_info()->EmgMaxSampleRate, 0.0);
}

TEST(DecodeStateInit, OlderFamilyModelNameSelectsTheGestureRate) {
  SimDeviceOptions o;
  o.edit_profile = [](sim::Profile& p) { p.model = "Kavrin Pro"; };
  SimDevice d("qrv-velmo", o);
  ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
  EXPECT_EQ(d.slot(NOTIFY_KIND_GEST)._sampleRate, 31.25);
}

TEST(DecodeStateInit, RfstarUniversalStream) {
  SimDevice d("rfstar");
  ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
  // EEG and ECG configuration and capability, breathing, IMU with a batch of 1, PPG read and written with
  // mode 2, period 1 and 50 Hz; no subscription write.
  const std::vector<Bytes> expected{
      hex({0x02}), hex({0x03}), hex({0x05}), hex({0x06}), hex({0x01}),
      hex({0xA0}), hex({0xA6}), hex({0xA2}), hex({0xA7}), hex({0xB3}),
      hex({0xAB}), hex({0xAD, 0x07, 0x00, 0x00, 0x00, 0x32, 0x00, 0x01}), hex({0xAC}),
      hex({0xB6}), hex({0xB7, 0x02, 0x01, 0x00, 0x32, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})};
  EXPECT_EQ(d.new_commands(), expected);

  for (const char* key : kMotionKeys) EXPECT_EQ(switch_of(*d.ctx, key), "ON") << key;
  const auto info = *d.ctx->device_info();
  EXPECT_EQ(info.EegChannelCount, 8);
  EXPECT_EQ(info.EegSampleRate, 250.0);
  EXPECT_EQ(info.EegMaxSampleRate, 500.0);
  EXPECT_EQ(info.EcgChannelCount, 1);
  EXPECT_EQ(info.ImpeChannelCount, 9);
  EXPECT_EQ(info.ImpeSampleRate, 1.0);
  EXPECT_EQ(info.BrthChannelCount, 1);
  EXPECT_EQ(info.BrthSampleRate, 50.0);
  EXPECT_EQ(info.PpgChannelCount, 2);
  EXPECT_EQ(info.PpgSampleRate, 50.0);
  EXPECT_EQ(info.Spo2SampleRate, 1.0);
  EXPECT_EQ(info.ImuChannelCount, 13);

  const auto eeg = d.slot(NOTIFY_KIND_EEG);
  EXPECT_EQ(eeg._resolutionBits, 24);
  EXPECT_EQ(eeg._packageSampleCount, 10);
  EXPECT_EQ(eeg._minPackageSampleCount, kPackageCount);
  EXPECT_DOUBLE_EQ(eeg.K, 0.0223517);
  const auto impedance = d.slot(NOTIFY_KIND_IMPEDANCE);
  EXPECT_EQ(impedance._channelMask, 511u);
  EXPECT_EQ(impedance._sampleRate, 250.0);
  EXPECT_EQ(d.slot(NOTIFY_KIND_ACC)._minPackageSampleCount, 1);
  const auto ppg = d.slot(NOTIFY_KIND_PPG);
  EXPECT_EQ(ppg._resolutionBits, 24);
  EXPECT_FALSE(ppg._resolutionSigned);
  const auto spo2 = d.slot(NOTIFY_KIND_SPO2);
  EXPECT_EQ(spo2._resolutionBits, 17);
  EXPECT_EQ(spo2._sampleRate, 1.0);
  EXPECT_EQ(d.ctx->get_eeg_sample_rate_options(), (std::vector<int>{250, 500}));
}

// The EMG batches delivered so far, in order.
std::vector<SignalFrame> emg_batches(SimDevice& d) {
  std::vector<SignalFrame> batches;
  for (const auto& frame : d.delivered())
    if (frame->_notifyKind == NotifyKind::NTF_EMG) batches.push_back(*frame);
  return batches;
}

// The protocol object's link, except that the protocol loop it names, where an initialisation repeated while
// streaming places its configuration record, is one of its own, for the test to close or hold; `on_record`
// runs there before each configuration record the link writes.
class OwnProtocolLoopLink final : public DeviceLink {
 public:
  explicit OwnProtocolLoopLink(std::shared_ptr<kavrin::Kavrin> kavrin, std::function<void()> on_record = {})
      : link_(std::move(kavrin)), on_record_(std::move(on_record)) {}
  BLEChipType chip_type() const override { return link_.chip_type(); }
  bool is_universal_stream() const override { return link_.is_universal_stream(); }
  EventLoop& command_loop() override { return link_.command_loop(); }
  EventLoop& protocol_loop() override {
    asked.fetch_add(1);
    return loop.loop();
  }
  bool is_connected() const override { return link_.is_connected(); }
  std::optional<double> seconds_since_command_failure() const override { return link_.seconds_since_command_failure(); }
  asio::awaitable<bool> probe() override { return link_.probe(); }
  asio::awaitable<void> disconnect() override { return link_.disconnect(); }
  void route_response(std::span<const std::uint8_t> frame) override { link_.route_response(frame); }
  asio::awaitable<void> arrivals_recorded() override { return link_.arrivals_recorded(); }
  std::size_t parked_packets() const override { return link_.parked_packets(); }
  asio::awaitable<std::size_t> parked_packets_queued(std::chrono::steady_clock::time_point deadline) override {
    return link_.parked_packets_queued(deadline);
  }
  void give_up_parked_packets() override { link_.give_up_parked_packets(); }
  void finalize_capture(const std::optional<std::string>& export_path) override { link_.finalize_capture(export_path); }
  void write_bin_config(const ReplayConfig& config) override {
    if (on_record_) on_record_();
    link_.write_bin_config(config);
  }
  void mark_stream_abandoned() override { link_.mark_stream_abandoned(); }

  LoopThread loop{"own-protocol"};
  std::atomic<int> asked{0};  // times the context named its protocol loop

 private:
  KavrinLink link_;
  const std::function<void()> on_record_;
};

// An initialisation while the stream runs loses no sample the sensor sent. With the arguments of the one
// before, every kind goes on as it was, numbered on; with others, what a kind gathered is delivered as a
// shorter batch before its new configuration numbers it afresh. That holds also when the configuration record
// cannot be placed among the stream's packets: the initialisation fails after its retries, and the decoder
// takes the configurations the sensor took all the same.
TEST(DecodeStateInit, AnInitialisationWhileStreamingLosesNoSample) {
  const struct {
    int again;
    bool record_fails;
    bool first_behind;  // the first package after it arrives behind its successor
  } cases[] = {{kPackageCount, false, false}, {8, false, false}, {8, true, false}, {8, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("again with {}{}{}", c.again, c.record_fails ? ", its record failing" : "",
                             c.first_behind ? ", the first package after it behind its successor" : ""));
    SimDeviceOptions o;
    if (c.record_fails) {
      o.link = [](auto kavrin) {
        auto link = std::make_shared<OwnProtocolLoopLink>(kavrin);
        link->loop.stop();
        return link;
      };
    }
    SimDevice d("qrv-emg", o);
    ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
    ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
    const auto layout = d.sensor->layout(sim::StreamKind::emg);
    const auto stream_packets = [&](std::size_t batches) {
      d.sensor->advance(layout.packet_period() * 7);
      return eventually([&] { return emg_batches(d).size() >= batches; });
    };
    ASSERT_TRUE(stream_packets(6));
    if (c.record_fails) {
      JournalCapture journal;
      try {
        d.on_command(d.ctx->init(c.again));
        ADD_FAILURE() << "init succeeded";
      } catch (const InitError& e) {
        EXPECT_EQ(std::string_view(e.what()), "Init SimEMG-8 fail: event loop closed: own-protocol");
      }
      for (int attempt : {1, 2, 3})
        EXPECT_EQ(journal.count_containing(fmt::format("init attempt {}/3 failed", attempt)), 1u);
    } else {
      ASSERT_TRUE(d.on_command(d.ctx->init(c.again)));
    }
    if (c.first_behind) {
      sim::Faults swap;
      swap.packets.kind = sim::StreamKind::emg;
      swap.packets.swap_with_next = {d.sensor->packets_sent(sim::StreamKind::emg)};
      d.sensor->set_faults(swap);
    }
    ASSERT_TRUE(stream_packets(12));
    ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));

    std::size_t n = 0;  // of the stream
    std::int64_t index = 0;
    int shorter = 0;  // before the last batch, which the stop hands out however many samples it holds
    const auto batches = emg_batches(d);
    for (std::size_t b = 0; b < batches.size(); ++b) {
      const auto& batch = batches[b];
      const auto& lane = batch.channelSamples().at(0);
      for (const auto& sample : lane) {
        ASSERT_EQ(sample._rawData, d.sensor->source().value(sim::StreamKind::emg, 0, n++, layout.enc).raw)
            << "sample " << n - 1 << " of the stream";
        EXPECT_EQ(sample._sampleIndex, index++);
      }
      if (b + 1 < batches.size() && lane.size() < static_cast<std::size_t>(batch._minPackageSampleCount)) {
        ++shorter;
        index = 0;  // the new configuration's
      }
    }
    EXPECT_EQ(shorter, c.again == kPackageCount ? 0 : 1);
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(batches[batches.size() - 2].channelSamples().at(0).size(), static_cast<std::size_t>(c.again));
  }
}

// An initialisation with `package_count` started on its own, whose answer to the command `waits_at` comes a
// second late in the sensor's time; returned once the pass waits for that answer.
std::future<bool> init_waiting_for(SimDevice& d, int package_count, std::uint8_t waits_at) {
  const auto asked = [&] {
    const auto sent = d.new_commands();
    return std::count_if(sent.begin(), sent.end(), [&](const Bytes& c) { return !c.empty() && c[0] == waits_at; });
  };
  const auto before = asked();
  sim::Faults late;
  late.replies[waits_at] = sim::ReplyFault{sim::ReplyMode::late, 1000ms, 1};
  d.sensor->set_faults(late);
  auto again = asio::co_spawn(d.command.loop().context(), d.ctx->init(package_count), asio::use_future);
  EXPECT_TRUE(eventually([&] { return asked() > before; }));
  return again;
}

// An initialisation with other arguments while the stream runs changes nothing the stream is decoded by
// before the pass is done: the packets that come while it waits for an answer are batched as before; the new
// batches begin after it, where its configuration record stands among the packets.
TEST(DecodeStateInit, AnInitialisationWithOtherArgumentsTakesEffectOnceItsPassIsDone) {
  SimDevice d("qrv-emg");
  ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
  ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
  const auto period = d.sensor->layout(sim::StreamKind::emg).packet_period();
  const auto emg_samples = [&] {
    std::size_t n = 0;
    for (const auto& batch : emg_batches(d)) n += batch.channelSamples().at(0).size();
    return n;
  };
  d.sensor->advance(period * 4);
  ASSERT_TRUE(eventually([&] { return emg_samples() >= 48; }));
  // The pass waits for the answer to its subscription write, its last step, after every kind is configured.
  auto again = init_waiting_for(d, 8, 0x4F);
  const std::size_t at_wait = emg_samples();
  d.sensor->advance(period * 6);  // 90 samples while the pass waits
  ASSERT_TRUE(eventually([&] { return emg_samples() >= at_wait + 80; }));
  for (const auto& batch : emg_batches(d)) ASSERT_EQ(batch.channelSamples().at(0).size(), 16u);
  d.sensor->advance(1000ms);
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(again.get());
  d.sensor->advance(period * 4);
  ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));

  std::vector<std::size_t> sizes;
  for (const auto& batch : emg_batches(d)) sizes.push_back(batch.channelSamples().at(0).size());
  const auto first_new = std::find(sizes.begin(), sizes.end(), 8u);
  ASSERT_NE(first_new, sizes.end());
  EXPECT_TRUE(std::all_of(first_new, sizes.end() - 1, [](std::size_t n) { return n == 8; }));
  EXPECT_TRUE(std::all_of(sizes.begin(), first_new - 1, [](std::size_t n) { return n == 16; }));
}

// The configuration records of the open capture, and its data records before the last of them.
struct CaptureCounts {
  std::size_t configs = 0;
  std::size_t data_before_last_config = 0;
};
CaptureCounts capture_counts(SimDevice& d) {
  d.kavrin->capture().flush();
  CaptureCounts counts;
  std::size_t data = 0;
  auto records = trace_store::iter_bin_records(d.kavrin->capture_path().value());
  while (const auto record = records.next()) {
    if (record->record_type == trace_store::BIN_RECORD_DATA) ++data;
    if (record->record_type == trace_store::BIN_RECORD_CONFIG) {
      ++counts.configs;
      counts.data_before_last_config = data;
    }
  }
  return counts;
}

// Packets that find the raw queue full are recorded as they come and handed to the parse loop later. The
// configuration record of an initialisation repeated with other arguments waits until they are, so the
// stream takes the new configurations after exactly the packets the capture holds before the record, where
// its replay takes them.
TEST(DecodeStateInit, PacketsThatWaitedForRoomInTheRawQueueAreDecodedAsTheCaptureOrdersThem) {
  JournalCapture journal;
  SimDeviceOptions o;
  o.edit_profile = [](sim::Profile& p) { p.features &= ~sim::feature::CONCAT_BLE; };  // a packet a notification
  o.raw_capacity = 4;
  // The parse loop is held below until the record waits; the wait ends when the last parked packet is in the
  // raw queue, never by this bound.
  o.drain_limit = std::chrono::hours(1);
  SimDevice d("qrv-emg", o);
  ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
  ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
  const auto layout = d.sensor->layout(sim::StreamKind::emg);
  d.sensor->advance(layout.packet_period() * 4);
  ASSERT_TRUE(eventually([&] { return emg_batches(d).size() >= 2; }));
  auto again = init_waiting_for(d, 8, 0x4F);
  d.stop_parse_loop();
  const std::size_t configs = capture_counts(d).configs;
  d.sensor->advance(1000ms);  // the late answer, after more packets than the raw queue has room for
  ASSERT_TRUE(eventually([&] {
    return journal.count_containing("the configuration record waits for") > 0 || capture_counts(d).configs > configs;
  }));
  d.start_parse_loop();
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(again.get());
  d.sensor->advance(layout.packet_period() * 4);
  ASSERT_TRUE(eventually([&] {
    const auto batches = emg_batches(d);
    return !batches.empty() && batches.back()._minPackageSampleCount == 8;
  }));

  std::size_t before_record = 0;  // samples delivered by the configurations before the record
  for (const auto& batch : emg_batches(d))
    if (batch._minPackageSampleCount == kPackageCount) before_record += batch.channelSamples().at(0).size();
  const auto counts = capture_counts(d);
  EXPECT_EQ(counts.configs, configs + 1);
  EXPECT_EQ(journal.count_containing("the configuration record waits for"), 1u);
  EXPECT_EQ(before_record, counts.data_before_last_config * static_cast<std::size_t>(layout.samples_per_packet));
  ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));
}

// An initialisation spawned on the command loop, as the worker's dispatcher runs it, for a test to cancel as
// the command's bound does.
struct SpawnedInit {
  enum Outcome { pending, cancelled, other };
  std::atomic<Outcome> outcome{pending};
  TaskHandle task;

  SpawnedInit(SimDevice& d, int package_count)
      : task(d.command.loop().spawn(
            [](std::shared_ptr<DeviceHandleDataCtx> ctx, int count) -> asio::awaitable<void> {
              auto init = ctx->init(count);
              co_await std::move(init);
            }(d.ctx, package_count),
            [this](std::exception_ptr e) { outcome = e && is_cancellation(e) ? cancelled : other; })) {}
  // True once the initialisation ended cancelled. The task counts as done just before its outcome is
  // reported: the wait is for the report.
  bool cancel() {
    task.cancel();
    return eventually([&] { return outcome.load() != pending; }) && outcome.load() == cancelled;
  }
};

// The stream goes on until the EMG batches of 8 come; then the samples delivered by the configurations
// before the capture's last configuration record, its `configs`-th, are those the capture holds before it:
// live took the change where a replay takes it.
void expect_batches_of_8_from_their_record(SimDevice& d, std::size_t configs) {
  const auto layout = d.sensor->layout(sim::StreamKind::emg);
  ASSERT_TRUE(eventually([&] { return d.command.loop().task_count() == 0; }));  // every placement ended
  ASSERT_EQ(capture_counts(d).configs, configs);
  d.sensor->advance(layout.packet_period() * 8);
  ASSERT_TRUE(eventually([&] {
    const auto batches = emg_batches(d);
    return !batches.empty() && batches.back()._minPackageSampleCount == 8;
  }));
  std::size_t before_record = 0;
  for (const auto& batch : emg_batches(d))
    if (batch._minPackageSampleCount == kPackageCount) before_record += batch.channelSamples().at(0).size();
  const auto counts = capture_counts(d);
  EXPECT_EQ(counts.configs, configs);
  EXPECT_EQ(before_record, counts.data_before_last_config * static_cast<std::size_t>(layout.samples_per_packet));
}

// An initialisation with other arguments while streaming whose bound runs out after the sensor took its
// configurations, while the pass waits for an answer, for the news that its record was placed, or for the parse
// loop to reach that record: the decoder follows the sensor from one record of them among the stream's packets,
// where a replay takes them too.
TEST(DecodeStateInit, AnInitialisationCancelledAfterTheSensorTookItsConfigurationsPutsThemInPlaceAtTheirRecord) {
  enum Moment { waiting_for_an_answer, hearing_of_its_record, waiting_for_the_parse_loop };
  const std::pair<Moment, const char*> cases[] = {
      {waiting_for_an_answer, "cancelled waiting for an answer"},
      {hearing_of_its_record, "cancelled as its record is placed, before the pass hears of it"},
      {waiting_for_the_parse_loop, "cancelled once its record was placed"},
  };
  for (const auto& [moment, name] : cases) {
    SCOPED_TRACE(name);
    std::atomic<SpawnedInit*> cancelled_at_record{nullptr};  // cancelled by the hand-over, as it writes the record
    OwnProtocolLoopLink* link = nullptr;  // the context's, which ends with the fixture
    SimDeviceOptions o;
    o.edit_profile = [](sim::Profile& p) { p.features &= ~sim::feature::CONCAT_BLE; };  // a packet a notification
    o.drain_limit = std::chrono::hours(1);  // the pass waits for the parse loop until it is cancelled
    if (moment == hearing_of_its_record) {
      o.link = [&](auto kavrin) {
        auto own = std::make_shared<OwnProtocolLoopLink>(kavrin, [&cancelled_at_record] {
          if (SpawnedInit* pass = cancelled_at_record.load()) {
            EXPECT_TRUE(pass->cancel());
          }
        });
        link = own.get();
        return own;
      };
    }
    SimDevice d("qrv-emg", o);
    ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
    ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
    const auto period = d.sensor->layout(sim::StreamKind::emg).packet_period();
    d.sensor->advance(period * 4);
    ASSERT_TRUE(eventually([&] { return emg_batches(d).size() >= 2; }));
    const std::size_t configs = capture_counts(d).configs;
    if (moment == waiting_for_the_parse_loop) d.stop_parse_loop();
    // The answer to the subscription write, the pass's last step after every kind is configured, comes late.
    const auto asked = [&] {
      const auto sent = d.new_commands();
      return std::count_if(sent.begin(), sent.end(), [&](const Bytes& c) { return !c.empty() && c[0] == 0x4F; });
    };
    const auto subscriptions = asked();
    sim::Faults late;
    late.replies[0x4F] = sim::ReplyFault{sim::ReplyMode::late, 1000ms, 1};
    d.sensor->set_faults(late);
    SpawnedInit again(d, 8);
    ASSERT_TRUE(eventually([&] { return asked() > subscriptions; }));
    if (moment == hearing_of_its_record) {
      cancelled_at_record.store(&again);
      d.sensor->advance(1000ms);
      ASSERT_TRUE(eventually([&] { return again.outcome.load() != SpawnedInit::pending; }));
      run_blocking(link->loop.loop(), []() -> asio::awaitable<void> { co_return; }());  // the hand-over ran
    } else if (moment == waiting_for_the_parse_loop) {
      d.sensor->advance(1000ms);
      ASSERT_TRUE(eventually([&] { return capture_counts(d).configs > configs; }));
    }
    ASSERT_TRUE(again.cancel());
    cancelled_at_record.store(nullptr);
    if (moment == waiting_for_the_parse_loop) d.start_parse_loop();
    expect_batches_of_8_from_their_record(d, configs + 1);
    ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));
  }
}

// A hand-over of the configuration record that the protocol loop runs only once the initialisation has given
// up on it changes nothing itself: the configurations the sensor took are placed once, by a hand-over of their
// own, where the protocol loop gets to it; also when that comes after the placement's own wait for it ran out,
// the packets that came meanwhile decoded by the configurations before.
TEST(DecodeStateInit, AHandOverOfTheRecordRunAfterTheInitialisationGaveUpPlacesTheConfigurationsOnce) {
  for (const bool placement_waited_out : {false, true}) {
    SCOPED_TRACE(placement_waited_out ? "after the placement's wait ran out" : "while the placement waits");
    OwnProtocolLoopLink* link = nullptr;  // the context's, which ends with the fixture
    SimDeviceOptions o;
    o.edit_profile = [](sim::Profile& p) { p.features &= ~sim::feature::CONCAT_BLE; };  // a packet a notification
    o.link = [&link](auto kavrin) {
      auto own = std::make_shared<OwnProtocolLoopLink>(kavrin);
      link = own.get();
      return own;
    };
    SimDevice d("qrv-emg", o);
    ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
    ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
    const std::size_t configs = capture_counts(d).configs;
    std::promise<void> release;
    ASSERT_TRUE(link->loop.loop().post([held = release.get_future()] { held.wait_for(60s); }));
    SpawnedInit again(d, 8);
    ASSERT_TRUE(eventually([&] { return link->asked.load() > 0; }));  // the hand-over waits behind the hold
    ASSERT_TRUE(again.cancel());
    EXPECT_EQ(capture_counts(d).configs, configs);
    if (placement_waited_out) {
      // The placement's wait ends at its bound, the drain limit and a data loop call's.
      ASSERT_TRUE(eventually([&] { return d.command.loop().task_count() == 0; }, 50s));
      const auto put = d.raw->items_put();
      d.sensor->advance(d.sensor->layout(sim::StreamKind::emg).packet_period() * 4);
      ASSERT_TRUE(eventually([&] { return d.raw->items_put() >= put + 4; }));
    }
    release.set_value();
    ASSERT_TRUE(eventually([&] { return link->asked.load() > 1; }));  // the placement's own hand-over asked
    run_blocking(link->loop.loop(), []() -> asio::awaitable<void> { co_return; }());  // both hand-overs ran
    expect_batches_of_8_from_their_record(d, configs + 1);
    ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));
  }
}

// Packets that come while an initialisation repeated on a streaming RFSTAR sensor waits for an answer (its
// feature map's, or its IMU capability's) are decoded as before it: the IMU packets with their quaternions,
// the impedance packets with a value for every channel, nothing lost.
TEST(DecodeStateInit, PacketsDuringARepeatedInitialisationAreDecodedAsBefore) {
  for (const std::uint8_t waits_at : {std::uint8_t{0x01}, std::uint8_t{0xAB}}) {
    SCOPED_TRACE(fmt::format("waits for the answer to 0x{:02X}", waits_at));
    SimDevice d("rfstar");
    ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
    const int impedance_channels = d.slot(NOTIFY_KIND_IMPEDANCE)._channelCount;
    ASSERT_GT(impedance_channels, 0);
    ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
    d.sensor->advance(300ms);
    auto again = init_waiting_for(d, kPackageCount, waits_at);
    d.sensor->advance(1500ms);  // while the pass waits: an impedance packet comes every second
    ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(again.get());
    d.sensor->advance(300ms);
    ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));

    std::size_t imu = 0, impedance = 0;
    std::optional<std::int64_t> impedance_index;  // of the last impedance sample
    for (const auto& frame : d.delivered()) {
      if (frame->_notifyKind == NotifyKind::NTF_IMU) {
        for (const auto& lane : frame->channelSamples())
          for (const auto& sample : lane) EXPECT_FALSE(sample._isLost) << "IMU sample " << sample._sampleIndex;
        ++imu;
      } else if (frame->_notifyKind == NotifyKind::NTF_IMPEDANCE) {
        ASSERT_EQ(frame->channelSamples().size(), static_cast<std::size_t>(impedance_channels));
        const std::int64_t index = frame->channelSamples()[0].at(0)._sampleIndex;
        if (impedance_index) {
          EXPECT_EQ(index, *impedance_index + 1) << "impedance sample after " << *impedance_index;
        }
        impedance_index = index;
        ++impedance;
      }
    }
    EXPECT_GT(imu, 0u);
    EXPECT_GE(impedance, 2u);
  }
}

TEST(DecodeStateInit, PackageCountOutsideItsRangeIsRefused) {
  SimDevice d("qrv-emg");
  for (int bad : {0, -1, DeviceHandleDataCtx::MAX_PACKAGE_SAMPLE_COUNT + 1}) {
    EXPECT_THROW(d.on_command(d.ctx->init(bad)), InitError) << bad;
  }
  EXPECT_TRUE(d.new_commands().empty());
  EXPECT_FALSE(d.ctx->hasInit());
  EXPECT_TRUE(d.on_command(d.ctx->init(kPackageCount)));  // no guard left behind
}

TEST(DecodeStateInit, PassWithoutARequiredReplyIsRetried) {
  JournalCapture journal;
  SimDeviceOptions o;
  o.faults.replies[0x02] = sim::ReplyFault{sim::ReplyMode::missing, {}, 1};
  o.reply_bound = 1s;  // every other reply keeps it on a loaded machine; only the missing one waits it out
  SimDevice d("qrv-velmo", o);
  ASSERT_TRUE(d.on_command(d.ctx->init(kPackageCount)));
  EXPECT_EQ(journal.count_containing("init attempt 1/3 failed: Init Unknown fail:"), 1u);
  EXPECT_EQ(journal.count_containing("init attempt 2/3"), 0u);
  EXPECT_TRUE(d.ctx->hasInit());
}

// A reply that never comes fails every pass, and the last pass's error is raised. A subscription mask the
// sensor did not answer was not taken: it fails the pass as a query does.
TEST(DecodeStateInit, ThreeFailedPassesRaiseTheLastError) {
  const struct {
    std::uint8_t command;
    const char* error;
  } cases[] = {
      {0x46, "Init Velmo-Sim fail: "},
      {0x4F, "Init Velmo-Sim fail: the sensor did not answer the subscription write (SET_DATA_NOTIF_SWITCH)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    JournalCapture journal;
    SimDeviceOptions o;
    o.faults.replies[c.command] = sim::ReplyFault{sim::ReplyMode::missing, {}, -1};
    o.reply_bound = 1s;  // every other reply keeps it on a loaded machine; only the missing one waits it out
    SimDevice d("qrv-velmo", o);
    try {
      d.on_command(d.ctx->init(kPackageCount));
      ADD_FAILURE() << "init succeeded";
    } catch (const InitError& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with(c.error)) << e.what();
    }
    for (int attempt : {1, 2, 3})
      EXPECT_EQ(journal.count_containing(fmt::format("init attempt {}/3 failed: Init Velmo-Sim fail:", attempt)), 1u);
    EXPECT_FALSE(d.ctx->hasInit());
    // The guard is down: a later init runs again (and fails again).
    EXPECT_THROW(d.on_command(d.ctx->init(kPackageCount)), InitError);
  }
}

// A sensor that answers with something nothing can stream from fails the initialisation, naming why.
TEST(DecodeStateInit, UnusableRepliesFailTheInitialisation) {
  struct Case {
    const char* name;
    const char* profile;
    std::function<void(sim::Profile&)> edit;
    std::optional<sim::ReplyMode> feature_fault;
    const char* reason;
  };
  const auto feature_reply = [](Bytes data) {
    return [data](sim::Profile& p) { p.replies[0x01] = sim::Reply{0, data}; };
  };
  const std::vector<Case> cases = {
      {"empty feature map", "qrv-emg", feature_reply({}), std::nullopt, "feature map 0x0 (GET_FEATURE_MAP)"},
      {"two-byte feature map without a kind", "qrv-emg", feature_reply({0x00, 0x01}), std::nullopt,
       "feature map 0x100 (GET_FEATURE_MAP)"},
      {"feature map not supported", "qrv-emg", {}, sim::ReplyMode::not_support, "Init SimEMG-8 fail:"},
      {"EEG batch length 0", "rfstar", [](sim::Profile& p) { p.eeg.batch_len = 0; }, std::nullopt,
       "NTF_EEG configuration the device reported is unusable: sample counts"},
      {"EEG K 0", "rfstar", [](sim::Profile& p) { p.eeg.K = 0.0; }, std::nullopt, "unusable: scale K 0"},
      {"EEG resolution code 99", "rfstar", [](sim::Profile& p) { p.eeg.resolution = 99; }, std::nullopt,
       "unusable: unknown resolution code 99"},
      {"IMU acceleration K 0", "rfstar", [](sim::Profile& p) { p.imu.accK = 0.0; }, std::nullopt,
       "NTF_ACC configuration the device reported is unusable: scale K 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalCapture quiet;
    SimDeviceOptions o;
    o.edit_profile = c.edit;
    if (c.feature_fault) o.faults.replies[0x01] = sim::ReplyFault{*c.feature_fault, {}, -1};
    SimDevice d(c.profile, o);
    try {
      d.on_command(d.ctx->init(kPackageCount));
      ADD_FAILURE() << "init succeeded";
    } catch (const InitError& e) {
      EXPECT_NE(std::string_view(e.what()).find(c.reason), std::string_view::npos) << e.what();
    }
    EXPECT_FALSE(d.ctx->hasInit());
  }
}

TEST(DecodeStateInit, LostLinkStopsTheRetries) {
  JournalCapture journal;
  SimDeviceOptions o;
  o.reply_bound = 200ms;
  SimDevice d("qrv-emg", o);
  d.sensor->drop_link();
  ASSERT_TRUE(eventually([&] { return !d.kavrin->client() || !d.kavrin->client()->is_connected(); }));
  EXPECT_THROW(d.on_command(d.ctx->init(kPackageCount)), InitError);
  EXPECT_EQ(journal.count_containing("init attempt 1/3 failed"), 1u);
  EXPECT_EQ(journal.count_containing("init aborted: link disconnected, stop retrying"), 1u);
  EXPECT_EQ(journal.count_containing("init attempt 2/3"), 0u);
}

constexpr std::uint8_t kEcgConfigRead = 0xA2;

// The simulated radio, except that the sensor's link drops as a command with the first byte `drop_at` is
// written: that write, and every one after it, finds no link.
class RadioLosingTheLinkAt final : public duver::Backend {
 public:
  RadioLosingTheLinkAt(std::shared_ptr<sim::SimBackend> air, std::uint8_t drop_at) : air_(std::move(air)), drop_at_(drop_at) {}
  std::string name() const override { return air_->name(); }
  asio::awaitable<duver::DiscoveryResult> discover(std::chrono::milliseconds timeout, duver::ClientOptions options) override {
    return air_->discover(timeout, std::move(options));
  }
  std::unique_ptr<duver::Client> make_client(const duver::DeviceRecord& device, duver::DisconnectCallback on_disconnect,
                                              duver::ClientOptions options) override {
    return std::make_unique<Client>(air_->make_client(device, std::move(on_disconnect), std::move(options)), *this);
  }

 private:
  class Client final : public duver::Client {
   public:
    Client(std::unique_ptr<duver::Client> inner, RadioLosingTheLinkAt& radio) : inner_(std::move(inner)), radio_(radio) {}
    const duver::DeviceRecord& device() const override { return inner_->device(); }
    asio::awaitable<void> connect() override { return inner_->connect(); }
    bool is_connected() const override { return inner_->is_connected(); }
    asio::awaitable<void> start_notify(std::string char_uuid, duver::NotifyHandler handler) override {
      return inner_->start_notify(std::move(char_uuid), std::move(handler));
    }
    asio::awaitable<void> stop_notify(std::string char_uuid) override { return inner_->stop_notify(std::move(char_uuid)); }
    asio::awaitable<void> write_gatt_char(std::string char_uuid, duver::Bytes data, bool response) override {
      if (!data.empty() && data[0] == radio_.drop_at_)
        for (const auto& sensor : radio_.air_->sensors()) sensor->drop_link();
      return inner_->write_gatt_char(std::move(char_uuid), std::move(data), response);
    }
    asio::awaitable<void> disconnect() override { return inner_->disconnect(); }
    int mtu_size() const override { return inner_->mtu_size(); }
    std::optional<duver::ConnectionParameters> connection_parameters() const override {
      return inner_->connection_parameters();
    }

   private:
    const std::unique_ptr<duver::Client> inner_;
    RadioLosingTheLinkAt& radio_;
  };

  const std::shared_ptr<sim::SimBackend> air_;
  const std::uint8_t drop_at_;
};

// An initialisation cut by a lost link is refused as such, not as a reply the sensor sent: the read that found
// no link has no answer to decode. A reply that comes without data is still the sensor's.
TEST(DecodeStateInit, AnInitialisationCutByALostLinkSaysSo) {
  const struct {
    const char* name;
    bool link_lost;
    const char* error;
  } cases[] = {
      {"the link drops as the ECG configuration is read", true, "Init SimEXG-RF fail: the link was lost"},
      {"the ECG configuration answered without data", false,
       "Init SimEXG-RF fail: EcgRawDataConfig: 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalCapture quiet;
    SimDeviceOptions o;
    if (c.link_lost) {
      o.radio = [](std::shared_ptr<sim::SimBackend> air) {
        return std::make_shared<RadioLosingTheLinkAt>(std::move(air), kEcgConfigRead);
      };
    } else {
      o.faults.replies[kEcgConfigRead] = sim::ReplyFault{sim::ReplyMode::not_support, {}, -1};
    }
    SimDevice d("rfstar", o);
    try {
      d.on_command(d.ctx->init(kPackageCount));
      ADD_FAILURE() << "init succeeded";
    } catch (const InitError& e) {
      const std::string_view what = e.what();
      EXPECT_TRUE(c.link_lost ? what == c.error : what.starts_with(c.error)) << what;
    }
    EXPECT_FALSE(d.ctx->hasInit());
  }
}

TEST(DecodeStateInit, OverlappingInitReturnsFalse) {
  SimDeviceOptions o;
  o.faults.replies[0x02] = sim::ReplyFault{sim::ReplyMode::late, 300ms, 1};
  SimDevice d("qrv-velmo", o);
  auto first = asio::co_spawn(d.command.loop().context(), d.ctx->init(kPackageCount), asio::use_future);
  ASSERT_TRUE(eventually([&] { return !d.new_commands().empty(); }));  // the first is waiting on the name
  EXPECT_FALSE(d.on_command(d.ctx->init(kPackageCount)));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
}

TEST(DecodeStateInit, CancelledInitIsNotRetried) {
  JournalCapture journal;
  SimDeviceOptions o;
  o.faults.replies[0x02] = sim::ReplyFault{sim::ReplyMode::late, 1000ms, 1};
  SimDevice d("qrv-velmo", o);
  SpawnedInit init(d, kPackageCount);
  ASSERT_TRUE(eventually([&] { return !d.new_commands().empty(); }));
  ASSERT_TRUE(init.cancel());
  EXPECT_EQ(journal.count_containing("init attempt"), 0u);
  EXPECT_FALSE(d.ctx->hasInit());
  EXPECT_TRUE(d.on_command(d.ctx->init(kPackageCount)));  // the guard was cleared
}

}  // namespace
}  // namespace sensor::test
