// The dongle pool: leases, reconciliation with the enumeration, one loop per dongle, the options
// that put a client on a dongle, and the backend choice at worker start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "sensor/hci_adapter/backend_choice.hpp"
#include "sensor/hci_adapter/dongle_ids.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "tests/hci_adapter/fake_usb.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {
namespace {

using Specs = std::vector<TransportSpec>;

// A pool over `specs` with `busy` allocated (in that order).
std::unique_ptr<BumbleBackend> pool_with(const Specs& specs, const Specs& busy) {
  // The comparison in the loop also guards the test data: a spec that is misspelt or listed twice
  // would be given another free dongle, and the helper would report the mismatch.
  auto pool = std::make_unique<BumbleBackend>(specs);
  for (const auto& s : busy) EXPECT_EQ(pool->allocate(s)->spec, s);
  return pool;
}

// An expected value of nullopt means that no lease is granted because the whole pool is busy.
struct AllocateCase {
  Specs busy;
  std::optional<TransportSpec> preferred;
  std::optional<TransportSpec> expected;
};

// The preference is only a wish. When it cannot be met, the first free dongle in pool order is
// leased, and with none free the call returns empty at once instead of blocking.
TEST(DonglePool, AllocationPrefersAFreeDongleAndNeverWaits) {
  const std::vector<AllocateCase> cases = {
      {{"A"}, "C", "C"},           // the preferred one is free
      {{"A"}, "A", "B"},           // busy: the first free one
      {{"A"}, "Z", "B"},           // not in the pool
      {{}, std::nullopt, "A"},     // pool order
      {{"A", "B", "C"}, "A", std::nullopt},
  };
  for (const auto& c : cases) {
    auto pool = pool_with({"A", "B", "C"}, c.busy);
    const auto lease = pool->allocate(c.preferred);
    EXPECT_EQ(lease ? std::optional(lease->spec) : std::nullopt, c.expected) << c.preferred.value_or("-");
    // The granted lease counts as busy too: in the first row 3 dongles less 1 busy less 1 just
    // leased leave 1 free, while in the last row 3 less 3 leave 0 with nothing granted.
    EXPECT_EQ(pool->free_count(), 3 - c.busy.size() - (c.expected ? 1 : 0));
  }
}

// A holder that gives its dongle back after the dongle left and came back frees nothing: the
// dongle's new claim stands.
TEST(DonglePool, AStaleLeaseNeverFreesANewerClaim) {
  BumbleBackend pool({"A", "B"});
  const auto old_claim = *pool.allocate("A");
  EXPECT_EQ(pool.reconcile({"B"}), Specs{"A"});  // unplugged while held
  pool.reconcile({"B", "A"});
  // The dongle returns under the same spec, so the spec alone cannot tell the two holders apart.
  // The lease must carry something that differs between claims, which is what release() has to
  // compare.
  const auto new_claim = *pool.allocate("A");
  EXPECT_NE(new_claim, old_claim);
  EXPECT_FALSE(pool.release(old_claim));
  // Only B is free here; a count of 2 would mean that the stale release had freed A under its new
  // holder.
  EXPECT_EQ(pool.free_count(), 1u);
  EXPECT_TRUE(pool.release(new_claim));
  EXPECT_FALSE(pool.release(new_claim));  // twice: nothing more
  EXPECT_FALSE(pool.release({"never-there", 1}));
  EXPECT_EQ(pool.free_count(), 2u);
}

// Departed lists only the dongles that were held when they vanished, because those have a holder
// to be told. In the third row B leaves while free, so the pool shrinks but nothing is reported as
// departed.
struct ReconcileCase {
  Specs pool;
  Specs busy;
  Specs enumeration;
  Specs expected;
  Specs departed;
  const char* logged;  // the update line, or null
};

// The pool keeps the order it had and appends newcomers, so an enumeration of B, A over a pool of
// A, B changes nothing and logs nothing. A spec enumerated twice enters the pool once.
TEST(DonglePool, ReconciliationFollowsTheEnumeration) {
  const std::vector<ReconcileCase> cases = {
      {{"A", "B"}, {}, {"B", "A"}, {"A", "B"}, {}, nullptr},
      {{"A", "B"}, {"B"}, {"A", "C"}, {"A", "C"}, {"B"}, "Dongle pool updated: ['A', 'B'] -> ['A', 'C']"},
      {{"A", "B"}, {}, {"A"}, {"A"}, {}, "Dongle pool updated: ['A', 'B'] -> ['A']"},
      {{"A", "B"}, {"A", "B"}, {}, {}, {"A", "B"}, "Dongle pool updated: ['A', 'B'] -> []"},
      {{}, {}, {"A", "A"}, {"A"}, {}, "Dongle pool updated: [] -> ['A']"},
  };
  for (const auto& c : cases) {
    JournalCapture journal;
    auto pool = pool_with(c.pool, c.busy);
    EXPECT_EQ(pool->reconcile(c.enumeration), c.departed);
    EXPECT_EQ(pool->transport_specs(), c.expected);
    EXPECT_EQ(journal.count_containing("Dongle pool updated"), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(journal.count_containing(c.logged), 1u);
    }
    // Departed dongles are no longer busy; what is left keeps its claims.
    std::set<TransportSpec> still_busy(c.busy.begin(), c.busy.end());
    for (const auto& d : c.departed) still_busy.erase(d);
    // In the second row the pool becomes A and C, and the claim on B goes with B, so 2 less 0 are
    // free.
    EXPECT_EQ(pool->free_count(), c.expected.size() - still_busy.size());
    EXPECT_EQ(pool->has_free(), pool->free_count() > 0);
  }
}

// The name is read by a coroutine running on the loop, so it is the loop's thread that answers and
// not the thread of the test.
std::string thread_name_of(EventLoop& loop) {
  return run_blocking(loop, []() -> asio::awaitable<std::string> { co_return current_thread_name(); }());
}

// The thread's name is the spec behind a fixed prefix, with ":" and "@" replaced by "_"; the
// slash, dot and hyphen stay as they are.
TEST(DonglePool, OneLoopPerDongleKeptWhileItComesAndGoes) {
  BumbleBackend pool({"usb:1-2.3", "h4:/tmp/x@y:z"});
  auto loop = pool.get_loop("usb:1-2.3");
  ASSERT_TRUE(loop);
  EXPECT_EQ(pool.get_loop("usb:1-2.3"), loop);
  EXPECT_EQ(thread_name_of(*loop), "dongle_event_usb_1-2.3");
  EXPECT_EQ(thread_name_of(*pool.get_loop("h4:/tmp/x@y:z")), "dongle_event_h4_/tmp/x_y_z");
  EXPECT_FALSE(pool.get_loop("usb:9-9"));

  // An absent dongle has no loop to hand out, yet the pool must remember the old one for its
  // return. The test's own pointer keeps the first loop alive, so the equality at the end cannot
  // come from a new loop at a reused address.
  pool.reconcile({});
  EXPECT_FALSE(pool.get_loop("usb:1-2.3"));
  pool.reconcile({"usb:1-2.3"});
  EXPECT_EQ(pool.get_loop("usb:1-2.3"), loop);
}

// The spec is handed on unchanged, "!" included, since that mark is part of the dongle's name in
// the pool.
TEST(DonglePool, ClientOptionsNameTheDongle) {
  BumbleBackend pool({"usb:1-3!"});
  EXPECT_EQ(pool.client_kwargs("usb:1-3!").backend,
            (std::map<std::string, std::string>{{"backend", "DuverClientBumble"}, {"cfg", "usb:1-3!"}, {"host_mode", "true"}}));
  EXPECT_EQ(pool.scanner_kwargs("usb:9-9").backend.at("backend"), "DuverScannerBumble");  // also outside the pool

  using duver::dongle::TransportScheme;
  // A spec is split into scheme and rest. A missing rest and an empty one both become nullopt, so
  // "usb" and "usb:" mean the same, and an unknown scheme throws.
  const auto cfg = BumbleBackend::_make_cfg("usb:1-3!");
  EXPECT_EQ(cfg.scheme, TransportScheme::usb);
  EXPECT_EQ(cfg.rest, "1-3!");
  EXPECT_EQ(BumbleBackend::_make_cfg("usb").rest, std::nullopt);
  EXPECT_EQ(BumbleBackend::_make_cfg("usb:").rest, std::nullopt);
  EXPECT_EQ(BumbleBackend::_make_cfg("h4:/run/a:b").rest, "/run/a:b");  // split at the first ":" only
  EXPECT_EQ(BumbleBackend::_make_cfg("h4:/run/a:b").text(), "h4:/run/a:b");
  EXPECT_THROW(BumbleBackend::_make_cfg("serial:/dev/ttyS0"), std::invalid_argument);
}

// A row has one of three outcomes: a pool of dongles, the system's stack when the pool is empty
// without a refusal, or a refusal that gives its reason.
struct ChoiceCase {
  const char* backend;    // BIOLANE_BLE_BACKEND, null when unset
  std::string transport;  // BIOLANE_BUMBLE_TRANSPORT, unset when empty
  std::optional<std::vector<FakeDeviceSpec>> bus;  // nullopt: the bus cannot be listed
  Specs pool;                                      // empty: the system's stack, or none when refused
  std::string logged;                              // the line that must appear; empty: no line at all
  bool lists;                                      // whether the bus was listed
  bool refused = false;                            // no stack may serve
};

// The device shows the HCI class, so detection names it without the "!" mark: port 1 becomes
// usb:1-1.
FakeDeviceSpec dongle_at(std::vector<std::uint8_t> ports) { return {0x0a12, 0x0001, HCI, {HCI}, at(1, std::move(ports))}; }

// Leaves a UNIX socket file at `path`, as an emulator's H4 socket; returns the path.
std::string bound_unix_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // A socket address holds only a short path. If the scratch directory's path is too long, this
  // check fails the test, and the bounded copy below keeps the write inside the address.
  EXPECT_LT(text.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, text.c_str(), std::min(text.size() + 1, sizeof(address.sun_path)));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Binding is what creates the file. Nothing ever listens on it, so the row that accepts this
  // socket passes only if the choice looks at the file and does not try to connect.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);  // the socket file stays
  return text;
}

