#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sensor/decode_state/decode_vocabulary.hpp"
#include "tests/decode_state/decoder_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

constexpr double Q30 = 1073741824.0;

struct Row {
  int acc[3];
  int gyro[3];
  double quat[3];  // x, y, z
};

// kind 19, 2-byte index, rows of acc, gyro (16-bit) and optionally quaternion x, y, z (Q30, 32-bit).
Bytes imu_packet(int index, const std::vector<Row>& rows, bool quaternion) {
  Bytes p{19, static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>(index >> 8)};
  for (const auto& r : rows) {
    for (int v : r.acc) put_i16(p, v);
    for (int v : r.gyro) put_i16(p, v);
    if (quaternion)
      for (double q : r.quat) put_i32(p, static_cast<std::int64_t>(std::llround(q * Q30)));
  }
  return p;
}

struct ImuFixture : DecoderFixture {
  // under_way: the stream's first packets are behind it.
  explicit ImuFixture(bool quaternion, bool new_emg, int samples = 1, int min_samples = 1, bool under_way_ = true) {
    state.featureMap = static_cast<std::uint32_t>(FeatureMaps::GFD_FEAT_IMU);
    state.isContainQAT6 = quaternion;
    state.isNewEMG = new_emg;
    decoder.configure_slot(NOTIFY_KIND_ACC, slot_config(NotifyKind::NTF_ACC, 16, 3, 7, samples, min_samples, 1.0));
    decoder.configure_slot(NOTIFY_KIND_GYRO, slot_config(NotifyKind::NTF_GYRO, 16, 3, 7, samples, min_samples, 1.0));
    decoder.configure_slot(NOTIFY_KIND_QUATERNION,
                           slot_config(NotifyKind::NTF_QUATERNION, 31, 4, 14, samples, min_samples, QUAT_SCALE));
    decoder.configure_slot(NOTIFY_KIND_EULER,
                           slot_config(NotifyKind::NTF_EULER_DATA, 8, 3, 7, samples, min_samples, 1.0));
    if (under_way_)
      for (const auto section : {NOTIFY_KIND_ACC, NOTIFY_KIND_GYRO, NOTIFY_KIND_QUATERNION}) under_way(decoder.slot(section));
  }
};

const Row ZERO_ROW{{1, 2, 3}, {4, 5, 6}, {0, 0, 0}};

TEST(DecodeStateImuPacket, LengthMustBeExact) {
  for (const std::size_t length : {26u, 27u, 28u}) {
    SCOPED_TRACE(length);
    ImuFixture f(false, false, 2);
    Bytes p = imu_packet(1, {ZERO_ROW, ZERO_ROW}, false);
    p.resize(length);
    EXPECT_EQ(f.decoder._processDataPackage(p), length == 27);
    EXPECT_EQ(f.errors.size(), length == 27 ? 0u : 1u);
  }
  ImuFixture q(true, false, 1);
  EXPECT_TRUE(q.decoder._processDataPackage(imu_packet(1, {ZERO_ROW}, true)));  // 3 + 24
}

TEST(DecodeStateImuPacket, OlderDevicesEmitEachSection) {
  ImuFixture f(true, false);
  ASSERT_TRUE(f.decoder._processDataPackage(imu_packet(1, {ZERO_ROW}, true)));
  std::vector<NotifyKind> kinds;
  for (const auto& b : f.sink.all()) kinds.push_back(b.config._notifyKind);
  EXPECT_EQ(kinds, (std::vector<NotifyKind>{NotifyKind::NTF_ACC, NotifyKind::NTF_GYRO, NotifyKind::NTF_QUATERNION,
                                            NotifyKind::NTF_EULER_DATA}));
  EXPECT_EQ(f.decoder._get_imu_aggregate(), nullptr);
}

