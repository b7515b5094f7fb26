#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "tests/decode_state/decoder_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

struct RouteCase {
  std::string name;
  Bytes packet;
  std::uint32_t features;
  bool ppg_on;
  bool consumed;
  SignalFrameType slot;  // slot that must have taken the package when consumed
};

// Every routed slot holds a 1-channel 8-bit configuration with 1-byte index.
void configure_all(DeviceDecoder& d) {
  for (int t = 0; t < NOTIFY_KIND_COUNT; ++t) {
    d.configure_slot(static_cast<SignalFrameType>(t), slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1));
    under_way(d.slot(static_cast<SignalFrameType>(t)));
  }
}

TEST(DecodeStateDispatch, RoutesByKindAndGates) {
  const std::vector<RouteCase> cases = {
      {"EEG offset 3", {16, 1, 0, 5}, 0, true, true, NOTIFY_KIND_EEG},
      {"bit 7 ignored: 0x90 is EEG", {0x90, 1, 0, 5}, 0, true, true, NOTIFY_KIND_EEG},
      {"ECG", {17, 1, 0, 5}, 0, true, true, NOTIFY_KIND_ECG},
      {"breathing", {21, 1, 0, 5}, 0, true, true, NOTIFY_KIND_BRTH},
      {"magnetic angle offset 4", {13, 1, 0, 0, 5}, 0, true, true, NOTIFY_KIND_MAG_ANGLE},
      {"EMG offset L+1", {8, 1, 5}, 0, true, true, NOTIFY_KIND_EMG},
      {"quaternion to the KAVRIN_QUAT slot", {5, 1, 5}, ALL_FEATURES, true, true, NOTIFY_KIND_KAVRIN_QUAT},
      {"quaternion without the feature", {5, 1, 5}, 0, true, false, NOTIFY_KIND_KAVRIN_QUAT},
      {"acceleration", {1, 1, 5}, ALL_FEATURES, true, true, NOTIFY_KIND_ACC},
      {"gyroscope", {2, 1, 5}, ALL_FEATURES, true, true, NOTIFY_KIND_GYRO},
      {"Euler", {4, 1, 5}, ALL_FEATURES, true, true, NOTIFY_KIND_EULER},
      {"SpO2 gated by the PPG feature", {23, 1, 0, 5}, ALL_FEATURES, true, true, NOTIFY_KIND_SPO2},
      {"PPG switched off", {24, 1, 0, 5}, ALL_FEATURES, false, false, NOTIFY_KIND_PPG},
      {"PPG without the feature", {24, 1, 0, 5}, 0, true, false, NOTIFY_KIND_PPG},
      {"IMU without the feature", {19, 1, 0}, 0, true, false, NOTIFY_KIND_ACC},
      {"ADS has no route", {20, 1, 0, 5}, ALL_FEATURES, true, false, NOTIFY_KIND_EEG},
      {"unknown kind", {3, 1, 0, 5}, ALL_FEATURES, true, false, NOTIFY_KIND_EEG},
      {"one EEG byte fails the length check", {16}, 0, true, false, NOTIFY_KIND_EEG},
      {"empty packet", {}, ALL_FEATURES, true, false, NOTIFY_KIND_EEG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderFixture f;
    configure_all(f.decoder);
    f.state.featureMap = c.features;
    f.state.ppg_switch_on = c.ppg_on;
    EXPECT_EQ(f.decoder._processDataPackage(c.packet), c.consumed);
    EXPECT_EQ(f.decoder.slot(c.slot)._lastPackageCounter, c.consumed ? 1 : 0);
  }
}

TEST(DecodeStateDispatch, RepeatedPackageIsConsumedWithoutEmission) {
  DecoderFixture f;
  configure_all(f.decoder);
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 1, 0, 5}));
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 1, 0, 5}));
  EXPECT_EQ(f.sink.emissions.size(), 1u);
}

// ---- impedance and gesture ---------------------------------------------------------------------------

Bytes impedance_packet(int kind, std::vector<float> impedance, std::vector<double> saturation) {
  Bytes p{static_cast<std::uint8_t>(kind), 1, 0};
  for (float v : impedance) put_f32(p, v);
  for (double v : saturation) {
    if (kind == 18) {
      put_f32(p, static_cast<float>(v));
    } else {
      put_i16(p, static_cast<int>(v));
    }
  }
  return p;
}

void configure_impedance(DecoderFixture& f, int channels) {
  f.state.impedance_channel_count = channels;
  f.decoder.configure_slot(NOTIFY_KIND_IMPEDANCE, slot_config(NotifyKind::NTF_IMPEDANCE, 8, channels, 0xFF, 1, 1));
  under_way(f.decoder.slot(NOTIFY_KIND_IMPEDANCE));
}

TEST(DecodeStateImpedancePacket, LengthPerKind) {
  for (const int kind : {18, 22}) {
    SCOPED_TRACE(kind);
    DecoderFixture f;
    configure_impedance(f, 2);
    Bytes p = impedance_packet(kind, {1.f, 2.f}, {10, 20});
    ASSERT_EQ(p.size(), kind == 18 ? 19u : 15u);
    p.pop_back();
    EXPECT_FALSE(f.decoder._processDataPackage(p));
    EXPECT_EQ(f.errors, std::vector<std::string>{"Incomplete Impedance packet received"});
  }
}

