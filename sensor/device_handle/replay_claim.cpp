#include "sensor/device_handle/replay_claim.hpp"

namespace sensor {

bool ReplayClaim::claim() {
  std::lock_guard lock(mutex_);
  if (claimed_) return false;
  claimed_ = true;
  sent_ = false;
  stop_asked_ = false;
  return true;
}

void ReplayClaim::release() {
  std::lock_guard lock(mutex_);
  claimed_ = false;
}

bool ReplayClaim::send_unless_stopped(const std::function<void()>& send) {
  // Held while the command is queued: a stop either comes first or is queued behind it.
  std::lock_guard lock(mutex_);
  if (stop_asked_) return false;
  send();
  sent_ = true;
  return true;
}

ReplayClaim::Stop ReplayClaim::stop() {
  std::lock_guard lock(mutex_);
  if (!claimed_) return Stop::no_replay;
  if (sent_) return Stop::to_worker;
  stop_asked_ = true;
  return Stop::before_command;
}

}  // namespace sensor
