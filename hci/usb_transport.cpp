/*
 * Exchanges HCI packets with one USB controller through asynchronous libusb transfers. open claims
 * the slot's interface and starts the event thread; start then installs the handlers on the owner
 * loop and submits the receiving transfers. What they read goes from on_in through the endpoint's
 * framer to deliver, which posts each packet to the owner loop, while send makes one transfer per
 * packet and on_out frees it. The set of transfers in flight, guarded by the mutex, joins the
 * threads: close cancels what it holds, and the event thread releases the device once it is empty.
 */
#include "hci/usb_transport.hpp"

#include <libusb.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>

#include "hci/log.hpp"
#include "hci/packet_framer.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/named_thread.hpp"

namespace hci {

using sensor::Journal;

namespace {
constexpr const char* USB_TAG = "hci.usb";
constexpr int kInTransfers = 4;        // per IN endpoint, so the controller never waits for a buffer
// The longest ACL packet the framer accepts, 4 + 1021 = 1025 octets, is one more than a read
// holds, so it takes two reads.
constexpr int kInBufferSize = 1024;
constexpr std::uint8_t kHciCommandRequestType = 0x20;  // class request to the device, host to device
// The longest single wait for events, and so about how late the event thread may notice that
// kCancelBound has run out.
constexpr auto kEventPoll = std::chrono::milliseconds(100);
constexpr auto kCancelBound = std::chrono::seconds(1);  // cancelled transfers must come back within this

std::string usb_error(int code) { return fmt::format("{} ({})", libusb_error_name(code), libusb_strerror(code)); }

// A negative count is a libusb error and equals no list size, so that device does not match. Ports
// {1, 4} do not match a device behind them at {1, 4, 2}, as the counts differ.
bool in_slot(libusb_device* dev, const UsbSlot& slot) {
  std::uint8_t ports[8];
  const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  return libusb_get_bus_number(dev) == slot.bus && n == static_cast<int>(slot.ports.size()) &&
         std::equal(slot.ports.begin(), slot.ports.end(), ports);
}

// The slot's interface setting in the active configuration.
const libusb_interface_descriptor* find_setting(const libusb_config_descriptor& config, const UsbSlot& slot) {
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& interface = config.interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& setting = interface.altsetting[a];
      // Compared by the numbers in the descriptor, since an interface's place in the array need
      // not be its number.
      if (setting.bInterfaceNumber == slot.interface && setting.bAlternateSetting == slot.alternate) return &setting;
    }
  }
  return nullptr;
}
}  // namespace

// The transport, the event thread and the tasks posted to the owner loop each hold a share.
// Transfers carry only a plain pointer to it, which their callbacks use on the event thread while
// that thread holds its share.
struct UsbTransport::State : std::enable_shared_from_this<UsbTransport::State> {
  std::shared_ptr<sensor::EventLoop> owner;
  std::string spec;
  libusb_context* context = nullptr;
  libusb_device_handle* device = nullptr;
  int interface = 0;
  bool interface_claimed = false;
  // Endpoint addresses; 0 means not found, as endpoint 0 is the control endpoint and no interface
  // lists it.
  std::uint8_t event_in = 0, acl_in = 0, acl_out = 0;
  std::uint16_t vid = 0, pid = 0;

  std::atomic<bool> live{true};   // false once closed or lost: nothing more is read or resubmitted
  std::atomic<bool> stop{false};  // closed: nothing is delivered; the event thread may end once its transfers are back
  std::mutex mutex;
  std::set<libusb_transfer*> in_flight;  // guarded by mutex
  Handlers handlers;                     // owner loop only
  // Each IN endpoint carries packets of one kind. A packet may end inside a read and the next one
  // begin there (a controller that sends no zero-length packet after one that fills its last
  // transfer unit), or span several reads: each endpoint's framer goes on across its reads, which
  // the event thread alone hands over, in order.
  PacketFramer event_framer{PacketType::event,
                            [this](PacketType t, std::span<const std::uint8_t> p) { deliver(t, p); }};
  PacketFramer acl_framer{PacketType::acl, [this](PacketType t, std::span<const std::uint8_t> p) { deliver(t, p); }};

  // Copies the packet, because the framer's bytes are gone when the sink returns and the handler
  // runs later.
  void deliver(PacketType type, std::span<const std::uint8_t> packet) {
    // The packets framed before a loss still reach the host, ahead of the news of the loss.
    owner->post([self = shared_from_this(), type, bytes = Bytes(packet.begin(), packet.end())] {
      if (!self->stop.load(std::memory_order_acquire) && self->handlers.packet) self->handlers.packet(type, bytes);
    });
  }

