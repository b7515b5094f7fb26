#pragma once
// One simulated sensor: answers commands, switches its streams, sends packets paced in real time or
// by the test, and misbehaves on request. Its state lives on the radio loop of its back end.

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sensor/toolbox/event_loop.hpp"
#include "sim/faults.hpp"
#include "sim/link.hpp"
#include "sim/packets.hpp"
#include "sim/profile.hpp"
#include "sim/send_stamps.hpp"
#include "sim/signal.hpp"

namespace sim {

enum class Pacing {
  realtime,  // packets leave at their stream time, once per connection interval
  manual,    // packets leave when the test advances the sensor's stream clock
};

// The answer of a sensor holding `profile` to a command that only reads (device information, battery,
// configurations and capabilities); nullopt for any other command. Feature checks are the caller's.
std::optional<Reply> read_reply(const Profile& profile, std::uint8_t command);

// Why a sensor holding `profile` cannot apply `faults`, or nullopt when it can apply them all: a wrong
// checksum needs a frame that carries one.
std::optional<std::string> unusable_fault(const Faults& faults, const Profile& profile);

struct Timings {
  std::chrono::milliseconds connect_latency{20};     // connect() to an established link
  std::chrono::milliseconds reply_latency{2};        // command write to its answer
  std::chrono::milliseconds radio_call_bound{5000};  // every wait on the radio loop
  std::chrono::milliseconds radio_join_limit{2000};  // the radio thread's end when the back end goes
};

class SimSensor : public std::enable_shared_from_this<SimSensor> {
 public:
  enum class Attach { accepted, hangs, busy, unreachable };

  // std::invalid_argument for a malformed MAC or a fault unusable_fault names.
  SimSensor(Profile profile, std::uint64_t seed, std::shared_ptr<sensor::EventLoop> radio, Pacing pacing,
            Timings timings, Faults faults = {});

  const Profile& profile() const { return profile_; }  // as configured; commands change the live state
  const SignalSource& source() const { return source_; }
  duver::DeviceRecord device() const { return {profile_.radio_address(), profile_.name}; }

  // Test controls: callable from any thread; each runs on the radio loop and returns after it ran.
  void advance(std::chrono::nanoseconds by);  // manual pacing: sends every packet due by then
  void drop_link();                            // link loss now
  // Returns once everything sent so far has reached the central's handlers (at once without a link);
  // std::runtime_error when that takes longer than a radio call may.
  void flush();
  void set_faults(Faults faults);              // std::invalid_argument when unusable_fault names one
  void update_connection_parameters(duver::ConnectionParameters params);
  // Records each data packet's send time in `table` at position `slot` from now on.
  void stamp_sends(std::shared_ptr<SendStamps> table, std::size_t slot);
  bool connected() const;
  bool streaming() const;
  std::uint32_t subscription() const;
  std::vector<Bytes> received_commands() const;  // command frames in arrival order
  std::uint64_t packets_sent(StreamKind kind) const;  // packets produced, lost ones included
  StreamLayout layout(StreamKind kind) const;         // the stream as it would be sent now
  Profile state() const;                              // records as the sensor now holds them

  // Radio side, on the radio loop only.
  bool advertising() const;
  std::chrono::milliseconds connect_delay() const { return faults_.connect_delay; }
  Attach attach(const std::shared_ptr<Link>& link);
  void detach(const std::shared_ptr<Link>& link);
  // False when the switch was refused or the link is no longer this sensor's.
  bool set_notify(const std::shared_ptr<Link>& link, std::string_view char_uuid, bool on);
  struct NotifySwitch {
    bool ok = false;
    std::optional<ReplyFault> answer;  // how the switch is answered, when a fault spoils its answer
  };
  // set_notify as the notify_switch fault has it for the data characteristic: a `lost` switch is not made.
  NotifySwitch switch_notify(const std::shared_ptr<Link>& link, std::string_view char_uuid, bool on);
  // False when the link is no longer this sensor's: the write did not reach it.
  bool write(const std::shared_ptr<Link>& link, Bytes frame);

 private:
  struct Stream {
    StreamLayout layout;
    std::chrono::nanoseconds origin{0};  // stream time of packet 0
    std::uint64_t next_seq = 0;
    std::chrono::nanoseconds due(std::uint64_t seq) const { return origin + layout.packet_period() * seq; }
  };
  struct Outgoing {
    std::chrono::nanoseconds due;
    std::uint64_t order;  // production order, to keep equal times in sequence
    Bytes packet;
    bool bad_checksum = false;
    std::uint8_t notify_code = 0;
    std::uint64_t first_sample = 0;  // the index of the packet's first sample in its stream
    std::uint64_t samples = 0;
  };

  template <class F>
  auto call(F fn) const;

  std::optional<Reply> answer(std::uint8_t command, std::span<const std::uint8_t> body);
  // The reply fault set for `command` when it still has answers to spoil (one is spent); else null.
  const ReplyFault* spend_reply_fault(std::uint8_t command);
  // `fault` when it still has answers to spoil, `used` of them so far (one more is spent); else null.
  static const ReplyFault* spend(const ReplyFault& fault, int& used);
  std::optional<Reply> configure(std::uint8_t command, std::span<const std::uint8_t> body);
  bool can_stream(StreamKind kind, const Profile& candidate) const;
  void send_reply(std::uint8_t command, Reply reply, bool short_frame, bool bad_checksum);
  void notify(std::string_view char_uuid, std::vector<Bytes> notes);
  void after(std::chrono::milliseconds delay, std::function<void(SimSensor&)> fn);
  // Whether the link-loss faults end the current connection (`link_losses` spares the later ones).
  bool link_may_be_lost() const;
  void drop_link_now();

  std::set<StreamKind> subscribed_kinds() const;
  void update_streaming();
  void stop_streaming();
  void schedule_tick();
  void pump(std::chrono::nanoseconds until);
  void produce(Stream& s);
  void send_packets(std::vector<Outgoing> packets);
  bool numbered_fault(const std::set<std::uint64_t>& set, StreamKind kind, std::uint64_t seq) const;
  bool chance(double rate);

  const Profile profile_;
  const SignalSource source_;
  const std::shared_ptr<sensor::EventLoop> radio_;
  const Pacing pacing_;
  const Timings timings_;

  // Radio loop only from here on.
  Profile state_;
  Faults faults_;
  std::map<std::uint8_t, int> reply_faults_used_;
  int notify_faults_used_ = 0;
  std::mt19937_64 rng_;
  std::shared_ptr<Link> link_;
  std::uint64_t epoch_ = 0;  // one per connection; stale timers check it
  std::set<std::string, std::less<>> notify_on_;
  std::uint32_t subscription_ = 0;
  bool streaming_ = false;
  std::map<StreamKind, Stream> streams_;
  std::vector<Outgoing> outgoing_;  // produced, waiting for their due time
  std::uint64_t order_ = 0;
  std::chrono::nanoseconds clock_{0};  // stream time
  std::chrono::steady_clock::time_point stream_start_;
  std::unique_ptr<asio::steady_timer> tick_;
  std::uint64_t packets_on_link_ = 0;
  std::uint64_t connections_ = 0;  // links accepted so far
  std::map<StreamKind, std::uint64_t> packets_sent_;
  std::vector<Bytes> commands_;
  std::shared_ptr<SendStamps> send_stamps_;
  std::size_t send_stamp_slot_ = 0;
};

}  // namespace sim
