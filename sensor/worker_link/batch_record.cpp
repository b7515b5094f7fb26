/*
 * Reads a message in one forward pass over its CBOR, storing views of the byte strings and texts
 * instead of copies. One cursor is shared by the readers of the top map, its lists and the
 * transfer maps, so each must consume its value before the next key is read. A form that differs
 * gives false at once, with the cursor left where it stood, while malformed CBOR throws from the
 * cursor. The tail is handed out only after the whole map, because its lengths may come before or
 * after the batches they belong to.
 */
#include "sensor/worker_link/batch_record.hpp"

#include <limits>

#include "sensor/worker_link/cbor_record.hpp"
#include "sensor/worker_link/record_wire.hpp"

namespace sensor {
namespace {

using Head = CborCursor::Head;

// An integer as the record's tree gives one as int64: false for one that would not fit it.
bool read_integer(CborCursor& cursor, const Head& head, std::int64_t& out) {
  if (head.major == CborCursor::NEGATIVE) {
    out = cursor.negative(head);
    return true;
  }
  // An unsigned value of 2^63 or more gives false, as the whole decoder can still hold it. A
  // negative one below int64 throws above, as it does in that decoder.
  if (head.major != CborCursor::UNSIGNED || head.argument > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  out = static_cast<std::int64_t>(head.argument);
  return true;
}

// Whole numbers are taken as well as floats, so a time written as the integer 12 reads as 12.0.
bool read_number(CborCursor& cursor, const Head& head, double& out) {
  if (CborCursor::is_float(head)) {
    out = CborCursor::floating(head);
    return true;
  }
  std::int64_t integer = 0;
  if (!read_integer(cursor, head, integer)) return false;
  out = static_cast<double>(integer);
  return true;
}

// One transfer map: its four keys once each, nothing else.
bool read_transfer(CborCursor& cursor, std::size_t depth, FrameTransferView& out) {
  namespace keys = frame_transfer_keys;
  const Head map = cursor.head();
  // Exactly four entries, with no key unknown or repeated, means that all four were present, so no
  // check of the mask is needed at the end.
  if (map.major != CborCursor::MAP || map.argument != 4) return false;
  // The depth is the caller's 2 for a transfer: the top map is 0 and the list around it is 1.
  cursor.enter(depth);
  unsigned seen = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string_view key = cursor.key();
    const Head value = cursor.head();
    unsigned bit = 0;
    bool read = false;
    if (key == keys::BYTES) {
      bit = 1;
      read = value.major == CborCursor::BYTES;
      if (read) out.flatbuffers = cursor.bytes(value);
    } else if (key == keys::START_TIME_STAMP) {
      bit = 2;
      read = read_integer(cursor, value, out.start_time_stamp);
    } else if (key == keys::DELAY) {
      bit = 4;
      read = read_integer(cursor, value, out.delay);
    } else if (key == keys::START_TIME_SEC) {
      bit = 8;
      read = read_number(cursor, value, out.start_time_sec);
    }
    // An unknown key leaves read false and a repeated one finds its bit set: after the first two
    // keys seen is 3, a delay makes it 7, and a second delay stops here.
    if (!read || (seen & bit) != 0) return false;
    seen |= bit;
  }
  return true;
}

// A list of the record's top map, each item read by `item`; false as soon as one is not what it wants.
template <class Item>
bool read_list(CborCursor& cursor, const Item& item) {
  const Head list = cursor.head();
  if (list.major != CborCursor::ARRAY) return false;
  cursor.enter(1);
  // The count comes from the record, so nothing is reserved from it. One that is too large ends in
  // the cursor's throw once the bytes run out.
  for (std::uint64_t i = 0; i < list.argument; ++i) {
    if (!item()) return false;
  }
  return true;
}

bool read_batches(CborCursor& cursor, BatchRecord& out) {
  // Clearing keeps the vector's memory, so a BatchRecord used again need not allocate for a list
  // no longer than before.
  out.batches.clear();
  return read_list(cursor, [&] { return read_transfer(cursor, 2, out.batches.emplace_back()); });
}

bool read_tail_lengths(CborCursor& cursor, BatchRecord& out) {
  // Without the tail key this is not reached and old lengths stay in place, but they are read only
  // when the key was seen.
  out.tail_lengths.clear();
  return read_list(cursor, [&] {
    const Head length = cursor.head();
    if (length.major != CborCursor::UNSIGNED) return false;
    out.tail_lengths.push_back(static_cast<std::size_t>(length.argument));
    return true;
  });
}

// The tail's parts go to the batches' byte strings in order, each of which the map left empty.
bool attach_tail(std::span<const std::uint8_t> tail, BatchRecord& out) {
  if (out.tail_lengths.size() != out.batches.size()) return false;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < out.batches.size(); ++i) {
    const std::size_t length = out.tail_lengths[i];
    // Compared with what is left rather than by adding to offset, since a declared length near the
    // 64-bit limit would wrap the sum.
    if (!out.batches[i].flatbuffers.empty() || length > tail.size() - offset) return false;
    out.batches[i].flatbuffers = tail.subspan(offset, length);
    offset += length;
  }
  // The lengths must use up the tail: 4 and 6 fit one of 10 bytes, while 4 and 5 leave a byte over
  // and give false.
  return offset == tail.size();
}

}  // namespace

bool read_batch_record(RecordBytes record, BatchRecord& out) {
  CborCursor cursor(record.map);
  const Head map = cursor.head();
  if (map.major != CborCursor::MAP) return false;
  cursor.enter(0);
  // The caller may pass the same BatchRecord again, and these two keys are optional, so the last
  // record's values must not show through.
  out.device_mac.reset();
  out.stream_generation = 0;
  enum Seen : unsigned { TYPE = 1, MAC = 2, DATA = 4, TAIL = 8, GENERATION = 16 };
  unsigned seen = 0;
  for (std::uint64_t i = 0; i < map.argument; ++i) {
    const std::string_view key = cursor.key();
    unsigned bit = 0;
    bool read = false;
    if (key == "type") {
      bit = TYPE;
      const Head value = cursor.head();
      read = value.major == CborCursor::TEXT && cursor.text(value) == "signal_frame";
    } else if (key == "device_mac") {
      bit = MAC;
      const Head value = cursor.head();
      // A null is accepted and leaves the address unset, just as a missing key does.
      read = value.major == CborCursor::TEXT || (value.major == CborCursor::SIMPLE && value.low == CborCursor::NULL_VALUE);
      if (value.major == CborCursor::TEXT) out.device_mac = cursor.text(value);
    } else if (key == "stream_generation") {
      bit = GENERATION;
      const Head value = cursor.head();
      read = value.major == CborCursor::UNSIGNED;
      out.stream_generation = value.argument;
    } else if (key == "data") {
      bit = DATA;
      read = read_batches(cursor, out);
    } else if (key == record_wire::TAIL_KEY) {
      bit = TAIL;
      read = read_tail_lengths(cursor, out);
    }
    if (!read || (seen & bit) != 0) return false;
    seen |= bit;
  }
  cursor.finish();
  if ((seen & (TYPE | DATA)) != (TYPE | DATA)) return false;
  if ((seen & TAIL) != 0) return attach_tail(record.tail, out);
  // With no lengths declared, tail bytes would belong to no batch.
  return record.tail.empty();
}

}  // namespace sensor