TEST(DecodeStateImpedancePacket, ExtendedSaturationIsTenths) {
  DecoderFixture f;
  configure_impedance(f, 2);
  ASSERT_TRUE(f.decoder._processDataPackage(impedance_packet(22, {100.f, std::nanf("")}, {1234, 7})));
  EXPECT_DOUBLE_EQ(f.decoder.saturationData()[0], 123.4);
  EXPECT_TRUE(std::isnan(f.decoder.impedanceData()[1]));  // kept as decoded
  const auto batches = f.sink.all();
  ASSERT_EQ(batches.size(), 1u);
  const Sample& s0 = batches[0].channels[0][0];
  EXPECT_EQ(s0._rawData, 123);
  EXPECT_DOUBLE_EQ(s0._data, 100.0);
  EXPECT_DOUBLE_EQ(s0._saturation, 123.4);
  const Sample& s1 = batches[0].channels[1][0];
  EXPECT_EQ(s1._data, 0.0);  // NaN replaced in the sample only
  EXPECT_EQ(s1._impedance, 0.0);
  EXPECT_EQ(s1._channelIndex, 1);
}

TEST(DecodeStateImpedancePacket, LargeSaturationSaturatesTheRawValue) {
  DecoderFixture f;
  configure_impedance(f, 1);
  ASSERT_TRUE(f.decoder._processDataPackage(impedance_packet(18, {1.f}, {1e30})));
  EXPECT_EQ(f.sink.all().at(0).channels[0][0]._rawData, std::numeric_limits<std::int32_t>::max());
}

TEST(DecodeStateImpedancePacket, RepeatKeepsTheValues) {
  DecoderFixture f;
  configure_impedance(f, 1);
  ASSERT_TRUE(f.decoder._processDataPackage(impedance_packet(18, {5.f}, {50})));
  ASSERT_TRUE(f.decoder._processDataPackage(impedance_packet(18, {9.f}, {90})));
  EXPECT_DOUBLE_EQ(f.decoder.impedanceData()[0], 5.0);
  EXPECT_EQ(f.sink.emissions.size(), 1u);
}

// Each impedance value reaches the EEG rows decoded after it arrived, though the kind's first package waits for
// the next before its batch goes out; one sent before the package held brings no older value back.
TEST(DecodeStateImpedancePacket, EachValueReachesTheEegRowsDecodedAfterItsArrival) {
  DecoderFixture f;
  f.state.impedance_channel_count = 1;
  f.decoder.configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1));
  under_way(f.decoder.slot(NOTIFY_KIND_EEG), 0);
  f.decoder.configure_slot(NOTIFY_KIND_IMPEDANCE, slot_config(NotifyKind::NTF_IMPEDANCE, 8, 1, 1, 1, 1));
  const auto impedance = [](std::uint8_t index, float value) {
    Bytes p = impedance_packet(18, {value}, {value / 10});
    p[1] = index;
    return p;
  };
  for (const Bytes& p : {impedance(5, 50.f), Bytes{16, 0, 0, 1}, impedance(4, 40.f), Bytes{16, 1, 0, 1},
                         impedance(6, 60.f), Bytes{16, 2, 0, 1}})
    ASSERT_TRUE(f.decoder._processDataPackage(p));
  std::vector<double> eeg_rows;
  std::vector<double> impedance_batches;
  for (const auto& batch : f.sink.all()) {
    const Sample& s = batch.channels[0].at(0);
    (batch.config._notifyKind == NotifyKind::NTF_EEG ? eeg_rows : impedance_batches).push_back(s._impedance);
  }
  EXPECT_EQ(eeg_rows, (std::vector<double>{50, 50, 60}));
  EXPECT_EQ(impedance_batches, (std::vector<double>{40, 50, 60}));
}

TEST(DecodeStateImpedancePacket, NoChannelsEmptiesTheListsAndEmitsNothing) {
  DecoderFixture f;
  configure_impedance(f, 1);
  ASSERT_TRUE(f.decoder._processDataPackage(impedance_packet(18, {5.f}, {50})));
  f.state.impedance_channel_count = 0;
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{18, 2, 0}));
  EXPECT_TRUE(f.decoder.impedanceData().empty());
  EXPECT_TRUE(f.decoder.saturationData().empty());
  EXPECT_EQ(f.sink.emissions.size(), 1u);
}

TEST(DecodeStateImpedancePacket, UnknownDeviceInformationFailsThePacket) {
  DecoderFixture f;
  f.decoder.configure_slot(NOTIFY_KIND_IMPEDANCE, slot_config(NotifyKind::NTF_IMPEDANCE, 8, 1, 1, 1, 1));
  EXPECT_THROW(f.decoder._processDataPackage(impedance_packet(18, {1.f}, {1})), std::runtime_error);
  EXPECT_TRUE(f.decoder.impedanceData().empty());
}

struct GestureCase {
  std::string name;
  Bytes packet;
  double rate;
  bool consumed;
  int emitted;
  double data;
  std::int64_t raw;
  double impedance;
  double saturation;
};

