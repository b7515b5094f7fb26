// Serves a rack of simulated USB dongles that hear the simulated sensors of a scenario: each dongle an
// H4 socket "<dir>/<port>" (ports 1-1, 1-2, ...), one per sensor unless told otherwise. A worker started
// with BIOLANE_SIM_DONGLES=<dir> takes them for its USB bus and reaches the sensors through our own BLE
// host. Runs until SIGINT or SIGTERM.
//
//   biolane_sim_dongles <scenario.json> <dir> [dongles]

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sim/controller/dongle_rack.hpp"
#include "sim/scenario.hpp"

namespace {

// Port numbers go up to 255: a dongle beyond could not be named.
constexpr int MAX_DONGLES = 255;

int dongle_count(std::string_view text) {
  int count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc{} || end != text.data() + text.size() || count < 1 || count > MAX_DONGLES)
    throw std::invalid_argument(fmt::format("the number of dongles must be 1 to {}, not '{}'", MAX_DONGLES, text));
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: biolane_sim_dongles <scenario.json> <dir> [dongles]\n");
    return 2;
  }
  // The signals are taken by sigwait below: blocked before any thread starts, so every thread inherits it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    const auto scenario = sim::load_scenario(argv[1]);
    const int dongles = argc > 3 ? dongle_count(argv[3]) : static_cast<int>(scenario.sensors.size());
    if (dongles < 1) throw std::invalid_argument("the number of dongles must be at least 1");
    const std::filesystem::path dir = std::filesystem::absolute(argv[2]);
    std::filesystem::create_directories(dir);
    std::shared_ptr<sim::SimBackend> air = sim::make_backend(scenario);
    auto rack = std::make_unique<hci::SimDongleRack>(air, dir.string());
    std::string ports;
    for (int i = 1; i <= dongles; ++i) {
      const std::string port = "1-" + std::to_string(i);
      rack->plug(port);
      ports += " " + port;
    }
    // A caller waits for this line: every socket listens once it is printed.
    std::printf("serving %d simulated dongles in %s:%s\n", dongles, dir.c_str(), ports.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    rack.reset();  // pulls every dongle and removes its socket
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "biolane_sim_dongles: %s\n", e.what());
    return 2;
  }
}
