#pragma once
// What a simulated sensor can do wrong, set per sensor and changeable while it runs.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "sim/signal.hpp"

namespace sim {

// Packet faults by packet sequence number (0 for the first packet of a stream, counted per stream
// kind, lost packets included), and random ones drawn from the sensor's seeded generator.
struct PacketFaults {
  std::optional<StreamKind> kind;  // the stream the numbered faults apply to; every stream when empty
  std::set<std::uint64_t> drop;
  std::set<std::uint64_t> duplicate;
  std::set<std::uint64_t> swap_with_next;  // sent after the packet that follows it
  std::set<std::uint64_t> bad_checksum;    // framed streams only: the frame's check bytes are wrong
  std::map<std::uint64_t, std::chrono::milliseconds> delay;  // held back by stream time
  double loss_rate = 0.0;
  double duplicate_rate = 0.0;
  double reorder_rate = 0.0;
};

enum class ReplyMode {
  missing,      // no answer
  late,         // answered after `delay`
  not_support,  // NOT_SUPPORT with no data
  wrong_length, // the usual data less its last byte (one 0 byte when there is none)
  short_frame,  // a frame of one byte: the response code alone
  bad_checksum, // universal stream only: the frame's check bytes are wrong
  lost,         // the command never reaches the sensor: no effect and no answer
};

struct ReplyFault {
  ReplyMode mode = ReplyMode::missing;
  std::chrono::milliseconds delay{0};
  int times = -1;  // how many answers it spoils; -1 for all
};

struct Faults {
  PacketFaults packets;
  std::map<std::uint8_t, ReplyFault> replies;  // by command byte
  // The answer to a switch of the data notifications on the sensors' own back end: `late` comes after `delay`
  // and `missing` never, the switch made either way; `lost` never comes and the switch is not made.
  std::optional<ReplyFault> notify_switch;
  std::optional<std::chrono::milliseconds> link_loss_after;  // after each connect
  std::optional<std::uint64_t> link_loss_after_packets;      // data packets sent on a connection
  std::optional<std::uint64_t> link_losses;  // the connections those two end: the first this many (unset: all)
  bool half_dead = false;       // connected, but battery queries go unanswered
  bool refuse_notify = false;   // every notification switch fails
  bool connect_hangs = false;   // a connect never completes
  std::chrono::milliseconds connect_delay{0};  // a connect completes this much later
  std::optional<std::uint64_t> connect_limit;  // connects after this many fail: the sensor is out of reach
  bool advertising = true;      // seen by discovery (while not connected)
};

}  // namespace sim
