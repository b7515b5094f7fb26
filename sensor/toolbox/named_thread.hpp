#pragma once
// A thread with a name and a bounded join. Linux keeps at most 15 bytes of a thread's OS name;
// the full name stays readable through current_thread_name() for logs and reports.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sensor {

// Full name of the calling thread if the kit named it, else empty.
const std::string& current_thread_name();

// Sets the calling thread's full name and its (shortened) OS name.
void set_current_thread_name(std::string name);

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void()> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();  // joins without bound: owners call timed_join or join first

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  bool finished() const;  // body has returned (true for an empty object)
  std::thread::id id() const { return thread_.get_id(); }

  // Waits for the body to end for at most `limit`; true and joined if it did, else detached.
  // A detached body keeps only state it owns itself.
  bool timed_join(std::chrono::nanoseconds limit);
  // Waits for the body to end for at most `limit`; true if it did. The thread stays this object's either way.
  bool wait_for(std::chrono::nanoseconds limit) const;
  // Waits for the body to end: for an owner that has made sure it ends soon.
  void join();

 private:
  struct Done;
  std::string name_;
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

}  // namespace sensor
