// The libusb functions the USB transport calls, over one simulated controller. A transfer completes
// only inside libusb_handle_events_timeout_completed, on the thread that calls it, as with libusb.

#include "tests/hci/fake_libusb.hpp"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

// Simulates the libusb calls around one process-wide Bus, where reads queued by a test meet the IN
// transfers the transport has submitted. Each endpoint pairs the two in order of arrival,
// whichever side comes first, and a paired transfer moves to the finished list, as do outgoing and
// cancelled ones. The event-handling call empties that list and runs the callbacks. One mutex
// guards this state, and a condition variable wakes the thread that handles events. Opening,
// claiming and configuring succeed without touching the Bus.
struct libusb_context {};
struct libusb_device {};
struct libusb_device_handle {};

namespace hci::test::fake_usb {
namespace {

// Each change to reads or waiting is made under the mutex, and whoever adds to either calls
// match() before unlocking. So an endpoint is left with spare reads or with waiting transfers, not
// both.
struct Bus {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> reads;  // per IN endpoint
  std::map<std::uint8_t, std::deque<libusb_transfer*>> waiting;         // submitted IN transfers
  std::vector<libusb_transfer*> finished;                               // callbacks still to run
  // Stays set until an event-handling call consumes it, so an interrupt raised before the wait
  // begins still ends that wait.
  bool interrupted = false;

  // Lock held: every waiting transfer with a read for it is finished.
  void match() {
    for (auto& [endpoint, transfers] : waiting) {
      // Indexing may add an empty queue for this endpoint, but to reads, not to the map being
      // iterated.
      auto& queued = reads[endpoint];
      while (!transfers.empty() && !queued.empty()) {
        libusb_transfer* t = transfers.front();
        transfers.pop_front();
        const auto bytes = std::move(queued.front());
        queued.pop_front();
        // A read longer than the buffer is cut and its tail dropped: 20 bytes for a transfer of
        // length 16 deliver 16, while 6 bytes deliver 6.
        const std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(t->length));
        std::memcpy(t->buffer, bytes.data(), n);
        t->actual_length = static_cast<int>(n);
        t->status = LIBUSB_TRANSFER_COMPLETED;
        finished.push_back(t);
      }
    }
  }
};

// Built on first use, which C++ makes thread-safe, so no caller depends on static initialisation
// order.
Bus& bus() {
  static Bus b;
  return b;
}

// Only its address matters: it is the one entry of the device list.
libusb_device the_device;

libusb_endpoint_descriptor endpoint(std::uint8_t address, std::uint8_t type, std::uint16_t size) {
  libusb_endpoint_descriptor e{};
  e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
  e.bDescriptorType = LIBUSB_DT_ENDPOINT;
  e.bEndpointAddress = address;
  e.bmAttributes = type;
  e.wMaxPacketSize = size;
  return e;
}

const libusb_endpoint_descriptor kEndpoints[] = {endpoint(EVENT_IN, LIBUSB_TRANSFER_TYPE_INTERRUPT, 16),
                                                 endpoint(ACL_IN, LIBUSB_TRANSFER_TYPE_BULK, 64),
                                                 endpoint(ACL_OUT, LIBUSB_TRANSFER_TYPE_BULK, 64)};

libusb_interface_descriptor hci_setting() {
  libusb_interface_descriptor s{};
  s.bInterfaceNumber = 0;
  s.bAlternateSetting = 0;
  // Must equal the length of kEndpoints, since a reader of the descriptor walks that array by this
  // count.
  s.bNumEndpoints = 3;
  // Wireless class with subclass 1 and protocol 1 is the USB code for a Bluetooth controller.
  s.bInterfaceClass = LIBUSB_CLASS_WIRELESS;
  s.bInterfaceSubClass = 0x01;
  s.bInterfaceProtocol = 0x01;
  s.endpoint = kEndpoints;
  return s;
}
const libusb_interface_descriptor kSetting = hci_setting();
const libusb_interface kInterface{&kSetting, 1};

libusb_config_descriptor configuration() {
  libusb_config_descriptor c{};
  c.bNumInterfaces = 1;
  c.bConfigurationValue = 1;
  c.interface = &kInterface;
  return c;
}
// Not const, because libusb hands out configurations through a non-const pointer.
libusb_config_descriptor kConfig = configuration();

}  // namespace

void queue_read(std::uint8_t endpoint_address, std::vector<std::uint8_t> bytes) {
  Bus& b = bus();
  std::lock_guard lock(b.mutex);
  b.reads[endpoint_address].push_back(std::move(bytes));
  b.match();
  b.changed.notify_all();
}

}  // namespace hci::test::fake_usb