TEST(DecodeStateGesturePacket, Cases) {
  const std::vector<GestureCase> cases = {
      {"codes agree, impedance capped", {7, 1, 3, 3, 120, 50, 0}, 10, true, 1, 3, 3, 100, 50},
      {"codes disagree: no gesture", {7, 1, 5, 4, 0, 0, 0}, 10, true, 1, 0, 4, 0, 0},
      {"gesture 0 stays 0", {7, 1, 0, 4, 0, 0, 0}, 10, true, 1, 0, 4, 0, 0},
      {"rate 0: consumed, nothing emitted", {7, 1, 3, 3, 0, 0, 0}, 0, true, 0, 0, 0, 0, 0},
      {"six bytes are incomplete", {7, 1, 3, 3, 0, 0}, 10, false, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderFixture f;
    auto cfg = slot_config(NotifyKind::NTF_GEST, 8, 1, 1, 1, 1, 1.0, 1);
    cfg._sampleRate = c.rate;
    f.decoder.configure_slot(NOTIFY_KIND_GEST, cfg);
    under_way(f.decoder.slot(NOTIFY_KIND_GEST));
    EXPECT_EQ(f.decoder._processDataPackage(c.packet), c.consumed);
    EXPECT_EQ(f.errors.size(), c.packet.size() <= 6 ? 1u : 0u);
    const auto batches = f.sink.all();
    ASSERT_EQ(batches.size(), static_cast<std::size_t>(c.emitted));
    if (c.emitted == 0) {
      EXPECT_EQ(f.decoder.slot(NOTIFY_KIND_GEST)._lastPackageCounter, 0);  // no bookkeeping
      continue;
    }
    const Sample& s = batches[0].channels[0][0];
    EXPECT_EQ(s._data, c.data);
    EXPECT_EQ(s._rawData, c.raw);
    EXPECT_EQ(s._impedance, c.impedance);
    EXPECT_EQ(s._saturation, c.saturation);
    EXPECT_EQ(s._channelIndex, 0);
  }
}

// A gesture opens one list; a later package's lost rows still cover every configured channel.
TEST(DecodeStateGesturePacket, LostRowsAfterAGestureFitEveryConfiguredChannel) {
  DecoderFixture f;
  f.state.isNewEMG = true;  // the family that fills lost rows
  f.decoder.configure_slot(NOTIFY_KIND_GEST, slot_config(NotifyKind::NTF_GEST, 8, 3, 0b111, 1, 4, 1.0, 1));
  EXPECT_TRUE(f.decoder._processDataPackage(Bytes{7, 1, 3, 3, 0, 0, 0}));
  EXPECT_TRUE(f.decoder._processDataPackage(Bytes{7, 4, 2, 2, 0, 0, 0}));  // 2 and 3 lost
  EXPECT_TRUE(f.errors.empty());
  const auto& lanes = f.decoder.slot(NOTIFY_KIND_GEST)._channelSamples;
  ASSERT_EQ(lanes.count(), 1u);  // the gesture's own row replaces the filled ones
  ASSERT_EQ(lanes.length(0), 1u);
  EXPECT_EQ(lanes[0][0]._data, 2.0);
  EXPECT_FALSE(lanes[0][0]._isLost);
}

// A capture's configuration may give gestures or impedance no package index: each package then comes in order,
// and is read whole, its values in a batch of their own.
TEST(DecodeStateIndexlessPackages, EachPackageOfAKindReadWholeIsDecoded) {
  const struct {
    const char* name;
    SignalFrameType slot;
    NotifyKind kind;
    Bytes (*packet)(int value);
  } kinds[] = {
      {"gestures", NOTIFY_KIND_GEST, NotifyKind::NTF_GEST,
       [](int value) {
         const auto v = static_cast<std::uint8_t>(value);
         return Bytes{7, v, v, 0, 0, 0, 0};  // no index: the two codes, impedance and saturation follow the kind
       }},
      {"impedance", NOTIFY_KIND_IMPEDANCE, NotifyKind::NTF_IMPEDANCE,
       [](int value) { return impedance_packet(18, {static_cast<float>(value)}, {0}); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    DecoderFixture f;
    f.state.impedance_channel_count = 1;
    f.decoder.configure_slot(k.slot, slot_config(k.kind, 8, 1, 1, 1, 1, 1.0, 0));
    for (const int value : {5, 6, 7}) ASSERT_TRUE(f.decoder._processDataPackage(k.packet(value)));
    std::vector<double> values;
    for (const auto& batch : f.sink.all()) values.push_back(batch.channels.at(0).at(0)._data);
    EXPECT_EQ(values, (std::vector<double>{5, 6, 7}));
    EXPECT_TRUE(f.errors.empty());
  }
}

// A kind of each decoding path, its package of index i carrying the value i: rows, and the impedance and
// gestures whose decoders read their packages themselves.
struct IndexedKind {
  const char* name;
  SignalFrameType slot;
  FrameConfig config;
  Bytes (*packet)(int index);
};
const IndexedKind EEG_ROWS{"EEG rows", NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1),
                           [](int i) {
                             const auto b = static_cast<std::uint8_t>(i);
                             return Bytes{16, b, 0, b};
                           }};
// An impedance package of one channel whose value is its index.
Bytes impedance_at(int index) {
  Bytes p = impedance_packet(18, {static_cast<float>(index)}, {0});
  p[1] = static_cast<std::uint8_t>(index);
  p[2] = static_cast<std::uint8_t>(index >> 8);
  return p;
}
const IndexedKind IMPEDANCE{"impedance", NOTIFY_KIND_IMPEDANCE, slot_config(NotifyKind::NTF_IMPEDANCE, 8, 1, 1, 1, 1),
                            impedance_at};
const IndexedKind GESTURE{"gesture", NOTIFY_KIND_GEST, slot_config(NotifyKind::NTF_GEST, 8, 1, 1, 1, 1, 1.0, 1),
                          [](int i) {
                            const auto b = static_cast<std::uint8_t>(i);
                            return Bytes{7, b, b, b, 0, 0, 0};
                          }};

// A kind's first packages go out in the order the sensor sent them, numbered so, whichever came first; the
// packages of impedance and gestures, whose decoders read them themselves, as those of rows.
TEST(DecodeStateDispatch, AStreamsFirstPackagesGoOutInTheOrderSent) {
  for (const auto& c : {EEG_ROWS, IMPEDANCE, GESTURE}) {
    SCOPED_TRACE(c.name);
    DecoderFixture f;
    f.state.impedance_channel_count = 1;
    f.decoder.configure_slot(c.slot, c.config);
    for (const int index : {7, 6, 8}) ASSERT_TRUE(f.decoder._processDataPackage(c.packet(index)));
    std::vector<double> values;
    std::vector<std::int64_t> numbers;
    for (const auto& batch : f.sink.all()) {
      values.push_back(batch.channels[0].at(0)._data);
      numbers.push_back(batch.channels[0].at(0)._sampleIndex);
    }
    EXPECT_EQ(values, (std::vector<double>{6, 7, 8}));
    // Impedance and gestures number a package once it is counted: from 1.
    const std::int64_t first = c.slot == NOTIFY_KIND_EEG ? 0 : 1;
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{first, first + 1, first + 2}));
  }
}

