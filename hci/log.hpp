#pragma once
// How the host's lines reach the kit's log, as those of any other library do (Journal::bridge): a
// line about scanning goes to the controller log only; any other line goes to the log of the
// registered device whose address it names, else to the common log.

#include <string_view>

namespace hci {

// The tag of the host's own lines (commands, events, links).
inline constexpr const char* HCI_TAG = "hci";

void log(int level, std::string_view tag, std::string_view text);

}  // namespace hci
