#pragma once
// Text pieces of the dongle back end's link log lines. Each line about a link names the peer's
// address and the dongle ("<address> via <dongle spec>") and is routed to the device's log by the
// MAC formed from the address.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace duver::dongle {

// The log tag of the dongle back end and of the dongle pool.
inline constexpr std::string_view TAG = "HciAdapter";

// "0x" and the handle in upper-case hexadecimal, at least 4 digits; "?" without a handle.
std::string _format_conn_handle(std::optional<std::int64_t> handle);

// The address before any "/" suffix (the address type), trimmed and upper-cased, when that is
// exactly 17 characters; none otherwise, and for an absent or empty address.
std::optional<std::string> _address_to_log_mac(std::optional<std::string_view> address);

// "0x08 (Connection Timeout)": the reason code and its Bluetooth Core name.
std::string reason_text(std::uint8_t reason);

// The short name of a failure's type for log lines ("HciError", "BleError", "TimeoutError").
std::string error_type_name(const std::exception_ptr& e);
std::string error_text(const std::exception_ptr& e);

}  // namespace duver::dongle
