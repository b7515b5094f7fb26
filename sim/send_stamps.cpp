#include "sim/send_stamps.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace sim {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

}  // namespace

std::shared_ptr<SendStamps> SendStamps::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open send stamps", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (static_cast<std::size_t>(st.st_size) != BYTES && ::ftruncate(fd, BYTES) != 0)) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail("cannot size send stamps", path);
  }
  void* mapped = ::mmap(nullptr, BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);  // the mapping keeps the file
  if (mapped == MAP_FAILED) fail("cannot map send stamps", path);
  return std::shared_ptr<SendStamps>(new SendStamps(static_cast<std::int64_t*>(mapped)));
}

SendStamps::~SendStamps() { ::munmap(slots_, BYTES); }

std::int64_t* SendStamps::entry(std::size_t sensor, std::uint8_t code, std::uint32_t package_index) const {
  if (sensor >= SENSORS || code >= CODES) return nullptr;
  return slots_ + (sensor * CODES + code) * RING + package_index % RING;
}

void SendStamps::record(std::size_t sensor, std::uint8_t code, std::uint32_t package_index, std::int64_t ns) {
  if (auto* at = entry(sensor, code, package_index)) std::atomic_ref<std::int64_t>(*at).store(ns, std::memory_order_release);
}

std::int64_t SendStamps::read(std::size_t sensor, std::uint8_t code, std::uint32_t package_index) const {
  auto* at = entry(sensor, code, package_index);
  return at ? std::atomic_ref<std::int64_t>(*at).load(std::memory_order_acquire) : 0;
}

}  // namespace sim