  // The exchange lets only the first failure through, and none once close has cleared live. It
  // takes no mutex, so on_in may call it while holding one.
  void lose(std::string why) {
    if (!live.exchange(false, std::memory_order_acq_rel)) return;
    log(Journal::WARNING, USB_TAG, fmt::format("usb:{} lost: {}", spec, why));
    owner->post([self = shared_from_this(), why = std::move(why)] {
      // Moved to a local first: a handler that calls close clears handlers on this same loop and
      // would otherwise destroy itself while running.
      auto lost = std::move(self->handlers.lost);
      self->handlers = {};
      if (lost) lost(why);
    });
  }

  // The lock covers both the submission and the insert. A transfer that completes at once makes
  // its callback wait for the mutex; without that, its erase could come before the insert and
  // leave a freed pointer in the set.
  bool submit(libusb_transfer* t) {
    std::lock_guard lock(mutex);
    if (!live.load(std::memory_order_acquire)) return false;
    if (libusb_submit_transfer(t) != 0) return false;
    in_flight.insert(t);
    return true;
  }

  // Erased before it is freed, so that close, walking the set under the same mutex, cannot cancel
  // a freed transfer.
  void retire(libusb_transfer* t) {
    {
      std::lock_guard lock(mutex);
      in_flight.erase(t);
    }
    libusb_free_transfer(t);
  }

  // Runs on the event thread when a receiving transfer comes back. A transfer that is not
  // submitted again ends in retire.
  static void LIBUSB_CALL on_in(libusb_transfer* t) {
    auto* s = static_cast<State*>(t->user_data);
    if (t->status == LIBUSB_TRANSFER_COMPLETED && s->live.load(std::memory_order_acquire)) {
      PacketFramer& framer = t->endpoint == s->event_in ? s->event_framer : s->acl_framer;
      framer.feed(std::span(t->buffer, static_cast<std::size_t>(t->actual_length)));
      if (framer.error()) s->lose(*framer.error());
      // Held from the erase to the insert: either close came first and live is false below, or it
      // comes later and finds the resubmitted transfer in the set to cancel.
      std::lock_guard lock(s->mutex);
      s->in_flight.erase(t);
      if (s->live.load(std::memory_order_acquire)) {
        const int rc = libusb_submit_transfer(t);
        if (rc == 0) {
          s->in_flight.insert(t);
          return;
        }
        // Without its transfers the endpoint would go silent.
        s->lose(fmt::format("cannot read endpoint 0x{:02X} again: {}", t->endpoint, usb_error(rc)));
      }
    } else if (t->status != LIBUSB_TRANSFER_CANCELLED && t->status != LIBUSB_TRANSFER_COMPLETED) {
      // A stall, an overflow or an unplugged device ends up here; a cancelled transfer is no loss,
      // as close asked for it.
      s->lose(fmt::format("transfer on endpoint 0x{:02X} ended with status {}", t->endpoint, static_cast<int>(t->status)));
    }
    s->retire(t);
  }

  // send reports only that a packet was queued, so a later failure can reach the host only as a
  // loss.
  static void LIBUSB_CALL on_out(libusb_transfer* t) {
    auto* s = static_cast<State*>(t->user_data);
    if (t->status != LIBUSB_TRANSFER_COMPLETED && t->status != LIBUSB_TRANSFER_CANCELLED)
      s->lose(fmt::format("sending on endpoint 0x{:02X} ended with status {}", t->endpoint, static_cast<int>(t->status)));
    s->retire(t);
  }

  // Submits 4 transfers for each of 2 endpoints, 8 in all. After a failure part way, those already
  // in flight stay there and are retired as they come back, since live is false.
  void submit_receivers() {
    for (int i = 0; i < kInTransfers; ++i) {
      for (const auto& [endpoint, interrupt] : {std::pair{event_in, true}, std::pair{acl_in, false}}) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        auto* buffer = static_cast<unsigned char*>(std::malloc(kInBufferSize));
        if (!t || !buffer) {
          std::free(buffer);
          if (t) libusb_free_transfer(t);
          return lose("out of memory for USB transfers");
        }
        if (interrupt)
          libusb_fill_interrupt_transfer(t, device, endpoint, buffer, kInBufferSize, &State::on_in, this, 0);
        else
          libusb_fill_bulk_transfer(t, device, endpoint, buffer, kInBufferSize, &State::on_in, this, 0);
        // From here on libusb_free_transfer frees the buffer too, so the failure path below must
        // not free it again.
        t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        if (!submit(t)) {
          libusb_free_transfer(t);
          return lose("cannot receive from the controller");
        }
      }
    }
  }

  // The event thread: handles libusb events until stopped and every transfer has come back, then
  // releases the interface, the device and the context, each on its own.
  void run_events() {
    // Set when this thread first sees the stop; kCancelBound counts from then.
    std::optional<std::chrono::steady_clock::time_point> stopping;
    for (;;) {
      timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kEventPoll).count())};
      // The transfer callbacks run inside this call, so the mutex must not be held here: they lock
      // it themselves.
      libusb_handle_events_timeout_completed(context, &tv, nullptr);
      if (!stop.load(std::memory_order_acquire)) continue;
      if (!stopping) stopping = std::chrono::steady_clock::now();
      // close sets stop and clears live under this mutex, so with the lock held no submit can add
      // a transfer any more and an empty set stays empty.
      std::lock_guard lock(mutex);
      if (in_flight.empty()) break;
      if (std::chrono::steady_clock::now() - *stopping > kCancelBound) {
        // Transfers libusb never gave back may still be used by it: keep the device and context.
        log(Journal::WARNING, USB_TAG, fmt::format("usb:{}: {} transfers never came back; the device stays open", spec, in_flight.size()));
        return;
      }
    }
    release();
  }

  // Undoes open_device in reverse order and copes with a state opened only in part, as open leaves
  // it on failure. An unplugged device has no interface left to release, so that error is not
  // logged.
  void release() {
    if (interface_claimed) {
      if (const int rc = libusb_release_interface(device, interface); rc != 0 && rc != LIBUSB_ERROR_NO_DEVICE)
        log(Journal::WARNING, USB_TAG, fmt::format("usb:{}: releasing the interface failed: {}", spec, usb_error(rc)));
    }
    if (device) libusb_close(device);
    device = nullptr;
    if (context) libusb_exit(context);
    context = nullptr;
  }
};