// A section configured anew decodes the packets it parked by the configuration before; the other sections of
// those packets wait on for the one missing before them.
TEST(DecodeStateImuPacket, ASectionConfiguredAnewLeavesTheOthersWaiting) {
  ImuFixture f(false, false);
  const auto packet = [](int index) {
    return imu_packet(index, {Row{{10 + index, 0, 0}, {40 + index, 0, 0}, {0, 0, 0}}}, false);
  };
  for (const int index : {1, 3}) ASSERT_TRUE(f.decoder._processDataPackage(packet(index)));
  f.decoder.configure_slot(NOTIFY_KIND_ACC, slot_config(NotifyKind::NTF_ACC, 16, 3, 7, 1, 1, 2.0));
  for (const int index : {2, 4}) ASSERT_TRUE(f.decoder._processDataPackage(packet(index)));
  std::vector<std::int32_t> gyro;
  std::vector<std::int32_t> acc_before;  // by the configuration before
  for (const auto& b : f.sink.all()) {
    if (b.config._notifyKind == NotifyKind::NTF_GYRO) gyro.push_back(b.channels[0].at(0)._rawData);
    if (b.config._notifyKind == NotifyKind::NTF_ACC && b.config.K == 1.0) acc_before.push_back(b.channels[0].at(0)._rawData);
  }
  EXPECT_EQ(gyro, (std::vector<std::int32_t>{41, 42, 43, 44}));
  EXPECT_EQ(acc_before, (std::vector<std::int32_t>{11, 13}));
}

// An acceleration section that is always refused leaves the aggregate without whole rows: the channels the
// other sections fill stay bounded instead of growing with every packet.
TEST(DecodeStateImuPacket, AggregateChannelsStayBoundedWhileASectionIsRefused) {
  JournalCapture quiet;
  ImuFixture f(false, true);
  f.decoder.configure_slot(NOTIFY_KIND_ACC, slot_config(NotifyKind::NTF_ACC, 16, 3, 7, 1, 1, 0.0));
  for (int i = 1; i <= 1000; ++i) f.decoder._processDataPackage(imu_packet(i, {ZERO_ROW}, false));
  const auto* aggregate = f.decoder._get_imu_aggregate();
  ASSERT_NE(aggregate, nullptr);
  EXPECT_EQ(aggregate->_channelSamples[0].size(), 0u);
  EXPECT_EQ(aggregate->_channelSamples[3].size(), std::size_t(MAX_ALLOWED_PACKAGE_INDEX_DELTA + 1));
  EXPECT_EQ(aggregate->_channelSamples[3].back()._sampleIndex, 999) << "the newest samples are kept";
  EXPECT_TRUE(f.sink.emissions.empty());
}

struct OrientationCase {
  std::string name;
  double x, y, z;
  double w, roll, pitch, yaw;
};

