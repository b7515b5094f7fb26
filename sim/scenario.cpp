/*
 * Reads a JSON scenario into sensor specifications and builds a simulated back end from them.
 * load_scenario() reads the file under a size bound, parse_scenario() walks the JSON, and each
 * object on the way goes through a Fields reader that tracks the consumed keys and the path used
 * in error texts. A sensor starts from a built-in profile, takes the overrides and is then checked
 * as a whole, because some limits depend on several keys at once. backend_from_environment() runs
 * these steps for the file an environment variable names.
 */
#include "sim/scenario.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "sensor/toolbox/unique_fd.hpp"
#include "sim/sensor.hpp"

namespace sim {

namespace {

using nlohmann::json;

// An integer of the JSON value within [lo, hi]; floats are no integers, and an out-of-range number is
// refused before any conversion.
template <class T>
T integer_in(const json& v, const std::string& path, T lo, T hi) {
  if (!v.is_number_integer()) throw ScenarioError(path + ": expected an integer");
  // The cmp functions compare by mathematical value, so -1 stays below an unsigned lower bound of
  // 0 instead of wrapping to a huge number.
  const auto within = [&](auto n) { return std::cmp_greater_equal(n, lo) && std::cmp_less_equal(n, hi); };
  // The JSON value is fetched in its own signedness, at 64 bits, so nothing is cut before the
  // bounds are tested.
  const bool fits = v.is_number_unsigned() ? within(v.get<std::uint64_t>()) : within(v.get<std::int64_t>());
  if (!fits) throw ScenarioError(fmt::format("{}: {} is out of range ({} to {})", path, v.dump(), lo, hi));
  return v.is_number_unsigned() ? static_cast<T>(v.get<std::uint64_t>()) : static_cast<T>(v.get<std::int64_t>());
}

// One JSON object being read: every key must be consumed, so that a misspelt key is an error.
class Fields {
 public:
  Fields(const json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object()) fail("expected an object");
  }
  [[noreturn]] void fail(std::string_view what) const { throw ScenarioError(fmt::format("{}: {}", path_, what)); }
  std::string at(std::string_view key) const { return fmt::format("{}.{}", path_, key); }

  // Calls read(value, path) when the key is present.
  void with(std::string_view key, const std::function<void(const json&, const std::string&)>& read) {
    auto it = j_.find(key);
    if (it == j_.end()) return;
    seen_.emplace_back(key);
    // Conversion errors of the JSON library carry no scenario path, so they are rethrown with the
    // key's. A ScenarioError from a nested reader passes through unchanged and keeps its deeper
    // path.
    try {
      read(*it, at(key));
    } catch (const json::exception& e) {
      throw ScenarioError(fmt::format("{}: {}", at(key), e.what()));
    }
  }
  template <class T>
  void get(std::string_view key, T& out) {
    with(key, [&](const json& v, const std::string& p) {
      // Integers take the range check because a plain get() would narrow silently: 300 read into a
      // byte would become 44. bool counts as integral in C++, so it is excluded by hand and goes
      // through get(), which accepts only JSON true or false.
      if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        out = integer_in<T>(v, p, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      } else {
        out = v.get<T>();
      }
    });
  }
  // Call this after the last with() or get(): a key that was not asked for by then is reported as
  // unknown. An absent key is no error, and its target keeps the value it had.
  void finish() const {
    for (auto it = j_.begin(); it != j_.end(); ++it)
      if (std::find(seen_.begin(), seen_.end(), it.key()) == seen_.end()) fail(fmt::format("unknown key \"{}\"", it.key()));
  }

