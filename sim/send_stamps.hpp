#pragma once
// The moments the simulated sensors' data packets left them, shared with another process through a
// file both map: a benchmark in the application's process reads a packet's send time back in its data
// callback, so the latency across the process boundary is measured without any byte of the packets
// changing. Keyed by the sensor's position in its scenario, the packet's notify code and the index of
// each of its samples in the stream, counted from the stream's first packet as the decoder numbers
// samples, so a batch cut anywhere finds the packet its last sample came in. A ring: a sample index RING
// later takes the same entry, which keeps its index so an overwritten one is not read as another's. Times are the machine's monotonic
// clock in nanoseconds (sensor::perf_now_ns), which every process on it shares.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sim {

inline constexpr std::string_view kSendStampsEnv = "BIOLANE_SIM_SEND_STAMPS";

class SendStamps {
 public:
  static constexpr std::size_t SENSORS = 64;  // positions beyond are not recorded
  static constexpr std::size_t CODES = 32;    // notify codes 0..31
  static constexpr std::size_t RING = 1024;
  static constexpr std::size_t BYTES = SENSORS * CODES * RING * 2 * sizeof(std::int64_t);

  // Maps the table at `path`, made (zeroed) when missing or of another size. Throws std::system_error.
  static std::shared_ptr<SendStamps> open(const std::string& path);
  ~SendStamps();
  SendStamps(const SendStamps&) = delete;
  SendStamps& operator=(const SendStamps&) = delete;

  // Stamps the packet holding samples first .. first + count - 1 of its stream.
  void record(std::size_t sensor, std::uint8_t code, std::uint64_t first, std::uint64_t count, std::int64_t ns);
  // The stamp of the packet that held that sample; 0 when none was recorded (or the position or code is
  // out of range).
  std::int64_t read(std::size_t sensor, std::uint8_t code, std::uint64_t sample) const;

 private:
  explicit SendStamps(std::int64_t* slots) : slots_(slots) {}
  // An entry is the sample index plus one (0: never written) and the stamp.
  std::int64_t* entry(std::size_t sensor, std::uint8_t code, std::uint64_t sample) const;

  std::int64_t* const slots_;
};

}  // namespace sim
