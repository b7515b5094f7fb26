/*
 * Gives the record's fields access by name, with JSON as the exchange form. One table ties each
 * name to a pointer to its member, and lookup, assignment and export all go through it, so a field
 * missing there is invisible to them. Reading and writing visit the member pointer, whose type
 * selects the conversion. Unknown names are reported or skipped without an exception, whereas a
 * value of the wrong type throws std::invalid_argument.
 */
#include "sensor/peer_record/device_info.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

namespace sensor {
namespace {

using Member = std::variant<std::string DeviceInfo::*, int DeviceInfo::*, double DeviceInfo::*>;

// The name views a string literal and so stays valid for the whole run.
struct Field {
  std::string_view name;
  Member member;
};

// The order here is the key order of to_json. Names must be unique, as lookup stops at the first
// match. kFieldCount must equal the number of entries: one too many does not compile, but one too
// few compiles and leaves a last entry with an empty name and a null member pointer.
constexpr std::array<Field, DeviceInfo::kFieldCount> kFields{{
    {"DeviceName", &DeviceInfo::DeviceName},
    {"ModelName", &DeviceInfo::ModelName},
    {"HardwareVersion", &DeviceInfo::HardwareVersion},
    {"FirmwareVersion", &DeviceInfo::FirmwareVersion},
    {"PpgChannelCount", &DeviceInfo::PpgChannelCount},
    {"PpgSampleRate", &DeviceInfo::PpgSampleRate},
    {"Spo2ChannelCount", &DeviceInfo::Spo2ChannelCount},
    {"Spo2SampleRate", &DeviceInfo::Spo2SampleRate},
    {"ImpeChannelCount", &DeviceInfo::ImpeChannelCount},
    {"ImpeSampleRate", &DeviceInfo::ImpeSampleRate},
    {"EmgChannelCount", &DeviceInfo::EmgChannelCount},
    {"EmgSampleRate", &DeviceInfo::EmgSampleRate},
    {"EegChannelCount", &DeviceInfo::EegChannelCount},
    {"EegSampleRate", &DeviceInfo::EegSampleRate},
    {"EcgChannelCount", &DeviceInfo::EcgChannelCount},
    {"EcgSampleRate", &DeviceInfo::EcgSampleRate},
    {"EmgMaxSampleRate", &DeviceInfo::EmgMaxSampleRate},
    {"EegMaxSampleRate", &DeviceInfo::EegMaxSampleRate},
    {"EcgMaxSampleRate", &DeviceInfo::EcgMaxSampleRate},
    {"AccChannelCount", &DeviceInfo::AccChannelCount},
    {"AccSampleRate", &DeviceInfo::AccSampleRate},
    {"GyroChannelCount", &DeviceInfo::GyroChannelCount},
    {"GyroSampleRate", &DeviceInfo::GyroSampleRate},
    {"BrthChannelCount", &DeviceInfo::BrthChannelCount},
    {"BrthSampleRate", &DeviceInfo::BrthSampleRate},
    {"MagAngleChannelCount", &DeviceInfo::MagAngleChannelCount},
    {"MagAngleSampleRate", &DeviceInfo::MagAngleSampleRate},
    {"EulerChannelCount", &DeviceInfo::EulerChannelCount},
    {"EulerSampleRate", &DeviceInfo::EulerSampleRate},
    {"QuatChannelCount", &DeviceInfo::QuatChannelCount},
    {"QuatSampleRate", &DeviceInfo::QuatSampleRate},
    {"ImuChannelCount", &DeviceInfo::ImuChannelCount},
    {"ImuSampleRate", &DeviceInfo::ImuSampleRate},
    {"MTUSize", &DeviceInfo::MTUSize},
    {"ConnectionIntervalMs", &DeviceInfo::ConnectionIntervalMs},
    {"PeripheralLatency", &DeviceInfo::PeripheralLatency},
    {"SupervisionTimeoutMs", &DeviceInfo::SupervisionTimeoutMs},
}};

// Exact, case-sensitive match; the pointer leads into the static table and never dangles.
const Field* find_field(std::string_view name) {
  auto it = std::find_if(kFields.begin(), kFields.end(), [&](const Field& f) { return f.name == name; });
  return it == kFields.end() ? nullptr : &*it;
}

// Text that is not valid UTF-8 would make dump throw its own exception; the replace handler
// substitutes those bytes so that the intended message gets out.
[[noreturn]] void wrong_type(std::string_view field, std::string_view wanted, const nlohmann::ordered_json& value) {
  throw std::invalid_argument(
      fmt::format("DeviceInfo: field {} takes {}, got {} {}", field, wanted, value.type_name(),
                  value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

std::string to_text(std::string_view field, const nlohmann::ordered_json& value) {
  if (!value.is_string()) wrong_type(field, "a text", value);
  return value.get<std::string>();
}

// The unsigned case is tested first because is_number_integer also holds for unsigned values, and
// 18446744073709551615 read as int64 would turn into -1 and pass. Limits are inclusive: 2147483647
// fits, 2147483648 is refused. Floats are refused even when whole, such as 3.0, and so are
// booleans.
int to_int(std::string_view field, const nlohmann::ordered_json& value) {
  constexpr auto lo = std::numeric_limits<int>::min();
  constexpr auto hi = std::numeric_limits<int>::max();
  const bool fits = value.is_number_unsigned()  ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi)
                    : value.is_number_integer() ? value.get<std::int64_t>() >= lo && value.get<std::int64_t>() <= hi
                                                : false;
  if (!fits) wrong_type(field, "an integer within int range", value);
  return value.get<int>();
}

// Integers are accepted as well, so 30 is stored as 30.0; a boolean or a numeric string is
// refused.
double to_double(std::string_view field, const nlohmann::ordered_json& value) {
  if (!value.is_number()) wrong_type(field, "a number", value);
  return value.get<double>();
}

void assign(DeviceInfo& info, const Field& field, const nlohmann::ordered_json& value) {
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(info.*member)>;
        // T is compared without its reference because decltype of info.*member yields an lvalue
        // reference, which would match neither type. The last branch takes whatever is left, today
        // double, so a new member type needs its own branch. Each conversion throws before the
        // assignment, leaving the field as it was.
        if constexpr (std::is_same_v<T, std::string>) {
          info.*member = to_text(field.name, value);
        } else if constexpr (std::is_same_v<T, int>) {
          info.*member = to_int(field.name, value);
        } else {
          info.*member = to_double(field.name, value);
        }
      },
      field.member);
}

nlohmann::ordered_json read(const DeviceInfo& info, const Field& field) {
  return std::visit([&](auto member) { return nlohmann::ordered_json(info.*member); }, field.member);
}

}  // namespace

bool DeviceInfo::has_field(std::string_view name) { return find_field(name) != nullptr; }

std::optional<nlohmann::ordered_json> DeviceInfo::get(std::string_view name) const {
  const Field* field = find_field(name);
  if (field == nullptr) return std::nullopt;
  return read(*this, *field);
}

// False means an unknown name and no change; a known name with an unsuitable value throws instead.
bool DeviceInfo::set(std::string_view name, const nlohmann::ordered_json& value) {
  const Field* field = find_field(name);
  if (field == nullptr) return false;
  assign(*this, *field, value);
  return true;
}

void DeviceInfo::apply(const nlohmann::ordered_json& fields) {
  if (!fields.is_object()) {
    throw std::invalid_argument(fmt::format("DeviceInfo: fields must be a map, got {}", fields.type_name()));
  }
  // Changes go to a copy, so the update is all or nothing: with {"EmgSampleRate": 500, "MTUSize":
  // "x"} the second entry throws and this object keeps its old EmgSampleRate.
  DeviceInfo next = *this;
  // The result of set is ignored, so names that are not in the table are skipped. Fields not
  // mentioned keep their values.
  for (const auto& [name, value] : fields.items()) next.set(name, value);
  *this = std::move(next);
}

nlohmann::ordered_json DeviceInfo::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Field& field : kFields) out[std::string(field.name)] = read(*this, field);
  return out;
}

// Starts from a default record, so absent fields have their default values; bad input throws as in
// apply.
DeviceInfo DeviceInfo::from_json(const nlohmann::ordered_json& fields) {
  DeviceInfo info;
  info.apply(fields);
  return info;
}

}  // namespace sensor
