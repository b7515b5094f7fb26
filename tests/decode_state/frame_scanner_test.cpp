/*
 * Feeds byte chunks to a frame scanner and checks which payloads come out and how many bytes stay
 * buffered. A pass runs from begin_pass() to end_pass(), and each frame that next() finds in
 * between is answered with consume() or skip(). The parameterised tests run under both framings,
 * and separate tests cover response frames and checksum byte order. The last test goes through the
 * whole decoder, to show that a requested flush uses the same scan.
 */
#include "sensor/decode_state/frame_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/decode_state/decoder_fixture.hpp"

namespace sensor::test {
namespace {

// Data and response payloads are kept apart, so their order relative to each other is lost.
// left_after_pass gets one entry per chunk.
struct Seen {
  std::vector<Bytes> data;
  std::vector<Bytes> responses;
  std::vector<std::size_t> left_after_pass;
};

// Appends each chunk and runs one pass after it, consuming every frame found.
Seen scan_chunks(Framing framing, const std::vector<Bytes>& chunks) {
  FrameScanner scanner(framing);
  Seen seen;
  for (const auto& chunk : chunks) {
    scanner.append(chunk);
    scanner.begin_pass();
    while (auto f = scanner.next()) {
      auto& into = f->type == FrameScanner::FrameType::Data ? seen.data : seen.responses;
      // The payload is copied out before consume() gives up the frame's bytes.
      into.emplace_back(f->payload.begin(), f->payload.end());
      scanner.consume();
    }
    scanner.end_pass();
    // Read after end_pass(), since that call may itself empty the buffer.
    seen.left_after_pass.push_back(scanner.size());
  }
  return seen;
}

// Both framings start with 0x55 and the length here, so one table serves both. They differ in the
// checksum: P1's frame is 7 bytes with CRC-8 and 8 with CRC-16.
Bytes frame(Framing framing, const Bytes& payload) {
  return framing == Framing::Concatenated ? concat_frame(payload) : universal_frame(0x55, payload);
}

// Flips one bit of the checksum's last byte, leaving header, length and payload intact, so that
// only the checksum test can reject the frame.
Bytes corrupt_last(Bytes f) {
  f.back() ^= 0x01;
  return f;
}

struct ScanCase {
  std::string name;
  // A plain function pointer, so the lambdas in the table can capture nothing and get the framing
  // as their argument.
  std::vector<Bytes> (*chunks)(Framing);
  std::vector<Bytes> expected_data;
  std::vector<std::size_t> left_after_pass;
};

// Neither payload contains 0x55, so a scan that goes on inside a rejected frame meets no false
// header in its payload.
const Bytes P1{0x10, 0x01, 0x02, 0x03};
const Bytes P2{0x11, 0x07, 0x08};

class DecodeStateFrameScannerTable : public ::testing::TestWithParam<Framing> {};

TEST_P(DecodeStateFrameScannerTable, SplitsFramesAsTheyArrive) {
  const Framing fr = GetParam();
  const std::vector<ScanCase> cases = {
      {"frame split across two notifications",
       [](Framing f) {
         // The first chunk is 55 04 10 01: header, length and half the payload. All 4 bytes must
         // stay until the checksum has arrived.
         const Bytes all = frame(f, P1);
         return std::vector<Bytes>{Bytes(all.begin(), all.begin() + 4), Bytes(all.begin() + 4, all.end())};
       },
       {P1},
       {4, 0}},
      {"header byte last in the buffer waits for the rest",
       [](Framing f) {
         // The first chunk ends in a lone 0x55 whose length byte is still to come. Dropping it
         // would lose P2.
         const Bytes second = frame(f, P2);
         return std::vector<Bytes>{join({frame(f, P1), {second[0]}}), Bytes(second.begin() + 1, second.end())};
       },
       {P1, P2},
       {1, 0}},
      {"length byte 0 is skipped",
       [](Framing f) {
         return std::vector<Bytes>{join({{0x55, 0x00}, frame(f, P1)})};
       },
       {P1},
       {0}},
      {"length byte 1 is skipped",
       [](Framing f) {
         // Taken at its word, a length of 1 would claim the real frame's 0x55 as its payload.
         return std::vector<Bytes>{join({{0x55, 0x01}, frame(f, P1)})};
       },
       {P1},
       {0}},
      {"bad checksum then a good frame",
       [](Framing f) {
         // The rejected frame's bytes go when the good frame behind them is consumed, hence 0
         // left.
         return std::vector<Bytes>{join({corrupt_last(frame(f, P2)), frame(f, P1)})};
       },
       {P1},
       {0}},
      {"several frames in one notification",
       [](Framing f) {
         return std::vector<Bytes>{join({frame(f, P1), frame(f, P2)})};
       },
       {P1, P2},
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = scan_chunks(fr, c.chunks(fr));
    EXPECT_EQ(seen.data, c.expected_data);
    EXPECT_EQ(seen.left_after_pass, c.left_after_pass);
  }
}

// A partial frame whose payload holds a complete valid frame keeps its head: the pass ends at the partial
// frame instead of consuming the frame inside it.
TEST_P(DecodeStateFrameScannerTable, PartialFrameIsNotCutByAFrameInsideIt) {
  const Framing fr = GetParam();
  const Bytes inner = frame(fr, P2);
  Bytes outer_payload{0x10, 0x00};
  outer_payload.insert(outer_payload.end(), inner.begin(), inner.end());
  outer_payload.push_back(0x42);
  const Bytes outer = frame(fr, outer_payload);
  // With CRC-8 the inner frame is 6 bytes, so the first chunk is 10 of the outer frame's 12,
  // lacking only 0x42 and the checksum. P2 is complete in the buffer by then but must not come
  // out, now or after the outer frame completes.
  const std::size_t split = 2 + 2 + inner.size();  // header, length, 2 payload bytes, the inner frame
  const auto seen = scan_chunks(fr, {Bytes(outer.begin(), outer.begin() + static_cast<long>(split)),
                                     Bytes(outer.begin() + static_cast<long>(split), outer.end())});
  EXPECT_EQ(seen.data, std::vector<Bytes>{outer_payload});
  EXPECT_EQ(seen.left_after_pass, (std::vector<std::size_t>{split, 0}));
}

TEST_P(DecodeStateFrameScannerTable, SkippedFrameStaysUntilALaterFrameIsConsumed) {
  const Framing fr = GetParam();
  FrameScanner scanner(fr);
  const Bytes first = frame(fr, P1);
  scanner.append(join({first, frame(fr, P2)}));
  scanner.begin_pass();
  auto f = scanner.next();
  ASSERT_TRUE(f);
  scanner.skip();  // rejected: the scan goes on inside it
  f = scanner.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), P2);
  // Consuming P2 also drops the skipped P1 bytes ahead of it, so the buffer ends empty.
  scanner.consume();
  EXPECT_FALSE(scanner.next());
  scanner.end_pass();
  EXPECT_EQ(scanner.size(), 0u);
}

TEST_P(DecodeStateFrameScannerTable, GarbageIsClearedOnlyPastTheLimit) {
  // Zeros hold no header, so no frame is ever found. Exactly 65536 bytes are kept and end_pass()
  // returns false; one more byte and the buffer is cleared and it returns true.
  for (const std::size_t n : {std::size_t{65536}, std::size_t{65537}}) {
    FrameScanner scanner(GetParam());
    scanner.append(Bytes(n, 0x00));
    scanner.begin_pass();
    EXPECT_FALSE(scanner.next());
    EXPECT_EQ(scanner.end_pass(), n > 65536);
    EXPECT_EQ(scanner.size(), n > 65536 ? 0 : n);
  }
}

// Damaged bytes hold a header whose length byte claims more than ever arrives: the valid frames after it
// wait while input is open, come out once enough bytes prove the header false, and come out at once when
// input has ended.
TEST_P(DecodeStateFrameScannerTable, FalseHeaderHoldsFramesBackOnlyWhileInputIsOpen) {
  // The false header claims 0xF0 = 240 payload bytes. With CRC-8 it would need 243 bytes from its
  // 0x55 on, while all of held is 17.
  const Framing fr = GetParam();
  const Bytes held = join({{0x00, 0x55, 0xF0, 0x01}, frame(fr, P1), frame(fr, P2)});
  const auto pass = [&](FrameScanner& scanner, FrameScanner::Input input) {
    std::vector<Bytes> data;
    scanner.begin_pass(input);
    while (auto f = scanner.next()) {
      data.emplace_back(f->payload.begin(), f->payload.end());
      scanner.consume();
    }
    scanner.end_pass();
    return data;
  };
  {
    SCOPED_TRACE("open, then ended");
    FrameScanner scanner(fr);
    scanner.append(held);
    EXPECT_TRUE(pass(scanner, FrameScanner::Input::Open).empty());
    // Nothing is trimmed while the header may still prove true, not even the stray 0x00 before it.
    EXPECT_EQ(scanner.size(), held.size());
    // No bytes were added since the last pass, so the end of input alone releases the frames.
    EXPECT_EQ(pass(scanner, FrameScanner::Input::Ended), (std::vector<Bytes>{P1, P2}));
    EXPECT_EQ(scanner.size(), 0u);
  }
  {
    SCOPED_TRACE("the false header's claimed length arrives");
    FrameScanner scanner(fr);
    scanner.append(held);
    EXPECT_TRUE(pass(scanner, FrameScanner::Input::Open).empty());
    // With CRC-8 this makes 257 bytes, past the false frame's end at 244. Its checksum can now be
    // tested and fails, and the scan moves on to P1.
    scanner.append(Bytes(0xF0, 0x00));
    EXPECT_EQ(pass(scanner, FrameScanner::Input::Open), (std::vector<Bytes>{P1, P2}));
  }
  {
    SCOPED_TRACE("a header last in the buffer after input ended");
    FrameScanner scanner(fr);
    // The last 0x55 has no length byte after it, and the pass must still end normally.
    scanner.append(join({frame(fr, P1), {0x55}}));
    EXPECT_EQ(pass(scanner, FrameScanner::Input::Ended), std::vector<Bytes>{P1});
  }
}

INSTANTIATE_TEST_SUITE_P(BothFramings, DecodeStateFrameScannerTable,
                         ::testing::Values(Framing::Concatenated, Framing::Universal), [](const auto& param_info) {
                           return param_info.param == Framing::Concatenated ? "Concatenated" : "Universal";
                         });

TEST(DecodeStateFrameScannerUniversal, ResponseFramesInterleaveWithData) {
  const Bytes response{0x00, 0x21, 0x05};
  const auto seen =
      scan_chunks(Framing::Universal,
                  {join({universal_frame(0x55, P1), universal_frame(0xAA, response), universal_frame(0x55, P2)})});
  // The two types share length and checksum layout; only the first byte, 0x55 or 0xAA, sorts them.
  EXPECT_EQ(seen.data, (std::vector<Bytes>{P1, P2}));
  EXPECT_EQ(seen.responses, std::vector<Bytes>{response});
  EXPECT_EQ(seen.left_after_pass.back(), 0u);
}

TEST(DecodeStateFrameScannerConcatenated, ResponseHeaderIsNoFrame) {
  const Bytes response{0x00, 0x21, 0x05};
  Bytes aa = concat_frame(response);
  // The CRC covers the payload only, so it still matches after this change and the header alone is
  // what rules the frame out.
  aa[0] = 0xAA;
  const auto seen = scan_chunks(Framing::Concatenated, {join({aa, concat_frame(P1)})});
  EXPECT_EQ(seen.data, std::vector<Bytes>{P1});
  EXPECT_TRUE(seen.responses.empty());
}

TEST(DecodeStateFrameScannerUniversal, ChecksumCarriesModbusHighByteFirst) {
  // CRC-16/MODBUS of "123456789" is 0x4B37; the frame carries 0x4B then 0x37.
  const Bytes payload{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // Written out by hand instead of with universal_frame(), so a wrong byte order shared by builder
  // and scanner could not go unnoticed.
  Bytes f{0x55, 9};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(0x4B);
  f.push_back(0x37);
  EXPECT_EQ(scan_chunks(Framing::Universal, {f}).data, std::vector<Bytes>{payload});
  std::swap(f[f.size() - 1], f[f.size() - 2]);
  EXPECT_TRUE(scan_chunks(Framing::Universal, {f}).data.empty());
}

// The watchdog drops the reassembly buffer of a stalled stream: frames held back behind a false header are
// decoded before it goes.
TEST(DecodeStateFrameScannerDecoder, RequestedFlushDecodesFramesHeldBehindAFalseHeader) {
  DecoderFixture f;
  f.state.concat_frames = true;
  // One 8-bit sample per package and a minimum of one make each package a batch of its own. In {8,
  // 1, 5} the bytes are kind, index and sample.
  f.decoder.configure_slot(NOTIFY_KIND_EMG, slot_config(NotifyKind::NTF_EMG, 8, 1, 1, 1, 1, 1.0, 1));
  f.decoder.on_notification(join({{0x55, 0xF0}, concat_frame({8, 1, 5}), concat_frame({8, 2, 6})}));
  EXPECT_TRUE(f.sink.emissions.empty());

  f.state.concat_clear_requested = true;
  // An empty notification brings no new bytes, so both batches can only come from what was held
  // back. The false header goes with the rest of the buffer.
  f.decoder.on_notification(Bytes{});
  const auto batches = f.sink.all();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].channels[0][0]._rawData, 5);
  EXPECT_EQ(batches[1].channels[0][0]._rawData, 6);
  EXPECT_EQ(f.decoder.buffered_bytes(), 0u);
}

}  // namespace
}  // namespace sensor::test
