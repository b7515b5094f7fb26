/*
 * Keeps a table of packet send times in a file mapped by several processes. open() sizes and maps
 * the file, record() fills one entry for each sample of a packet, and read() looks a sample up by
 * the same position. Both sides use atomic accesses and no lock, with the sample index in each
 * entry telling whose stamp it holds.
 */
#include "sim/send_stamps.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "sensor/toolbox/written_file.hpp"

namespace sim {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

}  // namespace

std::shared_ptr<SendStamps> SendStamps::open(const std::string& path) {
  const int fd = sensor::open_written_file(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) fail("cannot open send stamps", path);
  struct stat st {};
  // A file that already measures BYTES is mapped as it stands, without being cleared.
  if (::fstat(fd, &st) != 0 || (static_cast<std::size_t>(st.st_size) != BYTES && ::ftruncate(fd, BYTES) != 0)) {
    // close() may overwrite errno, which fail() puts into the exception.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail("cannot size send stamps", path);
  }
  void* mapped = ::mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);  // the mapping keeps the file
  if (mapped == MAP_FAILED) fail("cannot map send stamps", path);
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<SendStamps>(new SendStamps(static_cast<std::int64_t*>(mapped)));
}

SendStamps::~SendStamps() { ::munmap(slots_, BYTES); }

std::int64_t* SendStamps::entry(std::size_t sensor, std::uint8_t code, std::uint64_t sample) const {
  if (sensor >= SENSORS || code >= CODES) return nullptr;
  // Two numbers per entry, hence the factor 2. Sensor 1, code 2, sample 1030 gives ((1 * 32 + 2) *
  // 1024 + 6) * 2 = 69644.
  return slots_ + ((sensor * CODES + code) * RING + sample % RING) * 2;
}

void SendStamps::record(std::size_t sensor, std::uint8_t code, std::uint64_t first, std::uint64_t count,
                        std::int64_t ns) {
  for (std::uint64_t sample = first; sample < first + count; ++sample) {
    auto* at = entry(sensor, code, sample);
    // Sensor and code stay the same for the whole loop, so one miss means that no sample can be
    // stored.
    if (!at) return;
    // The stamp first, then the index that makes it readable.
    std::atomic_ref<std::int64_t>(at[1]).store(ns, std::memory_order_relaxed);
    std::atomic_ref<std::int64_t>(at[0]).store(static_cast<std::int64_t>(sample + 1), std::memory_order_release);
  }
}

std::int64_t SendStamps::read(std::size_t sensor, std::uint8_t code, std::uint64_t sample) const {
  auto* at = entry(sensor, code, sample);
  if (!at) return 0;
  // The plus one keeps a zeroed entry from passing as sample 0. Once sample 1029 has replaced
  // sample 5, the entry holds 1030 instead of 6, and a read of sample 5 gives 0.
  const auto key = static_cast<std::int64_t>(sample + 1);
  if (std::atomic_ref<std::int64_t>(at[0]).load(std::memory_order_acquire) != key) return 0;
  const std::int64_t ns = std::atomic_ref<std::int64_t>(at[1]).load(std::memory_order_acquire);
  // Written over while it was read: not this sample's any more.
  return std::atomic_ref<std::int64_t>(at[0]).load(std::memory_order_relaxed) == key ? ns : 0;
}

}  // namespace sim
