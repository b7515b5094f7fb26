/*
 * Puts HCI status codes into words, for the text of a CommandFailed and for whoever calls
 * error_name directly.
 */
#include "hci/packet.hpp"

#include <fmt/format.h>

#include <map>

namespace hci {

// The base is built before the members, so the message uses the parameters. Opcode 0x0C03 with
// status 0x0C reads "HCI command 0x0C03 failed: 0x0C (Command Disallowed)".
CommandFailed::CommandFailed(std::uint16_t opcode_, std::uint8_t status_)
    : HciError(fmt::format("HCI command 0x{:04X} failed: 0x{:02X} ({})", opcode_, status_, error_name(status_))),
      opcode(opcode_),
      status(status_) {}

std::string error_name(std::uint8_t code) {
  // Built once, on the first call, and only read afterwards.
  static const std::map<std::uint8_t, const char*> names{
      {0x00, "Success"},
      {0x01, "Unknown HCI Command"},
      {0x02, "Unknown Connection Identifier"},
      {0x03, "Hardware Failure"},
      {0x05, "Authentication Failure"},
      {0x07, "Memory Capacity Exceeded"},
      {0x08, "Connection Timeout"},
      {0x09, "Connection Limit Exceeded"},
      {0x0C, "Command Disallowed"},
      {0x0D, "Connection Rejected due to Limited Resources"},
      {0x11, "Unsupported Feature or Parameter Value"},
      {0x12, "Invalid HCI Command Parameters"},
      {0x13, "Remote User Terminated Connection"},
      {0x14, "Remote Device Terminated Connection due to Low Resources"},
      {0x15, "Remote Device Terminated Connection due to Power Off"},
      {0x16, "Connection Terminated By Local Host"},
      {0x1A, "Unsupported Remote Feature"},
      {0x1F, "Unspecified Error"},
      {0x22, "LL Response Timeout"},
      {0x23, "LL Procedure Collision"},
      {0x28, "Instant Passed"},
      {0x3A, "Controller Busy"},
      {0x3B, "Unacceptable Connection Parameters"},
      {0x3E, "Connection Failed to be Established"},
  };
  auto it = names.find(code);
  // A code without an entry still gives a usable text that keeps its number: 0x04 becomes "Unknown
  // Error 0x04".
  return it != names.end() ? it->second : fmt::format("Unknown Error 0x{:02X}", code);
}

}  // namespace hci
