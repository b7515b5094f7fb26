/*
 * Runs simulated controllers behind UNIX sockets, one for each named port, on the radio loop of a
 * shared simulated back end. Public methods go through call(), which runs their work on that loop,
 * so the port map needs no lock. Each accepted connection gets a fresh controller that takes over
 * the socket and is given the back end's sensors, and the acceptor is then armed again for the
 * next host.
 */
#include "sim/controller/dongle_rack.hpp"

#include <unistd.h>

#include <asio/local/stream_protocol.hpp>

#include <future>
#include <stdexcept>

namespace hci {

namespace {
constexpr auto kRackCallBound = std::chrono::seconds(5);
}

struct SimDongleRack::Port {
  Port(asio::io_context& io, std::string path_) : path(std::move(path_)), acceptor(io) {}
  std::string path;
  asio::local::stream_protocol::acceptor acceptor;
  std::unique_ptr<SimController> controller;  // the one a host is connected to
};

template <class F>
auto SimDongleRack::call(F fn) const {
  using R = std::invoke_result_t<F>;
  auto& loop = *air_->radio_loop();
  // Runs inline on the loop's own thread, because waiting there for a posted task would block the
  // thread that has to run it.
  if (loop.in_loop_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  if (!loop.post([task] { (*task)(); })) throw std::runtime_error("simulated air stopped");
  if (result.wait_for(kRackCallBound) != std::future_status::ready) throw std::runtime_error("simulated air did not answer");
  return result.get();
}

SimDongleRack::SimDongleRack(std::shared_ptr<sim::SimBackend> air, std::string dir, ControllerOptions options)
    : air_(std::move(air)), dir_(std::move(dir)), options_([&] {
        // These fields replace whatever the caller passed; the stream descriptor is filled in for
        // each accepted host.
        options.loop = air_->radio_loop();
        options.pacing = air_->pacing();
        options.sensor_timings = air_->timings();
        options.host_stream_fd = -1;
        return options;
      }()) {}

SimDongleRack::~SimDongleRack() {
  // call() throws when the loop has stopped or does not answer, and a destructor must not let that
  // escape.
  try {
    call([this] {
      for (auto& [name, port] : ports_) {
        asio::error_code ignored;
        port->acceptor.close(ignored);
        port->controller.reset();
        ::unlink(port->path.c_str());
      }
      ports_.clear();
    });
  } catch (const std::exception&) {
  }
}

std::string SimDongleRack::plug(const std::string& port) {
  return call([this, port] {
    auto& slot = ports_[port];
    // Plugging an occupied port again keeps its socket and any connected host.
    if (slot) return slot->path;
    slot = std::make_shared<Port>(air_->radio_loop()->context(), dir_ + "/" + port);
    ::unlink(slot->path.c_str());
    slot->acceptor.open();
    slot->acceptor.bind(asio::local::stream_protocol::endpoint(slot->path));
    slot->acceptor.listen();
    accept(slot);
    return slot->path;
  });
}

void SimDongleRack::accept(const std::shared_ptr<Port>& port) {
  // The weak pointer lets a port erased by unplug() go away while its accept is still pending.
  port->acceptor.async_accept([this, weak = std::weak_ptr(port)](asio::error_code ec, asio::local::stream_protocol::socket s) {
    auto p = weak.lock();
    if (ec || !p) return;  // pulled out
    ControllerOptions o = options_;
    // release() gives up the descriptor, so the socket object does not close it under the
    // controller.
    o.host_stream_fd = s.release();
    p->controller.reset();  // a new host takes the dongle over
    p->controller = std::make_unique<SimController>(o);
    for (auto& sensor : air_->sensors()) p->controller->add_sensor(sensor);
    accept(p);
  });
}

void SimDongleRack::unplug(const std::string& port) {
  call([this, port] {
    auto it = ports_.find(port);
    if (it == ports_.end()) return;
    asio::error_code ignored;
    it->second->acceptor.close(ignored);
    it->second->controller.reset();
    ::unlink(it->second->path.c_str());
    ports_.erase(it);
  });
}

ControllerRecord SimDongleRack::record(const std::string& port) const {
  return call([this, port] {
    auto it = ports_.find(port);
    return it == ports_.end() || !it->second->controller ? ControllerRecord{} : it->second->controller->record();
  });
}

std::size_t SimDongleRack::connections(const std::string& port) const {
  return call([this, port] {
    auto it = ports_.find(port);
    return it == ports_.end() || !it->second->controller ? std::size_t{0} : it->second->controller->connections();
  });
}

}  // namespace hci
