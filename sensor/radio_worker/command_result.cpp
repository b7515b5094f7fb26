/*
 * Builds the fields of a command's answer: ids copied from the command, an outcome checked against
 * the result's text, and the caller's extras laid over both.
 */
#include <string_view>

#include "sensor/radio_worker/worker_handlers.hpp"

namespace sensor {

namespace {

// Case-sensitive prefixes, and text only: "Error x" and "ERROR: x" count as failures, "ERROR x"
// without the colon does not.
bool reports_failure(const WireRecord& result) {
  if (!result.is_string()) return false;
  const auto& text = result.get_ref<const std::string&>();
  return text.starts_with("Error") || text.starts_with("ERROR: ");
}

// The command's text under `key`; the empty value for anything else, which no answer could carry.
WireRecord text_of(const WireRecord& cmd, std::string_view key) {
  if (!cmd.is_object()) return nullptr;
  const auto it = cmd.find(key);
  return it != cmd.end() && it->is_string() ? *it : WireRecord(nullptr);
}

}  // namespace

std::string command_mac(const WireRecord& cmd) {
  const WireRecord mac = command_field(cmd, "device_mac");
  // Anything but text gives an empty string.
  return mac.is_string() ? mac.get<std::string>() : std::string();
}

WireRecord command_result_fields(const WireRecord& cmd, bool success, WireRecord result, const WireRecord& extra) {
  WireRecord fields = {{"cmd_id", text_of(cmd, "cmd_id")}, {"device_mac", text_of(cmd, "device_mac")}};
  // Must precede the move of the result below; success=true with "Error: x" is stored as false.
  fields["success"] = success && !reports_failure(result);
  fields["result"] = std::move(result);
  // Runs last, so an extra replaces a field of the same name, even "success".
  for (const auto& [key, value] : extra.items()) fields[key] = value;
  return fields;
}

WireRecord multi_device_result_fields(const WireRecord& cmd, bool success, WireRecord result, const WireRecord& extra) {
  // Carries no device_mac unless extra brings one.
  WireRecord fields = {{"cmd_id", text_of(cmd, "cmd_id")}};
  fields["success"] = success && !reports_failure(result);
  fields["result"] = std::move(result);
  for (const auto& [key, value] : extra.items()) fields[key] = value;
  return fields;
}

}  // namespace sensor
