/*
 * Hands each line to sensor::Journal::bridge with its arguments unchanged.
 */
#include "hci/log.hpp"

#include "sensor/journal/journal.hpp"

namespace hci {

void log(int level, std::string_view tag, std::string_view text) { sensor::Journal::bridge(level, tag, text); }

}  // namespace hci
