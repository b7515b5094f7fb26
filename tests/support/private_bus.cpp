/*
 * Starts a D-Bus daemon in a scratch directory and puts a fake BlueZ and a BlueZ back end on it.
 * The PrivateBus constructor writes the configuration, spawns the daemon and blocks until its
 * address arrives through a pipe. That address then goes to both the service and the back end, so
 * the bus has to be up before either is built. bluez_front packs the chain into a single back end
 * and runs one discovery before handing it out.
 */
#include "tests/support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "sensor/toolbox/event_loop.hpp"
#include "tests/support/waiting.hpp"

extern char** environ;

namespace sensor::test {

namespace {

constexpr int kStartLimitMs = 10000;
constexpr auto kStopLimit = std::chrono::seconds(5);

void write_config(const std::filesystem::path& dir) {
  // The stream closes on return, which flushes it, so the daemon spawned next finds the whole
  // file.
  std::ofstream conf(dir / "bus.conf");
  conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig>\n  <type>session</type>\n"
       << "  <listen>unix:path=" << (dir / "socket").string() << "</listen>\n"
       << "  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n"
          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow eavesdrop=\"true\"/>\n"
          "    <allow own=\"*\"/>\n"
          "  </policy>\n</busconfig>\n";
}

// Reads the address line the daemon prints, within the start limit.
std::string read_address(int fd) {
  std::string text;
  // The deadline is set once, so output arriving in pieces can't extend it: after 4000 ms the next
  // poll gets at most 6000.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait for ever, hence the check on what is left first. A
    // poll error counts as a failed start too.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) throw std::runtime_error("dbus-daemon did not start");
    char buf[256];
    const auto n = ::read(fd, buf, sizeof buf);
    // Zero means end of file, which can arrive only because the caller closed its own copy of the
    // write end first.
    if (n <= 0) throw std::runtime_error("dbus-daemon ended before it printed its address");
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

PrivateBus::PrivateBus() {
  write_config(dir_.path());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the bus address");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 3);
  const std::string config = "--config-file=" + dir_.file("bus.conf").string();
  // --nofork keeps the daemon in the spawned process, so pid_ is the one to signal and reap.
  std::string a0 = DBUS_DAEMON_PATH, a1 = config, a2 = "--nofork", a3 = "--print-address=3";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, DBUS_DAEMON_PATH, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("dbus-daemon not started");
  }
  try {
    address_ = read_address(out[0]);
  } catch (...) {
    ::close(out[0]);
    // A constructor that throws gets no destructor call, so the running daemon has to be ended
    // here.
    stop();
    throw;
  }
  ::close(out[0]);
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // WNOHANG yields 0 while the daemon still runs and its pid once it is reaped.
    const bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, kStopLimit);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Makes a second call do nothing, so a reused pid is never signalled.
    pid_ = -1;
  }
}

// Members are built in the order the struct declares them and destroyed in reverse, so the bus
// outlives the service and the back end.
BluezOverSim::BluezOverSim(std::shared_ptr<sim::SimBackend> s, duver::bluez::Timings timings)
    : sensors(std::move(s)),
      service(sensors, bus.address()),
      backend(duver::bluez::make_bluez_backend({bus.address(), "", timings})) {}

namespace {

// Forwards to the BlueZ back end and keeps the bus and the fake BlueZ alive as long as it lives.
class Front final : public duver::Backend {
 public:
  Front(std::shared_ptr<sim::SimBackend> sensors, bool acquire_notify) : chain_(std::move(sensors)) {
    chain_.service.offer_acquire_notify(acquire_notify);
  }
  std::string name() const override { return chain_.backend->name(); }
  asio::awaitable<duver::DiscoveryResult> discover(std::chrono::milliseconds timeout, duver::ClientOptions options) override {
    return chain_.backend->discover(timeout, std::move(options));
  }
  std::unique_ptr<duver::Client> make_client(const duver::DeviceRecord& device, duver::DisconnectCallback on_disconnect,
                                             duver::ClientOptions options) override {
    return chain_.backend->make_client(device, std::move(on_disconnect), std::move(options));
  }

 private:
  BluezOverSim chain_;
};

}  // namespace

std::shared_ptr<duver::Backend> bluez_front(std::shared_ptr<sim::SimBackend> sensors, bool acquire_notify) {
  auto front = std::make_shared<Front>(std::move(sensors), acquire_notify);
  LoopThread scan("bluez-front-scan");
  // The result is dropped, but a discovery that fails or overruns throws here, so no caller gets a
  // front that was not scanned.
  run_blocking(scan.loop(), front->discover(std::chrono::milliseconds(1), {}));
  return front;
}

}  // namespace sensor::test