TEST(DecodeStateImuPacket, DerivedOrientation) {
  const std::vector<OrientationCase> cases = {
      {"zero vector: w = 1", 0, 0, 0, 1, 0, 0, 0},
      {"pitch clamped to +90", 0.8, 0.8, -0.8, 0, std::nan(""), 90, std::nan("")},
      {"pitch clamped to -90", 0.8, -0.8, 0.8, 0, std::nan(""), -90, std::nan("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImuFixture f(true, false);
    ASSERT_TRUE(f.decoder._processDataPackage(imu_packet(1, {{{0, 0, 0}, {0, 0, 0}, {c.x, c.y, c.z}}}, true)));
    const auto batches = f.sink.all();
    ASSERT_EQ(batches.size(), 4u);
    const auto& quat = batches[2];
    const auto& euler = batches[3];
    EXPECT_DOUBLE_EQ(quat.channels[0][0]._data, c.w);
    EXPECT_NEAR(quat.channels[1][0]._data, c.x, 1e-9);
    EXPECT_DOUBLE_EQ(euler.channels[1][0]._data, c.pitch);
    if (!std::isnan(c.roll)) {
      EXPECT_DOUBLE_EQ(euler.channels[0][0]._data, c.roll);
    }
    if (!std::isnan(c.yaw)) {
      EXPECT_DOUBLE_EQ(euler.channels[2][0]._data, c.yaw);
    }
    EXPECT_EQ(euler.channels[2][0]._channelIndex, 2);
  }
}

TEST(DecodeStateImuAggregate, ChannelLayout) {
  for (const bool quaternion : {false, true}) {
    SCOPED_TRACE(quaternion ? "with quaternion" : "without quaternion");
    ImuFixture f(quaternion, true);
    ASSERT_TRUE(f.decoder._processDataPackage(imu_packet(1, {{{1, 2, 3}, {4, 5, 6}, {0, 0, 0}}}, quaternion)));
    const auto batches = f.sink.all();
    ASSERT_EQ(batches.size(), 1u);  // the aggregate only
    const auto& agg = batches[0];
    EXPECT_EQ(agg.config._notifyKind, NotifyKind::NTF_IMU);
    ASSERT_EQ(agg.channels.size(), quaternion ? 13u : 6u);
    for (std::size_t c = 0; c < agg.channels.size(); ++c) {
      ASSERT_EQ(agg.channels[c].size(), 1u) << c;
      EXPECT_EQ(agg.channels[c][0]._channelIndex, static_cast<int>(c));
    }
    for (int c = 0; c < 6; ++c) EXPECT_EQ(agg.channels[static_cast<std::size_t>(c)][0]._rawData, c + 1);
    if (quaternion) {
      EXPECT_DOUBLE_EQ(agg.channels[9][0]._data, 1.0);  // w
    }
    for (auto kind : {NOTIFY_KIND_ACC, NOTIFY_KIND_GYRO, NOTIFY_KIND_QUATERNION, NOTIFY_KIND_EULER})
      EXPECT_FALSE(f.decoder.slot(kind)._channelSamples.open());
  }
}

// After a lost IMU package every aggregate channel holds the same rows with the same lost flags.
TEST(DecodeStateImuAggregate, ChannelsStayAlignedAfterALostPackage) {
  ImuFixture f(true, true, 1, 100);  // batches of 100: nothing leaves, everything stays in the aggregate
  ASSERT_TRUE(f.decoder._processDataPackage(imu_packet(1, {ZERO_ROW}, true)));
  // 2..5 lost: 6 goes out once three after it show that none of them comes.
  for (const int index : {6, 7, 8, 9}) ASSERT_TRUE(f.decoder._processDataPackage(imu_packet(index, {ZERO_ROW}, true)));
  FrameSlot* agg = f.decoder._get_imu_aggregate();
  ASSERT_NE(agg, nullptr);
  for (std::size_t c = 0; c < 13; ++c) {
    ASSERT_EQ(agg->_channelSamples.length(c), 9u) << c;
    for (std::size_t r = 0; r < 9; ++r) {
      EXPECT_EQ(agg->_channelSamples[c][r]._isLost, r >= 1 && r <= 4) << c << "/" << r;
      EXPECT_EQ(agg->_channelSamples[c][r]._sampleIndex, static_cast<std::int64_t>(r)) << c << "/" << r;
    }
  }
  EXPECT_EQ(agg->_lostPackageCount, 4);
}

// A stream's first IMU packets, the first arriving behind the second: each section holds it and hands both
// back, and every packet's rows reach each aggregate channel once, in the order sent.
TEST(DecodeStateImuAggregate, FirstPacketsArrivingSwappedGoOutOnceInTheOrderSent) {
  ImuFixture f(true, true, 1, 100, false);
  for (const int index : {1, 0, 2}) {
    const Row row{{10 + index, 20 + index, 30 + index}, {40 + index, 50 + index, 60 + index}, {0, 0, 0}};
    ASSERT_TRUE(f.decoder._processDataPackage(imu_packet(index, {row}, true)));
  }
  FrameSlot* agg = f.decoder._get_imu_aggregate();
  ASSERT_NE(agg, nullptr);
  for (std::size_t c = 0; c < 13; ++c) {
    ASSERT_EQ(agg->_channelSamples.length(c), 3u) << c;
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(agg->_channelSamples[c][r]._sampleIndex, static_cast<std::int64_t>(r));
  }
  for (std::size_t c = 0; c < 6; ++c)
    for (std::size_t r = 0; r < 3; ++r)
      EXPECT_EQ(agg->_channelSamples[c][r]._rawData, static_cast<std::int32_t>(10 * (c + 1) + r)) << c << "/" << r;
}

// How the last IMU packages before a stream's end fared: the packages sent (from 1 on, two rows each) in the
// order they arrived, how many of them were counted lost, how many packages' rows the batches carry, and whether
// the stream's first package is still held.
struct LastPackages {
  const char* name;
  std::vector<int> arrivals;
  std::int64_t lost;
  std::size_t with_rows;      // delivered, or lost and filled
  bool stream_start = false;  // the arrivals are the stream's first packages
};
// How the stream, or its IMU numbering, ends: the stream's end, an initialisation with other arguments while it
// runs (every motion kind configured anew), or the gyroscope alone configured anew; after a configuration the
// stream goes on with three more packages and then ends.
enum class ImuEnd { stream_end, init_anew, gyro_anew };

// Whatever becomes of the last IMU packages and however the stream ends, every row of the combined batches
// carries all its channels, each channel the same sample numbers, and the batch handed out last before the end
// its true lost count.
TEST(DecodeStateImuAggregate, EveryRowCarriesAllItsChannelsHoweverTheLastPackagesFareAndTheStreamEnds) {
  const LastPackages fates[] = {
      {"all delivered", {1, 2, 3, 4, 5}, 0, 5},
      {"the one before the last lost", {1, 2, 3, 4, 6}, 1, 6},
      {"two before the last lost", {1, 2, 3, 4, 7}, 2, 7},
      {"120 before the last lost, too many to fill", {1, 2, 3, 4, 125}, 120, 5},
      {"the last but one late", {1, 2, 3, 4, 6, 5}, 0, 6},
      {"the last two parked for a lost one", {1, 2, 3, 4, 6, 7}, 1, 7},
      {"the stream's only package held", {1}, 0, 1, true},
      {"the stream's first package arriving behind its second", {2, 1, 3}, 0, 3, true},
      // Sent before the package the numbering started from: counted lost, without rows.
      {"the stream's first package arriving behind the next two", {2, 3, 1}, 1, 2, true},
  };
  constexpr int ROWS = 2;  // per package
  for (const int batch_rows : {1, 3}) {  // a batch per row, or batches that span packages
  for (const bool quaternion : {false, true}) {
    for (const auto& fate : fates) {
      for (const ImuEnd end : {ImuEnd::stream_end, ImuEnd::init_anew, ImuEnd::gyro_anew}) {
        SCOPED_TRACE(testing::Message() << fate.name << (quaternion ? ", with quaternion" : "") << ", end "
                                        << static_cast<int>(end) << ", batches of " << batch_rows);
        ImuFixture f(quaternion, true, ROWS, batch_rows, !fate.stream_start);
        const auto packet = [&](int index) {
          return imu_packet(index, std::vector<Row>(ROWS, Row{{index, 2, 3}, {4, index, 6}, {0, 0, 0}}), quaternion);
        };
        for (const int index : fate.arrivals) ASSERT_TRUE(f.decoder._processDataPackage(packet(index)));
        int next = *std::max_element(fate.arrivals.begin(), fate.arrivals.end()) + 1;
        std::size_t packages_after = 0;
        std::size_t emissions_before = 0;
        if (end != ImuEnd::stream_end) {
          const auto anew = [batch_rows](NotifyKind kind, int resolution, int channels, std::uint32_t mask, double k) {
            return slot_config(kind, resolution, channels, mask, ROWS, batch_rows, k);
          };
          if (end == ImuEnd::init_anew) {
            f.decoder.configure_slot(NOTIFY_KIND_ACC, anew(NotifyKind::NTF_ACC, 16, 3, 7, 2.0));
            f.decoder.configure_slot(NOTIFY_KIND_GYRO, anew(NotifyKind::NTF_GYRO, 16, 3, 7, 2.0));
            f.decoder.configure_slot(NOTIFY_KIND_QUATERNION, anew(NotifyKind::NTF_QUATERNION, 31, 4, 14, QUAT_SCALE / 2));
            f.decoder.configure_slot(NOTIFY_KIND_EULER, anew(NotifyKind::NTF_EULER_DATA, 8, 3, 7, 2.0));
          } else {
            f.decoder.configure_slot(NOTIFY_KIND_GYRO, anew(NotifyKind::NTF_GYRO, 16, 3, 7, 2.0));
          }
          emissions_before = f.sink.emissions.size();
          for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.decoder._processDataPackage(packet(next++)));
          packages_after = 3;
        }
        f.decoder.end_of_stream();
        if (end == ImuEnd::stream_end) emissions_before = f.sink.emissions.size();

        const std::size_t channels = quaternion ? 13 : 6;
        std::vector<std::size_t> totals(channels, 0);
        std::int64_t lost_before = -1;
        std::size_t broken_rows = 0;  // rows missing a channel, or whose channels disagree on the sample
        for (std::size_t e = 0; e < f.sink.emissions.size(); ++e) {
          for (const auto& batch : f.sink.emissions[e]) {
            ASSERT_EQ(batch.config._notifyKind, NotifyKind::NTF_IMU);
            ASSERT_EQ(batch.channels.size(), channels);
            const auto& first = batch.channels[0];
            for (std::size_t c = 0; c < channels; ++c) {
              const auto& lane = batch.channels[c];
              totals[c] += lane.size();
              for (std::size_t r = 0; r < std::max(lane.size(), first.size()); ++r)
                if (r >= lane.size() || r >= first.size() || lane[r]._sampleIndex != first[r]._sampleIndex) ++broken_rows;
            }
            if (e < emissions_before) lost_before = batch._lostPackageCount;
          }
        }
        EXPECT_EQ(broken_rows, 0u);
        EXPECT_EQ(totals, std::vector<std::size_t>(channels, (fate.with_rows + packages_after) * ROWS));
        EXPECT_EQ(lost_before, fate.lost) << "the last batch before the end";
      }
    }
  }
  }
}

TEST(DecodeStateImuAggregate, RejectedSectionStillLetsTheOtherThrough) {
  ImuFixture f(false, true);
  f.decoder.slot(NOTIFY_KIND_ACC).config.K = 0.0;  // the ACC check refuses every package
  EXPECT_FALSE(f.decoder._processDataPackage(imu_packet(1, {ZERO_ROW}, false)));
}

// A new configuration drops the aggregate; the next IMU packet builds it from the new ACC configuration.
// The aggregate takes its shape from the acceleration's configuration and the quaternion section: it is
// built anew when either changes, handing out what it gathered first, and kept otherwise.
TEST(DecodeStateImuAggregate, RebuiltWhenItsShapeChanges) {
  ImuFixture f(false, true, 1, 2);
  f.state._is_data_transfering = true;
  ASSERT_EQ(f.decoder._get_imu_aggregate()->config._channelCount, 6);
  f.decoder.slot(NOTIFY_KIND_ACC).config._sampleRate = 50;
  EXPECT_EQ(f.decoder._get_imu_aggregate()->config._sampleRate, 100) << "kept while its shape stays";

  f.state.isContainQAT6 = true;
  ASSERT_TRUE(f.decoder._processDataPackage(imu_packet(1, {ZERO_ROW}, true)));
  const FrameSlot* agg = f.decoder._get_imu_aggregate();
  EXPECT_EQ(agg->config._channelCount, 13);
  EXPECT_EQ(agg->config._sampleRate, 50);
  ASSERT_EQ(agg->_channelSamples.length(0), 1u);  // half a batch

  FrameConfig faster = slot_config(NotifyKind::NTF_ACC, 16, 3, 7, 1, 2, 1.0);
  faster._sampleRate = 200;
  f.decoder.configure_slot(NOTIFY_KIND_ACC, faster);
  const auto handed_out = f.sink.all();
  ASSERT_EQ(handed_out.size(), 1u);
  EXPECT_EQ(handed_out[0].config._notifyKind, NotifyKind::NTF_IMU);
  EXPECT_EQ(handed_out[0].channels.at(0).size(), 1u);
  EXPECT_EQ(f.decoder._get_imu_aggregate()->config._sampleRate, 200);
}

TEST(DecodeStateImuAggregate, NeedsAConfiguredAccFrame) {
  ImuFixture f(false, true);
  f.decoder.slot(NOTIFY_KIND_ACC).config._channelCount = 0;
  EXPECT_EQ(f.decoder._get_imu_aggregate(), nullptr);
  f.decoder.slot(NOTIFY_KIND_ACC).config._channelCount = 3;
  EXPECT_NE(f.decoder._get_imu_aggregate(), nullptr);
  f.state.isNewEMG = false;
  EXPECT_EQ(f.decoder._get_imu_aggregate(), nullptr);
}

}  // namespace
}  // namespace sensor::test