// The backend value is trimmed and compared without regard to case, and "duver" wins over a named
// transport without touching the bus. Without a transport, a missing dongle or an unlistable bus
// falls back to the system's stack. A transport that was named but cannot be used is refused
// instead, so a user's explicit choice is not silently replaced. Malformed values, such as port
// 300, are refused before the bus is listed.
TEST(BackendChoice, EnvironmentAndDonglesDecide) {
  const ScratchDir dir{"backend_choice"};
  const std::string h4_socket = bound_unix_socket(dir.file("h4"));
  const auto none = std::vector<FakeDeviceSpec>{};
  const auto one = std::vector{dongle_at({1})};
  const std::vector<ChoiceCase> cases = {
      {" DUVER ", "usb:0", one, {}, "", false},
      {"Bumble", "", none, {}, "No USB Bluetooth dongle detected, use native duver", true},
      {nullptr, "", std::nullopt, {}, "No USB Bluetooth dongle detected, use native duver", true},
      {nullptr, "", std::vector{dongle_at({2}), dongle_at({1})}, {"usb:1-1", "usb:1-2"},
       "Use duver_bumble backend, transports=['usb:1-1', 'usb:1-2']", true},
      {"FOO", "", one, {}, R"(BIOLANE_BLE_BACKEND='foo' is not a back end: "duver", "bumble" or unset)", false, true},
      // A dongle named by its address is looked for on the bus, and used only when it is there.
      {"", " usb:0 ", one, {"usb:0"}, "Use duver_bumble backend, transports=['usb:0']", true},
      {"", "usb:1-1", one, {"usb:1-1"}, "Use duver_bumble backend, transports=['usb:1-1']", true},
      {"", "usb:a12:1#0!", one, {"usb:a12:1#0!"}, "transports=['usb:a12:1#0!']", true},
      {"", "h4:" + h4_socket, none, {"h4:" + h4_socket}, "Use duver_bumble backend", false},
      {"", " usb:0 ", none, {},
       "BIOLANE_BUMBLE_TRANSPORT='usb:0' cannot be used: no USB Bluetooth dongle #0 on the USB bus (0 found)", true, true},
      {"", "usb:3-9", one, {}, "BIOLANE_BUMBLE_TRANSPORT='usb:3-9' cannot be used: no USB device at usb:3-9", true, true},
      {"", "usb:10d7:b008", one, {},
       "BIOLANE_BUMBLE_TRANSPORT='usb:10d7:b008' cannot be used: no USB device 10d7:b008 #0 on the USB bus (0 found)", true,
       true},
      {"", "usb:1-1", std::nullopt, {}, "BIOLANE_BUMBLE_TRANSPORT='usb:1-1' cannot be used: ", true, true},
      {"", "h4:" + dir.file("missing").string(), none, {},
       "cannot be used: no socket at " + dir.file("missing").string() + ": No such file or directory", false, true},
      {"", "h4:" + dir.path().string(), none, {}, "cannot be used: " + dir.path().string() + " is not a socket", false,
       true},
      {"", "usb:1-300", one, {},
       "BIOLANE_BUMBLE_TRANSPORT='usb:1-300' cannot be used: port number 300 is out of range (1-255)", false, true},
      {"", "usb:1-2+sco=1", one, {}, "BIOLANE_BUMBLE_TRANSPORT='usb:1-2+sco=1' cannot be used: SCO settings", false, true},
      {"", "bt:1", one, {}, "BIOLANE_BUMBLE_TRANSPORT='bt:1' cannot be used: unknown transport scheme: bt", false, true},
  };
  // Every row gets a fresh script and journal, so the listing count and the logged lines belong to
  // that row alone.
  for (const auto& c : cases) {
    const std::string& logged = c.logged;
    auto script = std::make_shared<FakeBusScript>();
    script->devices = c.bus.value_or(std::vector<FakeDeviceSpec>{});
    script->list_fails = !c.bus;
    JournalCapture journal;
    BackendEnvironment env;
    // The two variables treat empty differently: an empty backend is passed on as set but empty,
    // while an empty transport is reported as unset. The returned pointers refer to the row, which
    // outlives the call.
    env.getenv = [&](const char* name) -> const char* {
      if (std::string_view(name) == BACKEND_ENV) return c.backend;
      return std::string_view(name) == TRANSPORT_ENV && !c.transport.empty() ? c.transport.c_str() : nullptr;
    };
    env.bus = [script] { return std::make_unique<FakeUsbBus>(script); };
    const auto choice = resolve_bumble_backend(env);
    EXPECT_EQ(!choice.refused.empty(), c.refused) << logged;
    if (c.refused) {
      // The reason in the result must hold the same text that the journal is checked for below, so
      // the caller and the log tell one story.
      EXPECT_NE(choice.refused.find(logged), std::string::npos) << choice.refused;
    }
    EXPECT_EQ(choice.pool ? choice.pool->transport_specs() : Specs{}, c.pool) << logged;
    // The fake's count is expected to stay at 0 when the listing fails, so rows with an unlistable
    // bus expect no listing here even though one was attempted.
    EXPECT_EQ(script->log->lists > 0, c.lists && c.bus.has_value()) << logged;
    // Only the row where detection finds the dongles by itself gets here. Its dongles are listed
    // with port 2 first, and the topology must still tie usb:1-1 to the device at port 1.
    if (choice.pool && c.transport.empty()) {
      EXPECT_EQ(choice.topology.at("usb:1-1"), "usb:0a12:0001@1:1");
    }
    if (!logged.empty()) {
      EXPECT_EQ(journal.count_containing(logged), 1u) << logged;
    } else {
      // Choosing "duver" outright is the quiet case: any journal line at all fails it.
      EXPECT_TRUE(journal.lines().empty());
    }
  }
  // The pool made at run time keeps the order it is given, usb:1-2 before usb:1-1; it does no
  // sorting of its own.
  JournalCapture journal;
  const auto runtime = create_runtime_backend({"usb:1-2", "usb:1-1"});
  EXPECT_EQ(runtime->transport_specs(), (Specs{"usb:1-2", "usb:1-1"}));
  EXPECT_EQ(journal.count_containing("Hotplug: switch to duver_bumble backend, transports=['usb:1-2', 'usb:1-1']"), 1u);
}

}  // namespace
}  // namespace sensor::test