 private:
  // Only a reference is held, so the JSON value must outlive the reader.
  const json& j_;
  std::string path_;
  std::vector<std::string> seen_;
};

std::uint8_t command_byte(const std::string& key, const std::string& path) {
  std::size_t used = 0;
  unsigned long v = 0;
  try {
    // Base 0 lets the prefix choose the notation: "16", "0x10" and "020" all name command 16.
    v = std::stoul(key, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole key must have been used up, so "16x" is refused, and so is "256", which does not fit
  // a byte.
  if (used != key.size() || v > 0xFF) throw ScenarioError(fmt::format("{}: \"{}\" is no command byte", path, key));
  return static_cast<std::uint8_t>(v);
}

Bytes hex_bytes(const json& v, const std::string& path) {
  const auto s = v.get<std::string>();
  if (s.size() % 2 != 0) throw ScenarioError(path + ": hex text of odd length");
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::size_t used = 0;
    unsigned long b = 0;
    try {
      b = std::stoul(s.substr(i, 2), &used, 16);
    } catch (const std::exception&) {
      used = 0;
    }
    // Each pair must be consumed in full: in "1g" parsing stops after one digit and the text is
    // refused.
    if (used != 2) throw ScenarioError(path + ": not hex text");
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// A packet number written as a key: decimal digits only.
std::uint64_t packet_number(const std::string& key, const std::string& path) {
  std::uint64_t n = 0;
  // from_chars takes no sign, blank or prefix, and it reports a number beyond 64 bits through ec.
  // The end check refuses trailing text, as in "12a".
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size())
    throw ScenarioError(fmt::format("{}: \"{}\" is no packet number", path, key));
  return n;
}

std::set<std::uint64_t> sequence_set(const json& v, const std::string& path) {
  if (!v.is_array()) throw ScenarioError(path + ": expected a list of packet numbers");
  std::set<std::uint64_t> out;
  for (const auto& n : v) {
    // The parser stores integers without a minus sign as unsigned, so this refuses negative
    // numbers and floats together. Repeated numbers collapse in the set: [3, 3, 5] gives 3 and 5.
    if (!n.is_number_unsigned()) throw ScenarioError(path + ": packet numbers are unsigned integers");
    out.insert(n.get<std::uint64_t>());
  }
  return out;
}

double rate(const json& v, const std::string& path) {
  const double r = v.get<double>();
  // Both ends are allowed: at 0 the fault does not occur, at 1 it hits whenever it is drawn
  // (SimSensor::chance()).
  if (r < 0.0 || r > 1.0) throw ScenarioError(path + ": a rate lies between 0 and 1");
  return r;
}

ReplyMode reply_mode(const std::string& name, const std::string& path) {
  static const std::map<std::string, ReplyMode, std::less<>> modes{
      {"missing", ReplyMode::missing},           {"late", ReplyMode::late},
      {"not_support", ReplyMode::not_support},   {"wrong_length", ReplyMode::wrong_length},
      {"short_frame", ReplyMode::short_frame},   {"bad_checksum", ReplyMode::bad_checksum},
      {"lost", ReplyMode::lost}};
  auto it = modes.find(name);
  if (it == modes.end()) throw ScenarioError(fmt::format("{}: unknown mode \"{}\"", path, name));
  return it->second;
}

ReplyFault reply_fault(const json& r, const std::string& path) {
  // Keys that are absent leave the defaults of ReplyFault for mode and times; the delay becomes 0
  // ms.
  ReplyFault rf;
  Fields one(r, path);
  one.with("mode", [&](const json& m, const std::string& mp) { rf.mode = reply_mode(m.get<std::string>(), mp); });
  std::uint32_t delay = 0;
  one.get("delay_ms", delay);
  rf.delay = std::chrono::milliseconds(delay);
  one.with("times", [&](const json& t, const std::string& tp) {
    // -1 sets no limit and 0 means the fault does not strike at all; SimSensor::spend() does the
    // counting.
    rf.times = integer_in<int>(t, tp, -1, std::numeric_limits<int>::max());
  });
  one.finish();
  return rf;
}

Faults read_faults(const json& j, const std::string& path) {
  Faults f;
  Fields in(j, path);
  PacketFaults& pf = f.packets;
  in.with("kind", [&](const json& v, const std::string& p) {
    const auto name = v.get<std::string>();
    // Left unset, the numbered faults below apply to every stream kind; set, they apply to that
    // kind alone. The three rates are not filtered by it.
    pf.kind = stream_kind_from(name);
    if (!pf.kind) throw ScenarioError(fmt::format("{}: unknown stream \"{}\"", p, name));
  });
  in.with("drop", [&](const json& v, const std::string& p) { pf.drop = sequence_set(v, p); });
  in.with("duplicate", [&](const json& v, const std::string& p) { pf.duplicate = sequence_set(v, p); });
  in.with("swap", [&](const json& v, const std::string& p) { pf.swap_with_next = sequence_set(v, p); });
  in.with("bad_checksum", [&](const json& v, const std::string& p) { pf.bad_checksum = sequence_set(v, p); });
  in.with("delay_ms", [&](const json& v, const std::string& p) {
    // The keys are packet numbers, not fixed names. The loop visits each of them, so no finish()
    // is needed; Fields serves for the object check, the range check and the error path.
    Fields delays(v, p);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::uint64_t seq = packet_number(it.key(), p);
      std::uint32_t ms = 0;
      delays.get(it.key(), ms);
      pf.delay[seq] = std::chrono::milliseconds(ms);
    }
  });
  in.with("loss_rate", [&](const json& v, const std::string& p) { pf.loss_rate = rate(v, p); });
  in.with("duplicate_rate", [&](const json& v, const std::string& p) { pf.duplicate_rate = rate(v, p); });
  in.with("reorder_rate", [&](const json& v, const std::string& p) { pf.reorder_rate = rate(v, p); });
  in.with("replies", [&](const json& v, const std::string& p) {
    Fields replies(v, p);
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The key is a command byte in text form. Two spellings of one byte, such as "0x10" and
      // "16", share an entry, and the one visited later replaces the other.
      replies.with(it.key(),
                   [&](const json& r, const std::string& rp) { f.replies[command_byte(it.key(), p)] = reply_fault(r, rp); });
    }
  });
  in.with("notify_switch", [&](const json& v, const std::string& p) { f.notify_switch = reply_fault(v, p); });
  // An absent key leaves this fault off, which differs from 0: a loss after 0 ms drops the link as
  // soon as the timer runs.
  in.with("link_loss_after_ms", [&](const json& v, const std::string& p) {
    f.link_loss_after = std::chrono::milliseconds(integer_in<std::uint32_t>(v, p, 0, UINT32_MAX));
  });
  in.with("link_loss_after_packets", [&](const json& v, const std::string& p) {
    f.link_loss_after_packets = integer_in<std::uint64_t>(v, p, 0, UINT64_MAX);
  });
  in.with("link_losses", [&](const json& v, const std::string& p) {
    f.link_losses = integer_in<std::uint64_t>(v, p, 0, UINT64_MAX);
  });
  in.get("half_dead", f.half_dead);
  in.get("refuse_notify", f.refuse_notify);
  in.get("connect_hangs", f.connect_hangs);
  in.with("connect_delay_ms", [&](const json& v, const std::string& p) {
    f.connect_delay = std::chrono::milliseconds(integer_in<std::uint32_t>(v, p, 0, UINT32_MAX));
  });
  // 0 is a real limit here: the sensor is then unreachable from the first attempt on.
  in.with("connect_limit", [&](const json& v, const std::string& p) {
    f.connect_limit = integer_in<std::uint64_t>(v, p, 0, UINT64_MAX);
  });
  in.get("advertising", f.advertising);
  in.finish();
  return f;
}

// A QRV sensor answers in one notification of at most MTU - 3 bytes: response code, command byte and the
// reply data. The universal stream splits its responses over several notifications.
int smallest_mtu(const Profile& p) {
  // Responses of the other family are cut to whatever the MTU allows, so the ATT minimum of 23 is
  // enough.
  if (p.family != ChipFamily::QRV) return 23;
  std::size_t longest = 0;
  // All 256 command bytes are tried, features aside, and a configured reply takes precedence over
  // the built-in one, as it does in SimSensor::write().
  for (int command = 0; command <= 0xFF; ++command) {
    const auto byte = static_cast<std::uint8_t>(command);
    const auto configured = p.replies.find(byte);
    const auto reply = configured != p.replies.end() ? std::optional<Reply>(configured->second) : read_reply(p, byte);
    if (reply) longest = std::max(longest, reply->data.size());
  }
  // Two bytes for response code and command, three for the ATT header. The 23-byte IMU
  // configuration as longest reply would need an MTU of 23 + 2 + 3 = 28.
  return static_cast<int>(longest) + 2 + 3;
}

SensorSpec read_sensor(const json& j, const std::string& path, std::uint64_t default_seed) {
  Fields in(j, path);
  SensorSpec spec;
  std::string profile_name;
  in.get("profile", profile_name);
  if (profile_name.empty()) in.fail("\"profile\" is required");
  auto base = builtin_profile(profile_name);
  if (!base)
    throw ScenarioError(fmt::format("{}: unknown profile \"{}\" (known: {})", in.at("profile"), profile_name,
                                    fmt::join(builtin_profile_names(), ", ")));
  Profile& p = spec.profile;
  // The copy replaces the whole profile, so it has to come before the overrides read below.
  p = *base;
  spec.seed = default_seed;
  in.get("seed", spec.seed);
  in.get("name", p.name);
  in.get("mac", p.mac);
  in.get("address", p.address);
  in.get("rssi", p.rssi);
  in.get("model", p.model);
  in.get("serial", p.serial);
  in.get("firmware", p.firmware);
  in.get("manufacturer", p.manufacturer);
  in.with("battery", [&](const json& v, const std::string& bp) { p.battery = integer_in<std::uint8_t>(v, bp, 0, 100); });
  in.get("temperature", p.temperature);
  in.get("features", p.features);
  in.get("mtu", p.mtu);
  in.get("initial_package_index", p.initial_package_index);
  in.get("impedance_kind", p.impedance_kind);
  in.with("connection_interval_ms", [&](const json& v, const std::string& vp) {
    p.link.interval_ms = v.get<double>();
    if (!(p.link.interval_ms >= 7.5 && p.link.interval_ms <= 4000.0))
      throw ScenarioError(vp + ": a connection interval lies between 7.5 and 4000 ms");
  });
  in.with("replies", [&](const json& v, const std::string& rp) {
    Fields replies(v, rp);
    for (auto it = v.begin(); it != v.end(); ++it) {
      replies.with(it.key(), [&](const json& r, const std::string& one_path) {
        Reply reply;
        Fields one(r, one_path);
        one.get("code", reply.code);
        one.with("data", [&](const json& d, const std::string& dp) { reply.data = hex_bytes(d, dp); });
        one.finish();
        // Overrides a reply the built-in profile may already hold for this command and leaves its
        // other replies alone.
        p.replies[command_byte(it.key(), rp)] = reply;
      });
    }
  });
  in.with("faults", [&](const json& v, const std::string& fp) { spec.faults = read_faults(v, fp); });
  in.finish();
  // The checks from here on need the finished profile: the smallest MTU depends on the replies,
  // the usable faults on family and features, and the name rule on the generation. The plain range
  // comes first so that a nonsensical MTU gets the simpler message.
  if (p.mtu < 23 || p.mtu > 517) throw ScenarioError(in.at("mtu") + ": an ATT MTU lies between 23 and 517");
  if (const int needed = smallest_mtu(p); p.mtu < needed)
    throw ScenarioError(fmt::format("{}: {} is too small for the replies of profile \"{}\", which need {}", in.at("mtu"),
                                    p.mtu, profile_name, needed));
  // The reason starts with the key inside "faults", so the joined text reads like
  // "sensors[0].faults.notify_switch: ...".
  if (const auto reason = unusable_fault(spec.faults, p)) throw ScenarioError(fmt::format("{}.{}", in.at("faults"), *reason));
  if (p.impedance_kind != notify::IMPEDANCE && p.impedance_kind != notify::IMPEDANCE_EXT)
    throw ScenarioError(in.at("impedance_kind") + ": 18 or 22");
  // The kit tells the generations apart by name unless the sensor sends concatenated frames; a name
  // that says otherwise than the packets would make every EMG packet undecodable.
  static constexpr std::string_view kOlderPrefixes[] = {"kavrin", "Velmo", "PAX-", "ZUDA-", "Kestra"};
  const bool older_name = std::any_of(std::begin(kOlderPrefixes), std::end(kOlderPrefixes),
                                      [&](std::string_view prefix) { return p.name.starts_with(prefix); });
  // Refuses two cases: a newer profile with an older prefix and no concatenated frames, and an
  // older profile whose name lacks such a prefix or whose features include concatenated frames.
  if (p.new_generation == (older_name && !p.has(feature::CONCAT_BLE)))
    throw ScenarioError(fmt::format("{}: \"{}\" does not name a sensor of the {} generation of profile \"{}\"",
                                    in.at("name"), p.name, p.new_generation ? "newer" : "older", profile_name));
  // Called only for its check; the bytes are dropped. A malformed MAC is reported here with its
  // path instead of later by the SimSensor constructor.
  try {
    p.mac_bytes();
  } catch (const std::invalid_argument& e) {
    throw ScenarioError(fmt::format("{}: {}", in.at("mac"), e.what()));
  }
  return spec;
}

}  // namespace

