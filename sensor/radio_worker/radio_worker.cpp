#include "sensor/radio_worker/radio_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/journal/journal.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sensor/toolbox/settings.hpp"

namespace sensor {

RadioWorker::RadioWorker(Options options, WorkerChannels channels, std::shared_ptr<duver::Backend> radio)
    : options_(std::move(options)),
      channels_(channels),
      radio_(std::move(radio)),
      publisher_(channels.results, channels.data, options_.timings.publishing),
      loops_(options_.timings.loop_join),
      dispatcher_(
          publisher_, loops_,
          [this] {
            end_asked_.store(true);
            request_exit();
          },
          options_.timings.dispatch),
      command_loop_(channels.commands, dispatcher_, should_exit_, [this] { application_gone(); },
                    options_.timings.command_loop) {}

RadioWorker::~RadioWorker() {
  // Nothing of the handlers may run once they are gone.
  publisher_.finish(options_.timings.publisher_join);
  loops_.stop_all();
}

void RadioWorker::install(std::unique_ptr<ScanHandlers> scan) {
  scan_ = std::move(scan);
  dispatcher_.install({scan_.get(), connections_.get(), streams_.get()});
}

void RadioWorker::install(std::unique_ptr<ConnectionHandlers> connections) {
  connections_ = std::move(connections);
  dispatcher_.install({scan_.get(), connections_.get(), streams_.get()});
}

void RadioWorker::install(std::unique_ptr<StreamHandlers> streams) {
  streams_ = std::move(streams);
  dispatcher_.install({scan_.get(), connections_.get(), streams_.get()});
}

void RadioWorker::request_exit() {
  should_exit_.store(true);
  publisher_.begin_exit();
}

void RadioWorker::application_gone() {
  const auto main = main_loop();
  if (!main) return;  // before run() nothing is recorded; after it every device has been cleaned up
  // On the main loop, once: the news that comes a second way finds every capture kept and named.
  if (!main->in_loop_thread()) {
    main->post([this] { application_gone(); });
    return;
  }
  if (std::exchange(captures_kept_, true)) return;
  keep_open_captures();
  request_exit();
}

void RadioWorker::keep_open_captures() {
  for (const std::string& mac : devices_.macs()) {
    const auto device = devices_.find(mac);
    if (!device || !device->kavrin) continue;
    const auto kavrin = device->kavrin;
    // Kept on the protocol loop, which records each notification in the turn that hands it on: every one
    // the application was given is in the capture first, and none is handed on after. A loop that does not
    // get to it in time leaves the keep to be made here.
    auto kept = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto where = kept->get_future();
    const bool posted = device->protocol_loop &&
                        device->protocol_loop->post([kavrin, kept] { kept->set_value(kavrin->keep_capture()); });
    const auto path = posted && where.wait_for(options_.timings.capture_keep) == std::future_status::ready
                          ? where.get()
                          : kavrin->keep_capture();
    if (!path) continue;
    const std::string line = fmt::format("worker ending, capture kept at {}: {}", path->string(), mac);
    Journal::i(RADIO_WORKER_TAG, line, mac);
    Journal::controller(RADIO_WORKER_TAG, line);
  }
}

void RadioWorker::configure_journal() const {
  Journal::_debug_enabled = options_.debug_enabled;  // first: set_log_dir opens the log only when on
  Journal::set_log_dir(options_.log_dir, options_.file_output_enabled, options_.controller_log_path);
  const char* data_log = std::getenv(Journal::DATA_LOG_ENV);
  Journal::set_data_log_enabled(data_log && std::string_view(data_log) == "1");
}

void RadioWorker::announce_backend() {
  const auto& info = options_.backend_info;
  const std::string backend = info.value("backend", "");
  const std::string transport = info.value("transport", "");
  std::vector<std::string> specs;
  for (std::size_t from = 0; !transport.empty() && from <= transport.size();) {
    const auto comma = std::min(transport.find(',', from), transport.size());
    specs.push_back(transport.substr(from, comma - from));
    from = comma + 1;
  }
  // Logged once the journal writes where the application's lines go.
  if (const std::string error = info.value("error", ""); !error.empty()) Journal::e(RADIO_WORKER_TAG, error);
  if (!backend.empty())
    Journal::i(RADIO_WORKER_TAG, fmt::format("BLE backend: {} ({})", backend, specs.empty() ? "native" : py_list(specs)));
  publisher_.publish("backend_info", info);
}

bool RadioWorker::run() {
  configure_journal();
  announce_backend();  // staged: the first message out once the publisher runs
  {
    EventLoop main("RadioWorker main");
    set_main_loop(main.presence());
    publisher_.start();
    if (options_.on_main_loop) options_.on_main_loop();
    main.spawn(run_main(main), [&main](std::exception_ptr e) {
      report_detached_outcome("main loop", e);
      main.stop();
    });
    main.run();
    set_main_loop(nullptr);
  }  // tasks still pending on the main loop end here
  request_exit();
  return shut_down();
}

std::shared_ptr<LoopPresence> RadioWorker::main_loop() const {
  std::lock_guard lock(main_loop_mutex_);
  return main_loop_;
}

void RadioWorker::set_main_loop(std::shared_ptr<LoopPresence> loop) {
  std::lock_guard lock(main_loop_mutex_);
  main_loop_ = std::move(loop);
}

asio::awaitable<void> RadioWorker::run_main(EventLoop& main) {
  co_await command_loop_.run(main);
  co_await cleanup_all_devices();
}

asio::awaitable<void> RadioWorker::cleanup_all_devices() {
  if (!connections_) co_return;
  for (const std::string& mac : connections_->connected_devices()) {
    Journal::i(RADIO_WORKER_TAG, "shutdown: cleaning up device " + mac, mac);
    const auto loop = loops_.command_loop(mac);
    if (loop && !loop->closed()) {
      try {
        co_await run_on(*loop, connections_->cleanup_device(mac, false), options_.timings.device_cleanup);
      } catch (...) {
        Journal::exception(RADIO_WORKER_TAG, "Unexpected error", mac);
      }
    }
    loops_.stop_device_loops(mac);  // blocks the main loop for the bounded joins: shut-down accepts it
    // An end the application did not ask for (a signal from outside, a failure) is told as the loss of the
    // worker it is: a killed worker's is told by the link, which sees these sensors as still connected.
    if (!end_asked_.load()) publisher_.publish("error", {{"device_mac", mac}, {"message", std::string(WORKER_GONE)}});
  }
}

bool RadioWorker::shut_down() {
  const bool publisher_ended = publisher_.finish(options_.timings.publisher_join);
  if (!publisher_ended) Journal::e(RADIO_WORKER_TAG, "publisher did not end in time");
  return loops_.stop_all() && publisher_ended;
}

}  // namespace sensor
