#include "duver/callback_gate.hpp"

#include <mutex>

namespace duver {

namespace {
// The gate whose callback the current thread runs.
thread_local const CallbackGate* tls_running = nullptr;
}  // namespace

CallbackGate::Running::Running(const CallbackGate* gate) : outer(tls_running) { tls_running = gate; }
CallbackGate::Running::~Running() { tls_running = outer; }

void CallbackGate::release() {
  if (tls_running == this) {
    released_.store(true, std::memory_order_release);
    return;
  }
  std::unique_lock lock(mutex_);
  released_.store(true, std::memory_order_release);
}

}  // namespace duver
