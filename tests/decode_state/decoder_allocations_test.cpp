// A device's decoder starts numberings anew at every stream's start and at every configuration within a
// stream, and its kinds' first packages wait for the next one each time: none of it allocates once the
// decoder has run one stream. This program counts every allocation (the counting library is linked in).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bench/support/alloc_counter.hpp"
#include "tests/decode_state/decoder_fixture.hpp"

namespace sensor::test {
namespace {

class CountingSink final : public BatchSink {
 public:
  std::size_t batches = 0;
  void emit(std::span<const SampleBatch> b) override { batches += b.size(); }
};

Bytes eeg(int index) { return Bytes{16, static_cast<std::uint8_t>(index), 0, static_cast<std::uint8_t>(index)}; }

// kind 19, 2-byte index, one row of acceleration and gyroscope.
Bytes imu(int index) {
  Bytes p{19, static_cast<std::uint8_t>(index), 0};
  for (int v = 1; v <= 6; ++v) put_i16(p, v);
  return p;
}

TEST(DecoderAllocations, NumberingsStartedAnewAndFirstPackagesHeldAllocateNothingAfterTheFirstStream) {
  DecoderState state;
  state.featureMap = static_cast<std::uint32_t>(FeatureMaps::GFD_FEAT_IMU);
  state.isNewEMG = true;  // the IMU sections joined in the aggregate
  state._is_data_transfering = true;
  CountingSink sink;
  DeviceDecoder decoder("AA:BB", false, state, sink);
  const FrameConfig eeg_config = slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 4, 1.0, 1);
  const FrameConfig eeg_anew = slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 4, 2.0, 1);
  decoder.configure_slot(NOTIFY_KIND_EEG, eeg_config);
  decoder.configure_slot(NOTIFY_KIND_ACC, slot_config(NotifyKind::NTF_ACC, 16, 3, 7, 1, 4, 1.0));
  decoder.configure_slot(NOTIFY_KIND_GYRO, slot_config(NotifyKind::NTF_GYRO, 16, 3, 7, 1, 4, 1.0));
  std::vector<Bytes> packets;
  // Each kind's first package arriving behind its second, at the stream's start and after a configuration.
  for (const int index : {1, 0, 2, 3, 4, 5}) packets.push_back(eeg(index));
  for (const int index : {1, 0, 2, 3, 4, 5}) packets.push_back(imu(index));
  std::vector<Bytes> after_configuration;
  for (const int index : {7, 6, 8, 9}) after_configuration.push_back(eeg(index));
  for (const int index : {7, 6, 8, 9}) after_configuration.push_back(imu(index));

  const auto stream = [&] {
    decoder.clear();
    for (const auto& p : packets) decoder._processDataPackage(p);
    decoder.configure_slot(NOTIFY_KIND_EEG, eeg_anew);
    decoder.configure_slot(NOTIFY_KIND_GYRO, slot_config(NotifyKind::NTF_GYRO, 16, 3, 7, 1, 4, 2.0));
    for (const auto& p : after_configuration) decoder._processDataPackage(p);
    decoder.end_of_stream();
    decoder.configure_slot(NOTIFY_KIND_EEG, eeg_config);
    decoder.configure_slot(NOTIFY_KIND_GYRO, slot_config(NotifyKind::NTF_GYRO, 16, 3, 7, 1, 4, 1.0));
  };
  stream();  // every container reaches its working size
  const std::size_t batches_first = sink.batches;
  const std::uint64_t before = bench::allocations();
  for (int i = 0; i < 10; ++i) stream();
  EXPECT_EQ(bench::allocations() - before, 0u);
  EXPECT_EQ(sink.batches, batches_first * 11) << "every stream decodes alike";
}

}  // namespace
}  // namespace sensor::test