// What one arrival order of a kind's first packages gave: the package of each sample delivered, in delivery
// order, each sample's number (placeholders of lost ones included), and the lost count.
struct FirstPackagesOutcome {
  std::vector<int> sent;
  std::vector<std::int64_t> numbers;
  std::int64_t lost = 0;
  bool operator==(const FirstPackagesOutcome&) const = default;
  friend void PrintTo(const FirstPackagesOutcome& o, std::ostream* out) {
    *out << "sent " << testing::PrintToString(o.sent) << ", numbered " << testing::PrintToString(o.numbers)
         << ", lost " << o.lost;
  }
};

struct FirstPackagesRun {
  bool counts_losses;
  bool anew_within_stream;  // else at the stream's start
  bool other_kind_configured;

  // The packages 0, 1, 2 ... of an EEG numbering, one 8-bit sample each whose value is its package, arriving in
  // `order`; the stream then ends.
  FirstPackagesOutcome operator()(const std::vector<int>& order) const {
    constexpr double NEW_K = 2.0;
    const auto eeg = [](double k) { return slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, k, 1); };
    const auto package = [](int index) {
      return Bytes{16, static_cast<std::uint8_t>(index), 0, static_cast<std::uint8_t>(index)};
    };
    DecoderFixture f;
    f.state.isNewEMG = counts_losses;
    f.decoder.configure_slot(NOTIFY_KIND_EEG, eeg(1.0));
    int first_sent = 0;
    if (anew_within_stream) {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(f.decoder._processDataPackage(package(i)));
      f.decoder.configure_slot(NOTIFY_KIND_EEG, eeg(NEW_K));
      first_sent = 20;
    }
    for (std::size_t a = 0; a < order.size(); ++a) {
      EXPECT_TRUE(f.decoder._processDataPackage(package(first_sent + order[a])));
      // While the first package waits, and once the numbering started.
      if (other_kind_configured && (a == 0 || a == 2))
        f.decoder.configure_slot(NOTIFY_KIND_ECG, slot_config(NotifyKind::NTF_ECG, 8, 1, 1, 1, 1, 3.0 + a, 1));
    }
    f.decoder.end_of_stream();
    FirstPackagesOutcome out;
    for (const auto& batch : f.sink.all()) {
      if (batch.config._notifyKind != NotifyKind::NTF_EEG || batch.config.K != (anew_within_stream ? NEW_K : 1.0))
        continue;
      for (const auto& sample : batch.channels[0]) {
        if (!sample._isLost) out.sent.push_back(static_cast<int>(std::lround(sample._data / batch.config.K)) - first_sent);
        out.numbers.push_back(sample._sampleIndex);
      }
      out.lost = batch._lostPackageCount;
    }
    return out;
  }
};