using hci::test::fake_usb::bus;

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  *ctx = new libusb_context;
  return 0;
}
void LIBUSB_CALL libusb_exit(libusb_context* ctx) { delete ctx; }

// The count leaves out the closing null entry. The array is the caller's until
// libusb_free_device_list deletes it; the device itself is static and needs no unreferencing.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  *list = new libusb_device* [2] { &hci::test::fake_usb::the_device, nullptr };
  return 1;
}
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int) { delete[] list; }
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return hci::test::fake_usb::BUS; }
int LIBUSB_CALL libusb_get_port_numbers(libusb_device*, uint8_t* ports, int length) {
  if (length < 1) return LIBUSB_ERROR_OVERFLOW;
  ports[0] = hci::test::fake_usb::PORT;
  return 1;
}
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* desc) {
  *desc = {};
  desc->bDeviceClass = LIBUSB_CLASS_WIRELESS;
  desc->idVendor = 0x0a12;
  desc->idProduct = 0x0001;
  return 0;
}
int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device*, libusb_config_descriptor** config) {
  *config = &hci::test::fake_usb::kConfig;
  return 0;
}
// The configuration is static, so there is nothing to free.
void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor*) {}

int LIBUSB_CALL libusb_open(libusb_device*, libusb_device_handle** handle) {
  *handle = new libusb_device_handle;
  return 0;
}
void LIBUSB_CALL libusb_close(libusb_device_handle* handle) { delete handle; }
int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle*, int, int) { return 0; }

// Zeroed memory leaves flags clear and the buffer null until the caller fills them in; calloc
// pairs with the free in libusb_free_transfer.
libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int) {
  return static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
}
void LIBUSB_CALL libusb_free_transfer(libusb_transfer* t) {
  // With this flag the transfer owns its buffer, which must then come from malloc.
  if (t && (t->flags & LIBUSB_TRANSFER_FREE_BUFFER)) std::free(t->buffer);
  std::free(t);
}

// IN transfers wait for their reads; everything sent completes at once.
int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* t) {
  auto& b = bus();
  std::lock_guard lock(b.mutex);
  // The direction is the top bit of the address: 0x81 and 0x82 wait for reads, 0x02 and control
  // endpoint 0 do not.
  if (t->endpoint & LIBUSB_ENDPOINT_IN) {
    b.waiting[t->endpoint].push_back(t);
    b.match();
  } else {
    t->actual_length = t->length;
    t->status = LIBUSB_TRANSFER_COMPLETED;
    b.finished.push_back(t);
  }
  b.changed.notify_all();
  return 0;
}

// Finds only IN transfers still waiting. One already finished gives NOT_FOUND and keeps its
// status, and its callback still runs. A cancelled transfer must also stay allocated until its
// callback has run.
int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* t) {
  auto& b = bus();
  std::lock_guard lock(b.mutex);
  for (auto& [endpoint, transfers] : b.waiting) {
    if (const auto it = std::find(transfers.begin(), transfers.end(), t); it != transfers.end()) {
      transfers.erase(it);
      t->status = LIBUSB_TRANSFER_CANCELLED;
      b.finished.push_back(t);
      b.changed.notify_all();
      return 0;
    }
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, timeval* tv, int*) {
  auto& b = bus();
  std::vector<libusb_transfer*> done;
  {
    std::unique_lock lock(b.mutex);
    const auto limit = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    // Returns at once if something is already finished or interrupted; otherwise a time-out of 1 s
    // and 500000 us waits 1.5 s. Running out of time is no error: the list is empty and the result
    // is still 0.
    b.changed.wait_for(lock, limit, [&b] { return !b.finished.empty() || b.interrupted; });
    b.interrupted = false;
    done.swap(b.finished);
  }
  // Runs with the mutex released, because a callback that resubmits its transfer locks it again.
  // Whatever finishes meanwhile waits for the next call.
  for (libusb_transfer* t : done) t->callback(t);
  return 0;
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context*) {
  auto& b = bus();
  std::lock_guard lock(b.mutex);
  b.interrupted = true;
  b.changed.notify_all();
}

// The text is the same whatever the code, so messages built from it do not tell errors apart.
const char* LIBUSB_CALL libusb_error_name(int) { return "LIBUSB_ERROR_OTHER"; }
const char* LIBUSB_CALL libusb_strerror(int) { return "Other error"; }
