#pragma once
// Test support: what a case changes of its process, put back when the case ends, so that the cases after
// it find the process as it was when their program runs whole in one process (CTest runs each case in a
// process of its own): the environment and the kit's process-wide flags as the case found them, and the
// journal as the process started it (its logs closed, its settings at their defaults, lines kept again
// until a controller log opens). Made before whatever the case starts, so destroyed after it.

#include <unistd.h>

#include <map>
#include <string>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/settings.hpp"

namespace sensor::test {

class ProcessState {
 public:
  ProcessState() = default;
  ~ProcessState() {
    restore_environment();  // first: the journal's default log directory lies under HOME
    Journal::_restart();
    _terminated.store(terminated_);
    _ble_backend_name.set(backend_name_);
    _ble_backend_error.set(backend_error_);
  }
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

 private:
  using Environment = std::map<std::string, std::string>;

  static Environment current_environment() {
    Environment variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string::npos) variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
  }
  // Only what differs is written: a thread the case left behind may still read the environment.
  void restore_environment() const {
    const Environment now = current_environment();
    for (const auto& [name, value] : now)
      if (!environment_.contains(name)) ::unsetenv(name.c_str());
    for (const auto& [name, value] : environment_) {
      const auto it = now.find(name);
      if (it == now.end() || it->second != value) ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  const Environment environment_ = current_environment();
  const bool terminated_ = _terminated.load();
  const std::string backend_name_ = _ble_backend_name.get();
  const std::string backend_error_ = _ble_backend_error.get();
};

}  // namespace sensor::test