// Every order in which a kind's first five packages can arrive, then the sixth: at a stream's start and when
// the kind is configured anew within the stream. Every package goes out at most once, in the order sent; where
// the family counts losses, each one not delivered is counted and the last sample is numbered as the sensor
// numbered it. Another kind configured meanwhile changes nothing of it.
TEST(DecodeStateFirstPackages, EveryArrivalOrderOfTheFirstFive) {
  std::vector<int> order{0, 1, 2, 3, 4};
  do {
    std::vector<int> arrivals = order;
    arrivals.push_back(5);
    for (const bool counts_losses : {true, false}) {
      for (const bool anew : {false, true}) {
        SCOPED_TRACE(testing::Message() << (anew ? "configured anew" : "stream start")
                                        << (counts_losses ? "" : ", older EMG") << ", arrival "
                                        << testing::PrintToString(arrivals));
        const FirstPackagesRun alone{counts_losses, anew, false};
        const auto out = alone(arrivals);
        ASSERT_FALSE(out.sent.empty());
        EXPECT_TRUE(std::is_sorted(out.sent.begin(), out.sent.end()) &&
                    std::adjacent_find(out.sent.begin(), out.sent.end()) == out.sent.end())
            << testing::PrintToString(out.sent);
        EXPECT_TRUE(std::adjacent_find(out.numbers.begin(), out.numbers.end(), std::greater_equal<>()) ==
                    out.numbers.end())
            << testing::PrintToString(out.numbers);
        EXPECT_EQ(out.sent.back(), 5);
        if (counts_losses) {
          EXPECT_EQ(out.lost, 6 - static_cast<std::int64_t>(out.sent.size()));
          EXPECT_EQ(out.numbers.back(), 5);
        } else {
          EXPECT_EQ(out.lost, 0);
        }
        const FirstPackagesRun with_another_kind{counts_losses, anew, true};
        EXPECT_EQ(with_another_kind(arrivals), out) << "another kind configured meanwhile";
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// A stream that ends while a kind's first package waits for the next delivers it, numbered from 0.
TEST(DecodeStateFirstPackages, APackageHeldAsTheStreamEndsGoesOut) {
  DecoderFixture f;
  f.decoder.configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1));
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 9, 0, 42}));
  EXPECT_TRUE(f.sink.all().empty());
  f.decoder.end_of_stream();
  const auto batches = f.sink.all();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].channels[0].at(0)._data, 42.0);
  EXPECT_EQ(batches[0].channels[0].at(0)._sampleIndex, 0);
}

// A package sent before the one its kind's numbering started from that arrives only after the kind's last
// samples went out, as the stream ends: the loss is told in a batch of that kind without samples. One that a
// later batch told needs no such batch.
TEST(DecodeStateFirstPackages, ALossCountedAfterTheKindsLastBatchIsToldAtTheStreamsEnd) {
  struct Arrivals {
    std::vector<int> order;
    std::vector<double> values;       // of the samples delivered
    std::vector<std::int64_t> lost;   // of each batch
  } const arrivals[] = {
      {{1, 2, 0}, {1, 2}, {0, 0, 1}},
      {{1, 2, 0, 3}, {1, 2, 3}, {0, 0, 1}},
  };
  for (const auto& c : {EEG_ROWS, IMPEDANCE}) {
    for (const auto& a : arrivals) {
      SCOPED_TRACE(testing::Message() << c.name << ", arrival " << testing::PrintToString(a.order));
      DecoderFixture f;
      f.state.isNewEMG = true;  // the family that counts losses
      f.state.impedance_channel_count = 1;
      f.decoder.configure_slot(c.slot, c.config);
      for (const int index : a.order) ASSERT_TRUE(f.decoder._processDataPackage(c.packet(index)));
      f.decoder.end_of_stream();
      std::vector<double> values;
      std::vector<std::int64_t> lost;
      for (const auto& batch : f.sink.all()) {
        EXPECT_EQ(batch.config._notifyKind, c.config._notifyKind);
        EXPECT_EQ(batch.channels.size(), static_cast<std::size_t>(c.config._channelCount));
        for (const auto& sample : batch.channels.at(0)) values.push_back(sample._data);
        lost.push_back(batch._lostPackageCount);
      }
      EXPECT_EQ(values, a.values);
      EXPECT_EQ(lost, a.lost);
    }
  }
}

// Once the next package has decided, a kind's first package is let go: neither the stream's end nor a new
// configuration decodes it again, however long the numbering ran (here past the window a late package lies in).
TEST(DecodeStateFirstPackages, TheFirstPackageGoesOutOnceHoweverTheNumberingEnds) {
  for (const bool configured_anew : {false, true}) {
    SCOPED_TRACE(configured_anew ? "configured anew" : "stream's end");
    DecoderFixture f;
    f.state.isNewEMG = true;  // the family that counts losses
    f.decoder.configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1));
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, static_cast<std::uint8_t>(i), 0, static_cast<std::uint8_t>(i)}));
    if (configured_anew) {
      f.decoder.configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 2.0, 1));
    } else {
      f.decoder.end_of_stream();
    }
    std::vector<double> values;
    for (const auto& batch : f.sink.all()) {
      for (const auto& sample : batch.channels.at(0)) values.push_back(sample._data);
      EXPECT_EQ(batch._lostPackageCount, 0);
    }
    std::vector<double> sent(200);
    std::iota(sent.begin(), sent.end(), 0.0);
    EXPECT_EQ(values, sent);
  }
}