namespace {

// Finds, opens and claims the controller; fills the endpoints. Throws HciError.
void open_device(UsbTransport::State& s, const UsbSlot& slot) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(s.context, &list);
  if (n < 0) throw HciError(fmt::format("usb:{}: cannot list USB devices: {}", s.spec, usb_error(static_cast<int>(n))));
  // The list's references keep `found` alive until libusb_open has taken its own.
  std::unique_ptr<libusb_device*, void (*)(libusb_device**)> guard(list, [](libusb_device** l) { libusb_free_device_list(l, 1); });
  libusb_device* found = nullptr;
  libusb_device_descriptor desc{};
  // The search stops at the first match, so desc still describes `found` afterwards. A device in
  // the slot whose descriptor cannot be read counts as absent.
  for (ssize_t i = 0; i < n && !found; ++i)
    if (in_slot(list[i], slot) && libusb_get_device_descriptor(list[i], &desc) == 0) found = list[i];
  if (!found) throw HciError(fmt::format("no USB device at usb:{}", s.spec));
  s.vid = desc.idVendor;
  s.pid = desc.idProduct;

  libusb_config_descriptor* config = nullptr;
  if (const int rc = libusb_get_active_config_descriptor(found, &config); rc != 0)
    throw HciError(fmt::format("usb:{}: no active configuration: {}", s.spec, usb_error(rc)));
  std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> config_guard(config, libusb_free_config_descriptor);
  const libusb_interface_descriptor* alt = find_setting(*config, slot);
  if (!alt)
    throw HciError(fmt::format("usb:{}: the active configuration has no interface {} setting {}", s.spec,
                               slot.interface, slot.alternate));
  for (int i = 0; i < alt->bNumEndpoints; ++i) {
    const auto& ep = alt->endpoint[i];
    // The low two bits give the transfer type, bit 7 of the address the direction: 0x81 is
    // endpoint 1 IN, 0x02 endpoint 2 OUT. If several endpoints match, the last one stays.
    const int type = ep.bmAttributes & 0x03;
    const bool in = (ep.bEndpointAddress & 0x80) != 0;
    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) s.event_in = ep.bEndpointAddress;
    if (type == LIBUSB_TRANSFER_TYPE_BULK && in) s.acl_in = ep.bEndpointAddress;
    if (type == LIBUSB_TRANSFER_TYPE_BULK && !in) s.acl_out = ep.bEndpointAddress;
  }
  if (!s.event_in || !s.acl_in || !s.acl_out)
    throw HciError(fmt::format("usb:{}: the HCI interface lacks its event or ACL endpoints", s.spec));

  if (const int rc = libusb_open(found, &s.device); rc != 0)
    throw HciError(fmt::format("cannot open usb:{}: {}", s.spec, usb_error(rc)));
  // A kernel driver bound to the interface would make the claim fail; libusb detaches it on
  // claiming and attaches it again on release.
  libusb_set_auto_detach_kernel_driver(s.device, 1);
  s.interface = slot.interface;
  if (const int rc = libusb_claim_interface(s.device, s.interface); rc != 0)
    throw HciError(fmt::format("cannot claim usb:{}: {}", s.spec, usb_error(rc)));
  s.interface_claimed = true;
  // Comes after the claim, because libusb changes the setting of a claimed interface only.
  if (slot.alternate != 0) {
    if (const int rc = libusb_set_interface_alt_setting(s.device, s.interface, slot.alternate); rc != 0)
      throw HciError(fmt::format("usb:{}: cannot select setting {} of interface {}: {}", s.spec, slot.alternate,
                                 slot.interface, usb_error(rc)));
  }
}

}  // namespace

