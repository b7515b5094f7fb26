// A worker command or message of any content: checked against its type as a sender's would be, and every
// field its type declares read as the worker and the link read them.

#include <cstdint>
#include <stdexcept>

#include "sensor/radio_worker/worker_records.hpp"
#include "sensor/signal_frame/signal_frame.hpp"
#include "sensor/worker_link/cbor_record.hpp"

using namespace sensor;

namespace {

void read_fields(const WireRecord& record, const RecordSpec& spec, bool command) {
  for (const auto& field : spec.fields) {
    const WireRecord value = command ? command_field(record, field.key) : message_field(record, field.key);
    try {
      if (field.kind == ValueKind::frame_list) frames_from_wire(value);
      if (field.kind == ValueKind::device_info) device_info_from_wire(value);
    } catch (const FrameCodecError&) {
    } catch (const std::invalid_argument&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WireRecord record;
  try {
    record = decode_cbor_record({data, size});
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::string_view type = record_type(record);
  WireRecord fields = record.is_object() ? record : WireRecord::object();
  fields.erase("type");
  if (const auto* spec = command_spec(type)) {
    read_fields(record, *spec, true);
    try {
      make_command(type, fields);
    } catch (const std::invalid_argument&) {
    }
  }
  if (const auto* spec = message_spec(type)) {
    read_fields(record, *spec, false);
    try {
      make_message(type, fields);
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}