// A stream cleared while a kind's first package waits (a stop whose drain ran out, a lost link) lets the package
// go: the next stream starts without it.
TEST(DecodeStateFirstPackages, AClearedStreamsWaitingFirstPackageIsNotTheNextStreams) {
  DecoderFixture f;
  f.decoder.configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1));
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 9, 0, 42}));
  f.decoder.clear();
  for (const std::uint8_t index : {0, 1, 2}) ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, index, 0, index}));
  f.decoder.end_of_stream();
  std::vector<double> values;
  for (const auto& batch : f.sink.all()) values.push_back(batch.channels.at(0).at(0)._data);
  EXPECT_EQ(values, (std::vector<double>{0, 1, 2}));
}

// A kind configured anew while the stream runs first decodes, by the configuration before, the package it held.
TEST(DecodeStateDispatch, APackageHeldBeforeANewConfigurationIsDecodedByTheOneBefore) {
  DecoderFixture f;
  f.decoder.configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1));
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 1, 0, 5}));
  EXPECT_TRUE(f.sink.all().empty());  // the first package waits for the next
  f.decoder.configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 2.0, 1));
  const auto batches = f.sink.all();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].config.K, 1.0);
  EXPECT_DOUBLE_EQ(batches[0].channels[0].at(0)._data, 5.0);
}

// A kind read whole (impedance, and gestures of both families) whose packages jump beyond the window that
// counts as loss: a run of three past the jump confirms it once a package three past the first after it has
// come (one sent before it may still come until then), the gap counted once where the family counts
// losses, and every package that came goes out once and in order, numbered as sent; fewer wait for the
// stream's end, while the other kinds go on. The EEG rows decoded after an impedance package carry its value.
TEST(DecodeStateDispatch, PackagesAfterAJumpBeyondTheWindowGoOutInOrderForTheKindsReadWhole) {
  struct WholeKind {
    const char* name;
    SignalFrameType slot;
    int index_length;
    bool counts_losses;
    Bytes (*packet)(int index);  // its sample's value: the index, or its low byte for a gesture
  };
  const WholeKind kinds[] = {
      {"impedance", NOTIFY_KIND_IMPEDANCE, 2, false,
       impedance_at},
      {"impedance, new EMG", NOTIFY_KIND_IMPEDANCE, 2, true,
       impedance_at},
      {"gesture, new EMG", NOTIFY_KIND_GEST, 2, true,
       [](int i) {
         const auto code = static_cast<std::uint8_t>(i);
         return Bytes{7, code, static_cast<std::uint8_t>(i >> 8), code, code, 0, 0, 0};
       }},
      {"gesture, older EMG", NOTIFY_KIND_GEST, 1, false,
       [](int i) {
         const auto code = static_cast<std::uint8_t>(i);
         return Bytes{7, code, code, code, 0, 0, 0};
       }},
  };
  // Where the kind's numbering starts, and how many packages never come after the first 20.
  struct Jump {
    const char* name;
    int first_index;  // by index length 1, 2
    int first_index_2;
    int missing;
  } const jumps[] = {{"101 ahead", 1, 1, 100}, {"122 ahead", 1, 1, 121}, {"122 ahead round the index", 200, 65500, 121}};
  constexpr int BEFORE = 20;
  for (const auto& kind : kinds) {
    for (const auto& jump : jumps) {
      for (const int after : {1, 2, 3, 4, 10, 100}) {
        for (const bool others_go_on : {false, true}) {
          SCOPED_TRACE(testing::Message() << kind.name << ", " << jump.name << ", " << after << " after it"
                                          << (others_go_on ? ", the EEG goes on" : ", the stream ends"));
          const int wrap = kind.index_length == 1 ? 256 : 65536;
          const int first = kind.index_length == 1 ? jump.first_index : jump.first_index_2;
          DecoderFixture f;
          f.state.isNewEMG = kind.counts_losses;
          f.state.impedance_channel_count = 1;
          const auto whole = slot_config(kind.slot == NOTIFY_KIND_GEST ? NotifyKind::NTF_GEST : NotifyKind::NTF_IMPEDANCE,
                                         8, 1, 1, 1, 1, 1.0, kind.index_length);
          f.decoder.configure_slot(kind.slot, whole);
          under_way(f.decoder.slot(kind.slot), first);
          f.decoder.configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1));
          under_way(f.decoder.slot(NOTIFY_KIND_EEG));

          std::vector<int> sent;  // in the order sent
          for (int k = 0; k < BEFORE; ++k) sent.push_back((first + k) % wrap);
          for (int k = 0; k < after; ++k) sent.push_back((first + BEFORE + jump.missing + k) % wrap);
          for (const int index : sent) ASSERT_TRUE(f.decoder._processDataPackage(kind.packet(index)));
          const auto value_of = [&](int index) { return kind.slot == NOTIFY_KIND_GEST ? index % 256 : index; };
          const auto delivered = [&] {
            std::vector<int> values;
            for (const auto& batch : f.sink.all())
              if (batch.config._notifyKind == whole._notifyKind)
                for (const auto& sample : batch.channels.at(0)) values.push_back(static_cast<int>(sample._data));
            return values;
          };
          std::vector<int> all_sent;
          for (const int index : sent) all_sent.push_back(value_of(index));
          const bool confirmed = after >= 4;
          if (others_go_on) {
            for (int i = 1; i <= 20; ++i)
              ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, static_cast<std::uint8_t>(i), 0, 1}));
            const std::vector<int> before_jump(all_sent.begin(), all_sent.begin() + BEFORE);
            EXPECT_EQ(delivered(), confirmed ? all_sent : before_jump) << "while the EEG goes on";
            if (kind.slot == NOTIFY_KIND_IMPEDANCE) {
              const auto rows = f.sink.all();
              const auto last_eeg = std::find_if(rows.rbegin(), rows.rend(), [](const CopiedBatch& b) {
                return b.config._notifyKind == NotifyKind::NTF_EEG;
              });
              ASSERT_NE(last_eeg, rows.rend());
              EXPECT_EQ(last_eeg->channels.at(0).back()._impedance, confirmed ? sent.back() : sent[BEFORE - 1]);
            }
          }
          f.decoder.end_of_stream();
          EXPECT_EQ(delivered(), all_sent);
          std::vector<std::int64_t> numbers, expected_numbers;
          std::int64_t lost = -1;
          for (const auto& batch : f.sink.all()) {
            if (batch.config._notifyKind != whole._notifyKind) continue;
            for (const auto& sample : batch.channels.at(0)) numbers.push_back(sample._sampleIndex);
            lost = batch._lostPackageCount;
          }
          // Numbered from 1 as each package is counted; past the gap where it is counted.
          for (int k = 1; k <= BEFORE + after; ++k)
            expected_numbers.push_back(k + (k > BEFORE && kind.counts_losses ? jump.missing : 0));
          EXPECT_EQ(numbers, expected_numbers);
          EXPECT_EQ(lost, kind.counts_losses ? jump.missing : 0);
        }
      }
    }
  }
}