std::shared_ptr<UsbTransport> UsbTransport::open(std::shared_ptr<sensor::EventLoop> owner, const UsbSlot& slot,
                                                 UsbTiming timing) {
  auto state = std::make_shared<State>();
  state->owner = std::move(owner);
  state->spec = slot.name;
  if (const int rc = libusb_init(&state->context); rc != 0)
    throw HciError(fmt::format("usb:{}: libusb unavailable: {}", state->spec, usb_error(rc)));
  try {
    open_device(*state, slot);
  } catch (...) {
    // No event thread exists yet to release what was opened, so it is done here.
    state->release();
    throw;
  }
  return std::shared_ptr<UsbTransport>(new UsbTransport(std::move(state), timing));
}

UsbTransport::UsbTransport(std::shared_ptr<State> state, UsbTiming timing) : state_(std::move(state)), timing_(timing) {
  // Captures the state and not `this`, so the thread does not depend on the transport object. It
  // starts with no transfer in flight, which is no reason to end until stop is set.
  thread_ = sensor::NamedThread("usb_events", [s = state_] { s->run_events(); });
}

UsbTransport::~UsbTransport() { close(); }

std::uint16_t UsbTransport::vendor_id() const { return state_->vid; }
std::uint16_t UsbTransport::product_id() const { return state_->pid; }

// One task does both steps, so the handlers are in place before the first transfer can bring a
// packet.
void UsbTransport::start(Handlers handlers) {
  state_->owner->post([s = state_, handlers = std::move(handlers)]() mutable {
    s->handlers = std::move(handlers);
    s->submit_receivers();
  });
}

bool UsbTransport::send(PacketType type, Bytes packet) {
  State& s = *state_;
  if (!s.live.load(std::memory_order_acquire) || (type != PacketType::command && type != PacketType::acl)) return false;
  libusb_transfer* t = libusb_alloc_transfer(0);
  // A control transfer's buffer begins with the 8-octet setup packet: a 3-octet command takes 11
  // octets, an ACL packet just its own size.
  const std::size_t setup = type == PacketType::command ? LIBUSB_CONTROL_SETUP_SIZE : 0;
  auto* buffer = static_cast<unsigned char*>(std::malloc(setup + packet.size()));
  if (!t || !buffer) {
    std::free(buffer);
    if (t) libusb_free_transfer(t);
    return false;
  }
  std::memcpy(buffer + setup, packet.data(), packet.size());
  if (type == PacketType::command) {
    libusb_fill_control_setup(buffer, kHciCommandRequestType, 0, 0, static_cast<std::uint16_t>(s.interface),
                              static_cast<std::uint16_t>(packet.size()));
    libusb_fill_control_transfer(t, s.device, buffer, &State::on_out, &s, 0);
  } else {
    libusb_fill_bulk_transfer(t, s.device, s.acl_out, buffer, static_cast<int>(packet.size()), &State::on_out, &s, 0);
  }
  t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
  // A refused transfer never reaches on_out, so it is freed here.
  if (!s.submit(t)) {
    libusb_free_transfer(t);
    return false;
  }
  return true;
}

// Only the first call does the work. Off the owner loop it waits up to 1 s for the handlers and
// then up to close_join for the thread, 4 s with the defaults. On the loop it clears the handlers
// directly, since waiting there for a posted task would block the loop that has to run it.
void UsbTransport::close() {
  State& s = *state_;
  {
    // Under the mutex: the event thread, once it sees the stop, releases the context only after this
    // section has last used it.
    std::lock_guard lock(s.mutex);
    if (s.stop.exchange(true, std::memory_order_acq_rel)) return;
    s.live.store(false, std::memory_order_release);
    // Cancelling only asks: each transfer still comes back through its callback on the event
    // thread, which the interrupt below wakes.
    for (auto* t : s.in_flight) libusb_cancel_transfer(t);
    libusb_interrupt_event_handler(s.context);
  }
  // The owner loop lets go of the handlers, so none runs once close has returned.
  if (!s.owner->in_loop_thread()) {
    // Shared with the task, which may still run after the wait below has given up.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (s.owner->post([st = state_, done] {
          st->handlers = {};
          done->set_value();
        }))
      finished.wait_for(kCancelBound);
  } else {
    s.handlers = {};
  }
  if (!thread_.timed_join(timing_.close_join))
    log(Journal::WARNING, USB_TAG, fmt::format("usb:{}: event thread still busy after close; it releases the device when it ends", s.spec));
}

}  // namespace hci