Scenario parse_scenario(std::string_view json_text) {
  json j;
  try {
    j = json::parse(json_text);
  } catch (const json::exception& e) {
    throw ScenarioError(fmt::format("scenario: not JSON: {}", e.what()));
  }
  Scenario s;
  Fields in(j, "scenario");
  in.with("pacing", [&](const json& v, const std::string& p) {
    const auto name = v.get<std::string>();
    if (name == "realtime")
      s.pacing = Pacing::realtime;
    else if (name == "manual")
      s.pacing = Pacing::manual;
    else
      throw ScenarioError(fmt::format("{}: \"realtime\" or \"manual\", not \"{}\"", p, name));
  });
  // Read before the sensors whatever the order in the file, because their default seeds derive
  // from it: a seed of 7 gives the first three sensors 7, 8 and 9 unless they set their own.
  std::uint64_t seed = 1;
  in.get("seed", seed);
  in.with("sensors", [&](const json& v, const std::string& p) {
    if (!v.is_array()) throw ScenarioError(p + ": expected a list");
    for (std::size_t i = 0; i < v.size(); ++i)
      s.sensors.push_back(read_sensor(v[i], fmt::format("sensors[{}]", i), seed + i));
  });
  in.finish();
  // Compares each pair once. Two sensors of the same built-in profile collide here unless the
  // scenario gives them different MACs and radio addresses.
  for (std::size_t i = 0; i < s.sensors.size(); ++i)
    for (std::size_t k = 0; k < i; ++k)
      if (s.sensors[i].profile.radio_address() == s.sensors[k].profile.radio_address() ||
          s.sensors[i].profile.mac == s.sensors[k].profile.mac)
        throw ScenarioError(fmt::format("sensors[{}]: same MAC or address as sensors[{}]", i, k));
  return s;
}