// ---- emission ----------------------------------------------------------------------------------------

struct ShapeCase {
  std::size_t ch0, ch1;
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t left0, left1;
};

TEST(DecodeStateEmission, CutsWholeBatches) {
  const std::vector<ShapeCase> cases = {
      {3, 3, {}, 3, 3},
      {4, 4, {{4, 4}}, 0, 0},
      {10, 10, {{4, 4}, {4, 4}}, 2, 2},
      {10, 12, {{4, 4}, {4, 4}}, 2, 4},
      {10, 6, {{4, 4}, {4, 2}}, 2, 0},
      {0, 5, {}, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ch0) + "/" + std::to_string(c.ch1));
    DecoderFixture f;
    auto& s = f.decoder.slot(NOTIFY_KIND_EEG);
    s.configure(slot_config(NotifyKind::NTF_EEG, 8, 2, 3, 4, 4));
    s._lostPackageCount = 3;
    s._channelSamples.ensure(2);
    s._channelSamples[0].resize(c.ch0);
    s._channelSamples[1].resize(c.ch1);
    f.decoder.sendSignalFrame(s);
    const auto batches = f.sink.all();
    ASSERT_EQ(batches.size(), c.batches.size());
    for (std::size_t b = 0; b < batches.size(); ++b) {
      EXPECT_EQ(batches[b].channels[0].size(), c.batches[b].first);
      EXPECT_EQ(batches[b].channels[1].size(), c.batches[b].second);
      EXPECT_EQ(batches[b]._lostPackageCount, 3);
    }
    EXPECT_EQ(f.sink.emissions.size(), c.batches.empty() ? 0u : 1u);  // one parsed batch per call
    EXPECT_EQ(s._channelSamples.length(0), c.left0);
    EXPECT_EQ(s._channelSamples.length(1), c.left1);
  }
}

// A device mask without channel 0 is counted by its lowest present channel, so it emits.
TEST(DecodeStateEmission, CountsTheLowestPresentChannel) {
  DecoderFixture f;
  f.decoder.configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 3, 0b110, 1, 1));
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 1, 0, 7, 8}));
  ASSERT_TRUE(f.decoder._processDataPackage(Bytes{16, 2, 0, 7, 8}));
  const auto batches = f.sink.all();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].channels[1][0]._rawData, 7);
  EXPECT_EQ(batches[1].channels[2][0]._rawData, 8);
  EXPECT_EQ(f.decoder.slot(NOTIFY_KIND_EEG)._channelSamples.length(1), 0u);
}

TEST(DecodeStateEmission, NothingWhileNotStreaming) {
  DecoderFixture f;
  auto& s = f.decoder.slot(NOTIFY_KIND_EEG);
  s.configure(slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1));
  s._channelSamples.ensure(1);
  s._channelSamples[0].resize(5);
  f.state._is_data_transfering = false;
  f.decoder.sendSignalFrame(s);
  EXPECT_TRUE(f.sink.emissions.empty());
  EXPECT_EQ(s._channelSamples.length(0), 5u);
}

// ---- frames through the decoder ----------------------------------------------------------------------

TEST(DecodeStateDecoderFrames, ConcatenatedFramesReachTheDispatcher) {
  DecoderFixture f;
  configure_all(f.decoder);
  f.state.concat_frames = true;
  const Bytes a = concat_frame({16, 1, 0, 5});
  const Bytes b = concat_frame({16, 2, 0, 6});
  f.decoder.on_notification(join({a, Bytes(b.begin(), b.begin() + 3)}));
  EXPECT_EQ(f.sink.emissions.size(), 1u);
  EXPECT_EQ(f.decoder.buffered_bytes(), 3u);
  f.decoder.on_notification(Bytes(b.begin() + 3, b.end()));
  EXPECT_EQ(f.sink.emissions.size(), 2u);
  EXPECT_EQ(f.decoder.buffered_bytes(), 0u);
}

