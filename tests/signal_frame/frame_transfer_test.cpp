// A batch between processes: FlatBuffers bytes plus the time base, as CBOR.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/signal_frame/frame_transfer.hpp"

using json = nlohmann::ordered_json;
using sensor::FrameCodecError;
using sensor::SignalFrame;

TEST(FrameTransfer, CborRoundTripKeepsTheTimeBase) {
  SignalFrame f;
  f._deviceMac = "AA:BB:CC:DD:EE:FF";
  f._notifyKind = sensor::NotifyKind::NTF_ECG;
  f._channelSamples = {{sensor::Sample{}, sensor::Sample{}}};
  f._channelSamples[0][1]._sampleIndex = 77;
  f._startTimeStamp = 1733990000123;
  f._delay = 37;
  // Has digits below the millisecond, so a time base rounded to milliseconds would not compare
  // equal.
  f._startTimeSec = 1733990000.123456;

  // Goes through real CBOR bytes, so the binary part and the number types have to survive
  // serialisation, not just a copy of the JSON value.
  const std::vector<std::uint8_t> wire = json::to_cbor(sensor::encode_frame_transfer(f));
  const SignalFrame back = sensor::decode_frame_transfer(json::from_cbor(wire));
  EXPECT_EQ(back._deviceMac, f._deviceMac);
  EXPECT_EQ(back._notifyKind, sensor::NotifyKind::NTF_ECG);
  EXPECT_EQ(back._channelSamples.at(0).at(1)._sampleIndex, 77);
  EXPECT_EQ(back._startTimeStamp, 1733990000123);
  EXPECT_EQ(back._delay, 37);
  EXPECT_EQ(back._startTimeSec, 1733990000.123456);
}

TEST(FrameTransfer, MissingOrMistypedPartsAreErrors) {
  // Even a default frame makes a valid message, so each object below is refused for its single
  // defect.
  const json good = sensor::encode_frame_transfer(SignalFrame{});
  EXPECT_NO_THROW(sensor::decode_frame_transfer(good));

  std::vector<json> bad;
  for (const char* key : {"flatbuffers", "startTimeStamp", "delay", "startTimeSec"}) {
    // A fresh copy each time, so exactly one key is missing.
    json missing = good;
    missing.erase(key);
    bad.push_back(missing);
  }
  json text_bytes = good;
  text_bytes["flatbuffers"] = "not bytes";
  json float_delay = good;
  // A fraction must be refused, not cut to 1.
  float_delay["delay"] = 1.5;
  json truncated = good;
  // Still a binary value, but too short to be a frame, so the error has to come from the
  // FlatBuffers decoding.
  truncated["flatbuffers"].get_binary().resize(6);
  // The last two are not objects and have no keys to look up.
  bad.insert(bad.end(), {text_bytes, float_delay, truncated, json::array(), json(nullptr)});

  for (const json& message : bad) {
    EXPECT_THROW(sensor::decode_frame_transfer(message), FrameCodecError) << message.dump();
  }
}