namespace {

// The whole text of a scenario file. Only a regular file is read: opening a FIFO or a device must not
// wait for a writer or read without end.
std::string read_scenario_file(const std::filesystem::path& path) {
  // Builds the exception instead of throwing it, so that each exit below shows its own throw.
  const auto fail = [&](std::string_view why) {
    return ScenarioError(fmt::format("scenario file {} {}", path.string(), why));
  };
  // The file type is known only after fstat(), so the open itself must not block; O_NONBLOCK sees
  // to that for a FIFO without a writer.
  const sensor::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw fail(fmt::format("cannot be read: {}", std::strerror(errno)));
  struct stat st {};
  // Asks the open descriptor, not the path, so the file that is checked is the one that is read.
  if (::fstat(fd.get(), &st) != 0) throw fail(fmt::format("cannot be read: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw fail("is not a regular file");
  // Read one byte past the bound to tell a file at the bound from a longer one.
  std::string text(kScenarioFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    // A signal interrupted the call before any byte arrived; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(fmt::format("cannot be read: {}", std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kScenarioFileLimit) throw fail(fmt::format("is larger than {} KiB", kScenarioFileLimit / 1024));
  if (got == 0) throw fail("is empty");
  // Cuts off the zero padding of the buffer, which the JSON parser would otherwise see as content.
  text.resize(got);
  return text;
}

}  // namespace

Scenario load_scenario(const std::filesystem::path& path) {
  // Outside the try block because these errors already name the file; only those of the parser get
  // the path put in front.
  const std::string text = read_scenario_file(path);
  try {
    return parse_scenario(text);
  } catch (const ScenarioError& e) {
    throw ScenarioError(fmt::format("{}: {}", path.string(), e.what()));
  }
}

std::unique_ptr<SimBackend> make_backend(const Scenario& scenario, Timings timings) {
  auto backend = std::make_unique<SimBackend>(scenario.pacing, timings);
  // Sensors are added in scenario order.
  for (const auto& s : scenario.sensors) backend->add_sensor(s.profile, s.seed, s.faults);
  return backend;
}

std::unique_ptr<SimBackend> backend_from_environment(Timings timings) {
  // A string_view does not promise a terminating zero, so the name goes through a std::string that
  // lives until getenv() returns.
  const char* path = std::getenv(std::string(kScenarioEnv).c_str());
  if (!path || !*path) return nullptr;
  auto backend = make_backend(load_scenario(path), timings);
  const char* stamps = std::getenv(std::string(kSendStampsEnv).c_str());
  if (stamps && *stamps) {
    // One mapping is shared by all sensors, and the slot number keeps their entries apart.
    const auto table = SendStamps::open(stamps);
    const auto sensors = backend->sensors();
    for (std::size_t slot = 0; slot < sensors.size(); ++slot) sensors[slot]->stamp_sends(table, slot);
  }
  return backend;
}

}  // namespace sim