// A gesture package kept after a jump beyond the window is consumed: the scanner does not meet its frame again
// at the next notification, and the run that confirms the jump delivers every package once.
TEST(DecodeStateDecoderFrames, AFrameKeptAfterAJumpIsNotScannedAgain) {
  DecoderFixture f;
  f.state.isNewEMG = true;
  f.state.concat_frames = true;
  f.decoder.configure_slot(NOTIFY_KIND_GEST, slot_config(NotifyKind::NTF_GEST, 8, 1, 1, 1, 1, 1.0, 2));
  under_way(f.decoder.slot(NOTIFY_KIND_GEST));
  const auto gesture = [](std::uint8_t index) { return concat_frame({7, index, 0, index, index, 0, 0, 0}); };
  for (const std::uint8_t index : {1, 2, 3}) f.decoder.on_notification(gesture(index));
  f.decoder.on_notification(gesture(130));
  EXPECT_EQ(f.decoder.buffered_bytes(), 0u);
  f.decoder.on_notification(gesture(131));
  EXPECT_EQ(f.decoder.slot(NOTIFY_KIND_GEST).pending.size(), 2u);
  for (const std::uint8_t index : {132, 133}) f.decoder.on_notification(gesture(index));
  std::vector<double> codes;
  for (const auto& batch : f.sink.all()) codes.push_back(batch.channels.at(0).at(0)._data);
  EXPECT_EQ(codes, (std::vector<double>{1, 2, 3, 130, 131, 132, 133}));
  EXPECT_EQ(f.sink.all().back()._lostPackageCount, 126);
}

// A data frame that comes while no stream is on (a stream a refused start left running) is dropped whole,
// unread. Passed over byte by byte instead, its payload was scanned for frames: here the 0xAA, 0xFF inside
// it reads as the start of a response longer than what has arrived, which held every answer behind it.
TEST(DecodeStateDecoderFrames, AFrameThatComesWhileTheStreamIsOffIsDroppedWholeAndTheAnswersBehindItGetThrough) {
  for (const bool universal : {false, true}) {
    SCOPED_TRACE(universal ? "universal frames" : "concatenated frames");
    DecoderFixture f(universal);
    configure_all(f.decoder);
    f.state.concat_frames = true;
    f.state._is_data_transfering = false;
    const Bytes payload{16, 1, 0xAA, 0xFF};
    f.decoder.on_notification(universal ? universal_frame(0x55, payload) : concat_frame(payload));
    EXPECT_EQ(f.decoder.buffered_bytes(), 0u);
    if (universal) {
      f.decoder.on_notification(universal_frame(0xAA, {0x00, 0x4F}));
      EXPECT_EQ(f.responses, (std::vector<Bytes>{{0x00, 0x4F}}));
    }
    EXPECT_TRUE(f.sink.emissions.empty());
  }
}

TEST(DecodeStateDecoderFrames, ResponseFramesAreConsumedEvenWhenTheirHandlerFails) {
  JournalCapture capture;
  DecoderState state;
  RecordingSink sink;
  int calls = 0;
  DeviceDecoder decoder("AA:BB", true, state, sink, [&](std::span<const std::uint8_t>) {
    ++calls;
    throw std::runtime_error("Failed to parse response: x");
  });
  state._is_data_transfering = true;
  configure_all(decoder);
  decoder.on_notification(join({universal_frame(0xAA, {0x00, 0x21}), universal_frame(0x55, {16, 1, 0, 5}),
                                universal_frame(0xAA, {0x01, 0x22})}));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sink.emissions.size(), 1u);
  EXPECT_EQ(decoder.buffered_bytes(), 0u);
  EXPECT_EQ(capture.count_containing("Unexpected error in universal concat data processing"), 2u);
}

TEST(DecodeStateDecoderFrames, GarbageOverflowWarnsOnceAndEmpties) {
  for (const bool universal : {false, true}) {
    for (const std::size_t n : {std::size_t{65536}, std::size_t{65537}}) {
      SCOPED_TRACE(std::to_string(n) + (universal ? " universal" : " concatenated"));
      JournalCapture capture;
      DecoderFixture f(universal);
      f.state.concat_frames = true;
      f.decoder.on_notification(Bytes(n, 0x01));
      EXPECT_EQ(capture.count_containing("Concat buffer exceeded 65536 without valid frame, clearing"),
                n > 65536 ? 1u : 0u);
      EXPECT_EQ(f.decoder.buffered_bytes(), n > 65536 ? 0u : n);
    }
  }
}

TEST(DecodeStateDecoderFrames, PlainNotificationIsOnePacket) {
  DecoderFixture f;
  configure_all(f.decoder);
  f.decoder.on_notification(Bytes{16, 1, 0, 5});
  f.decoder.on_notification(Bytes{});
  EXPECT_EQ(f.sink.emissions.size(), 1u);
}

}  // namespace
}  // namespace sensor::test
