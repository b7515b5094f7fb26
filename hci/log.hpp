#pragma once
// How the host's lines reach the kit's log, as those of any other library do: a line about scanning
// (its tag or text holds "scan", "advertis" or "discover", in any case) goes to the controller log
// only, since it names many devices; any other line goes to the log of the registered device whose
// address it names, else to the common log.

#include <string_view>

namespace hci {

// The tag of the host's own lines (commands, events, links).
inline constexpr const char* HCI_TAG = "hci";

void log(int level, std::string_view tag, std::string_view text);

// Whether the line is about scanning.
bool scan_related(std::string_view tag, std::string_view text);

}  // namespace hci
