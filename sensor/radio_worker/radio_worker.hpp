#pragma once
// The radio worker: the child process that does all radio work. Made in the worker executable's
// main from its arguments and its three queue ends; run() is the process's life: logging set up
// to share the application's controller log, the backend announced ("backend_info", the first
// message), the publisher threads started, the command loop served on the main loop until
// "terminate" (or until the application closes the command queue), then every device cleaned up,
// the staged messages delivered and every loop stopped, each wait bounded.
//
// The handlers of scanning, connections and streams plug in through install(); they reach the
// worker's publisher, loops and radio through the accessors below.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "duver/client.hpp"
#include "sensor/radio_worker/command_dispatcher.hpp"
#include "sensor/radio_worker/command_loop.hpp"
#include "sensor/radio_worker/message_publisher.hpp"
#include "sensor/radio_worker/scanned_devices.hpp"
#include "sensor/radio_worker/worker_channels.hpp"
#include "sensor/radio_worker/worker_devices.hpp"
#include "sensor/radio_worker/worker_handlers.hpp"
#include "sensor/radio_worker/worker_loops.hpp"

namespace sensor {

class RadioWorker {
 public:
  struct Timings {
    CommandLoop::Timings command_loop;
    CommandDispatcher::Timings dispatch;
    MessagePublisher::Timings publishing;
    std::chrono::milliseconds device_cleanup{3000};  // each device's clean-up at shut-down
    std::chrono::milliseconds loop_join{2000};       // each loop thread's end
    std::chrono::milliseconds publisher_join{4000};  // both publisher threads, after the exit rules
    std::chrono::milliseconds capture_keep{2000};    // each sensor's capture kept once the application is gone
  };

  // The application's logger settings.
  struct Options {
    std::string log_dir;  // empty: the journal's default directory
    bool file_output_enabled = true;
    bool debug_enabled = true;
    std::string controller_log_path;  // empty: none to share
    // The first message: the backend chosen at start ("duver", or "bumble" with its dongles).
    WireRecord backend_info = {{"backend", "duver"}, {"transport", ""}};
    // Called on the worker's main thread once main_loop() is known, before any command is read:
    // whatever reports to the main loop (the dongle hot-plug monitor) starts here, so no report of
    // its finds the loop missing.
    std::function<void()> on_main_loop;
    Timings timings;
  };

  // `radio`: the native BLE back end, or null when this machine has none. Shared: every protocol
  // object makes its client through it.
  RadioWorker(Options options, WorkerChannels channels, std::shared_ptr<duver::Backend> radio = nullptr);
  ~RadioWorker();
  RadioWorker(const RadioWorker&) = delete;
  RadioWorker& operator=(const RadioWorker&) = delete;

  // Before run().
  void install(std::unique_ptr<ScanHandlers> scan);
  void install(std::unique_ptr<ConnectionHandlers> connections);
  void install(std::unique_ptr<StreamHandlers> streams);

  // The whole life of the worker, on the calling (main) thread. True when every thread it started
  // has ended; false when one overran its bound and still runs (the process must then end without
  // running destructors).
  bool run();

  // For the handlers.
  MessagePublisher& publisher() { return publisher_; }
  WorkerLoops& loops() { return loops_; }
  WorkerDevices& devices() { return devices_; }
  // The sensors the scans saw: filled by the scan rounds, read by the connect.
  ScannedDevices& scanned() { return scanned_; }
  const std::shared_ptr<duver::Backend>& radio() const { return radio_; }
  // The installed stream handlers, or null: the connect sequence starts a device's data pump
  // through them and "init" its battery poll.
  StreamHandlers* streams() const { return streams_.get(); }
  bool should_exit() const { return should_exit_.load(); }
  // The main loop while run() serves commands; null before and after. Threads the worker does not
  // stop before the loop ends (the hot-plug monitor, device and dongle loops) reach it only through
  // this presence, which refuses work once the loop has closed.
  std::shared_ptr<LoopPresence> main_loop() const;

  // Sets the exit flag: the command loop ends at its next iteration, producers stop waiting.
  void request_exit();
  // The application is gone (its end of the command queue closed), or the worker is ended from outside
  // (SIGTERM, which the parent's end sends too, or SIGHUP): every open capture is ended where it is, whole,
  // neither exported nor deleted, and no data is handed on after it; where each sensor's capture is kept is
  // logged (the export of a stop that ended it first), then the worker exits, telling each sensor's handle it
  // is gone. Done once, on the main loop, bounded by capture_keep for each sensor; from any other thread the
  // call only hands it there, so a thread that takes the signal is never held by a device's loop. Nothing
  // while the main loop does not run.
  void application_gone();

 private:
  void configure_journal() const;
  void announce_backend();
  void set_main_loop(std::shared_ptr<LoopPresence> loop);
  asio::awaitable<void> run_main(EventLoop& main);
  asio::awaitable<void> cleanup_all_devices();
  void keep_open_captures();
  bool shut_down();

  const Options options_;
  WorkerChannels channels_;
  std::shared_ptr<duver::Backend> radio_;
  std::atomic<bool> should_exit_{false};
  std::atomic<bool> end_asked_{false};  // the application's "terminate" came
  bool captures_kept_ = false;          // main loop only: application_gone() has kept them
  mutable std::mutex main_loop_mutex_;
  std::shared_ptr<LoopPresence> main_loop_;  // guarded by main_loop_mutex_
  MessagePublisher publisher_;
  WorkerLoops loops_;
  WorkerDevices devices_;
  ScannedDevices scanned_;
  std::unique_ptr<ScanHandlers> scan_;
  std::unique_ptr<ConnectionHandlers> connections_;
  std::unique_ptr<StreamHandlers> streams_;
  CommandDispatcher dispatcher_;
  CommandLoop command_loop_;
};

}  // namespace sensor
