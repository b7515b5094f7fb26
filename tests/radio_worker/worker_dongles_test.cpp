// The worker's dongles: loans to device links and scan rounds, releases and their retries, the
// pool kept in step with hot-plug reports, and transport eviction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "sensor/radio_worker/worker_dongles.hpp"
#include "tests/hci_adapter/fake_usb.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::test {
namespace {

using namespace std::chrono_literals;
using Specs = std::vector<TransportSpec>;

// A transport whose close waits for the test: the eviction is seen while it runs.
class HeldTransport final : public hci::Transport {
 public:
  explicit HeldTransport(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  void start(Handlers) override {}
  bool send(hci::PacketType, hci::Bytes) override { return false; }
  void close() override {
    if (closing_.exchange(true)) return;
    gate_.wait_for(10s);
  }
  std::atomic<bool> closing_{false};

 private:
  std::shared_future<void> gate_;
};

// The worker around the dongles: what they published, asked and cleaned up, recorded.
struct Worker {
  explicit Worker(duver::dongle::TransportOpener opener = duver::dongle::open_h4_socket,
                  std::chrono::milliseconds scan_release_wait = 600ms) {
    env.opener = std::move(opener);
    WorkerDongleHooks hooks;
    hooks.publish = [this](std::string_view type, WireRecord fields) {
      std::lock_guard lock(mutex);
      fields["type"] = std::string(type);
      published.push_back(std::move(fields));
    };
    hooks.main_loop = [this] { return serving ? main.loop().presence() : nullptr; };
    hooks.command_loop = [this](const std::string& mac) -> std::shared_ptr<EventLoop> {
      return mac == "AA:AA:AA:AA:AA:01" ? device.shared_loop() : nullptr;
    };
    hooks.cleanup_and_reconnect = [this](std::string mac) { return cleanup(this, std::move(mac)); };
    hooks.retry_pending_reconnects = [this] { note("retry reconnects"); };
    hooks.retry_pending_scan = [this] { note("retry scan"); };
    WorkerDongleTimings timings;
    timings.scan_release_wait = scan_release_wait;
    dongles = std::make_shared<WorkerDongles>(env, std::move(hooks), timings);
  }
  ~Worker() {
    dongles.reset();
    main.stop();
    device.stop();
  }

  void with_pool(Specs specs, TopologyMap topology = {}) {
    BackendChoice choice;
    choice.pool = std::make_unique<BumbleBackend>(std::move(specs), env.opener, env.timings);
    choice.topology = std::move(topology);
    dongles->adopt(std::move(choice));
  }
  void note(std::string what) {
    std::lock_guard lock(mutex);
    notes.push_back(std::move(what));
  }
  std::vector<std::string> take_notes() {
    std::lock_guard lock(mutex);
    return std::exchange(notes, {});
  }
  std::vector<WireRecord> take_published() {
    std::lock_guard lock(mutex);
    return std::exchange(published, {});
  }
  static asio::awaitable<void> cleanup(Worker* w, std::string mac) {
    w->note("cleanup " + mac + (w->device.loop().in_loop_thread() ? " on its loop" : " elsewhere"));
    co_return;
  }
  // Runs fn on the main loop, as the worker does with hot-plug reports, and waits for it.
  void on_main(std::function<void()> fn) {
    run_blocking(main.loop(), [](std::function<void()> f) -> asio::awaitable<void> {
      f();
      co_return;
    }(std::move(fn)));
  }
  // A claim of the pool's that no device holds (another link's dongle).
  DongleLease hold(const TransportSpec& spec) {
    auto lease = dongles->pool()->allocate(spec);
    EXPECT_TRUE(lease && lease->spec == spec) << spec;
    return lease.value_or(DongleLease{});
  }
  std::string loan(const std::string& mac) {
    auto l = dongles->_assign_dongle(mac);
    return l ? l->lease.spec : "none";
  }

  BackendEnvironment env;
  std::atomic<bool> serving{true};  // the worker serves commands: its main loop is known
  LoopThread main{"RadioWorker main"};
  LoopThread device{"AA:AA:AA:AA:AA:01_event"};
  std::shared_ptr<WorkerDongles> dongles;
  std::mutex mutex;
  std::vector<WireRecord> published;
  std::vector<std::string> notes;
};

const std::string D1 = "AA:AA:AA:AA:AA:01";
const std::string D2 = "AA:AA:AA:AA:AA:02";
const TopologyMap kTopology{{"usb:1-1", "usb:0a12:0001@1:1"}, {"usb:1-2", "usb:0a12:0001@1:2"}};

TEST(WorkerDongles, TheSystemStackNeedsNoDongle) {
  Worker w;
  EXPECT_THROW(w.dongles->_assign_dongle(D1), std::logic_error);
  w.dongles->_release_dongle(D1);
  EXPECT_FALSE(w.dongles->borrow_for_scan());
  EXPECT_FALSE(run_blocking(w.main.loop(), w.dongles->_wait_scan_dongle_release(D1)));
  EXPECT_EQ(w.dongles->backend_info(), (WireRecord{{"backend", "duver"}, {"transport", ""}}));
  EXPECT_TRUE(w.take_notes().empty());
}

TEST(WorkerDongles, ThePoolChosenAtStartLogsItsTopologyAndIsAnnouncedByItsSpecs) {
  JournalCapture log;
  Worker w;
  w.with_pool({"usb:1-1", "usb:1-2"}, kTopology);
  EXPECT_EQ(log.count_containing("dongle topology: usb:1-1=usb:0a12:0001@1:1, usb:1-2=usb:0a12:0001@1:2"), 1u);
  EXPECT_EQ(w.dongles->backend_info(), (WireRecord{{"backend", "bumble"}, {"transport", "usb:1-1,usb:1-2"}}));
}

struct AssignCase {
  const char* what;
  std::optional<TransportSpec> last_dongle;  // where the device last connected
  Specs busy;                                // held by other devices
  TopologyMap topology;                      // the current enumeration's
  std::string expected;
  std::vector<std::string> lines;
};

TEST(WorkerDongles, LinksPreferTheirLastDongleButNeverWaitForIt) {
  const std::vector<AssignCase> cases = {
      {"no affinity", std::nullopt, {}, kTopology, "usb:1-1", {"Assign dongle usb:1-1 to " + D1}},
      {"last dongle free", "usb:1-2", {}, kTopology, "usb:1-2",
       {"Assign preferred dongle usb:1-2 to " + D1 + " (affinity usb:0a12:0001@1:2)", "Assign dongle usb:1-2 to " + D1}},
      {"last dongle busy", "usb:1-2", {"usb:1-2"}, kTopology, "usb:1-1",
       {"Preferred dongle (usb:0a12:0001@1:2) not available for " + D1 + ", fall back to usb:1-1",
        "Assign dongle usb:1-1 to " + D1}},
      {"last dongle moved to another port", "usb:1-2", {}, {{"usb:1-1", "usb:0a12:0001@1:1"}, {"usb:1-2", "usb:0a12:0001@1:7"}},
       "usb:1-1",
       {"Preferred dongle (usb:0a12:0001@1:2) not available for " + D1 + ", fall back to usb:1-1",
        "Assign dongle usb:1-1 to " + D1}},
      {"every dongle busy", std::nullopt, {"usb:1-1", "usb:1-2"}, kTopology, "none", {}},
  };
  for (const auto& c : cases) {
    Worker w;
    w.with_pool({"usb:1-1", "usb:1-2"}, kTopology);
    if (c.last_dongle) {
      // The device's earlier link came up on that dongle and ended.
      std::optional<DongleLease> other;
      if (*c.last_dongle != "usb:1-1") other = w.hold("usb:1-1");
      ASSERT_EQ(w.loan(D1), *c.last_dongle);
      w.dongles->linked(D1);
      w.dongles->_release_dongle(D1);
      if (other) w.dongles->pool()->release(*other);
    }
    w.on_main([&] { w.dongles->_apply_dongle_specs({"usb:1-1", "usb:1-2"}, c.topology); });
    for (const auto& b : c.busy) w.hold(b);
    JournalCapture journal;
    EXPECT_EQ(w.loan(D1), c.expected) << c.what;
    EXPECT_EQ(journal.lines().size(), c.lines.size()) << c.what;
    for (const auto& line : c.lines) EXPECT_EQ(journal.count_containing(line), 1u) << c.what << ": " << line;
  }
}

TEST(WorkerDongles, AnUnreleasedDongleIsGivenBackWhenTheDeviceGetsAnother) {
  Worker w;
  w.with_pool({"usb:1-1", "usb:1-2"});
  ASSERT_EQ(w.loan(D1), "usb:1-1");
  JournalCapture journal;
  ASSERT_EQ(w.loan(D1), "usb:1-2");
  EXPECT_EQ(journal.count_containing("assign dongle usb:1-2 to " + D1 + " overwrites unreleased usb:1-1, releasing old"), 1u);
  EXPECT_EQ(w.dongles->assigned(D1), "usb:1-2");
  EXPECT_EQ(w.dongles->pool()->free_count(), 1u);
  EXPECT_TRUE(w.take_notes().empty());  // no retries for that
}

// Only the end of a link that was up revives exhausted reconnects: a failed attempt's dongle coming
// back must not, or two lost sensors would revive each other's budget without end.
TEST(WorkerDongles, ReleasesRetryTheScanAndReviveReconnectsOnlyForALinkThatWasUp) {
  Worker w;
  w.with_pool({"usb:1-1"});
  JournalCapture journal;
  ASSERT_EQ(w.loan(D1), "usb:1-1");
  w.dongles->_release_dongle(D1);  // the attempt failed before its link came up
  EXPECT_EQ(w.take_notes(), std::vector<std::string>{"retry scan"});
  EXPECT_EQ(journal.count_containing("Release dongle usb:1-1 from " + D1), 1u);

  ASSERT_EQ(w.loan(D1), "usb:1-1");
  w.dongles->linked(D1);
  w.dongles->_release_dongle(D1);
  EXPECT_EQ(w.take_notes(), (std::vector<std::string>{"retry scan", "retry reconnects"}));
  w.dongles->_release_dongle(D1);  // twice: nothing more
  EXPECT_TRUE(w.take_notes().empty());
  EXPECT_EQ(journal.count_containing("Release dongle"), 2u);
  EXPECT_EQ(w.dongles->pool()->free_count(), 1u);
}

// D1 on the one dongle "h4:/nowhere", whose open transport closes only once the test opens the gate;
// the close waits for the gate within `close_bound`.
struct HeldLoan {
  explicit HeldLoan(std::chrono::milliseconds close_bound = duver::dongle::DongleTimings{}.close_bound)
      : w([this](const std::shared_ptr<EventLoop>&, const duver::dongle::BumbleTransportCfg&) {
          held = std::make_shared<HeldTransport>(gate);
          return duver::dongle::OpenedTransport{held, std::nullopt, std::nullopt};
        }) {
    w.env.timings.close_bound = close_bound;
    w.with_pool({"h4:/nowhere"});
    pool = w.dongles->pool();
    EXPECT_EQ(w.loan(D1), "h4:/nowhere");
    auto loop = pool->get_loop("h4:/nowhere");
    run_blocking(*loop, [](std::shared_ptr<BumbleBackend> p, std::shared_ptr<EventLoop> l) -> asio::awaitable<void> {
      p->adapter()->transports().open("h4:/nowhere", l);
      co_return;
    }(pool, loop));
  }
  ~HeldLoan() { open_gate(); }
  void open_gate() {
    if (!gate_open.exchange(true)) close_gate.set_value();
  }

  std::promise<void> close_gate;
  std::shared_future<void> gate = close_gate.get_future().share();
  std::atomic<bool> gate_open{false};
  std::shared_ptr<HeldTransport> held;
  Worker w;
  std::shared_ptr<BumbleBackend> pool;
};

// After a lost link the dongle is freed only once its transport is out of the cache and closed, so
// the next connection on it never meets the dying transport.
TEST(WorkerDongles, ALostLinksDongleIsFreedOnlyAfterItsTransportIsEvicted) {
  HeldLoan loan;
  loan.w.on_main([&] { loan.w.dongles->_release_dongle(D1, true); });
  ASSERT_TRUE(eventually([&] { return loan.held->closing_.load(); }));
  EXPECT_FALSE(loan.pool->adapter()->transports().find("h4:/nowhere"));
  EXPECT_EQ(loan.pool->free_count(), 0u) << "freed while its transport was still closing";
  loan.open_gate();
  EXPECT_TRUE(eventually([&] { return loan.pool->free_count() == 1; }));
}

// A close that outlasts its bound is given up: the dongle is freed while the close still hangs.
TEST(WorkerDongles, AnEvictionWhoseCloseHangsFreesTheDongleAfterItsBound) {
  JournalCapture log;
  HeldLoan loan(100ms);
  loan.w.on_main([&] { loan.w.dongles->_release_dongle(D1, true); });
  EXPECT_TRUE(eventually([&] { return loan.pool->free_count() == 1; }));
  EXPECT_TRUE(loan.held->closing_.load());
  EXPECT_EQ(log.count_containing("discard dongle transport close timeout (6s): h4:/nowhere"), 1u);
}

// At shut-down every cached transport is closed, each within its bound: one whose close hangs
// holds up neither the caller beyond it nor the emptying of the cache.
TEST(WorkerDongles, ShutDownClosesEveryCachedTransportWithinItsBound) {
  std::promise<void> close_gate;
  std::shared_future<void> gate = close_gate.get_future().share();
  std::mutex opened_mutex;
  std::vector<std::shared_ptr<HeldTransport>> opened;
  Worker w([&](const std::shared_ptr<EventLoop>&, const duver::dongle::BumbleTransportCfg&) {
    auto t = std::make_shared<HeldTransport>(gate);
    std::lock_guard lock(opened_mutex);
    opened.push_back(t);
    return duver::dongle::OpenedTransport{t, std::nullopt, std::nullopt};
  });
  const Specs specs{"h4:/nowhere/1", "h4:/nowhere/2"};
  w.with_pool(specs);
  auto pool = w.dongles->pool();
  for (const auto& spec : specs) {
    auto loop = pool->get_loop(spec);
    run_blocking(*loop, [](std::shared_ptr<BumbleBackend> p, std::shared_ptr<EventLoop> l, std::string s) -> asio::awaitable<void> {
      p->adapter()->transports().open(s, l);
      co_return;
    }(pool, loop, spec));
  }

  w.dongles->close_transports(50ms);
  EXPECT_TRUE(pool->adapter()->transports().specs().empty());
  std::lock_guard lock(opened_mutex);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(opened[0]->closing_.load());
  close_gate.set_value();  // the close left behind still runs
  EXPECT_TRUE(eventually([&] { return opened[1]->closing_.load(); }));
}

// Overlapping scan rounds each count their loan: one ending leaves the other's mark.
TEST(WorkerDongles, ScanLoansAreCountedAndAWaitingConnectGetsTheReturnedDongle) {
  Worker w;
  w.with_pool({"usb:1-1", "usb:1-2"});
  auto first = w.dongles->borrow_for_scan();
  auto second = w.dongles->borrow_for_scan();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(w.dongles->borrow_for_scan());
  w.dongles->return_scan_dongle(*first);
  EXPECT_TRUE(w.dongles->scan_borrowed());
  ASSERT_EQ(w.loan(D2), "usb:1-1");

  JournalCapture journal;
  auto waiting = asio::co_spawn(w.main.loop().context(), w.dongles->_wait_scan_dongle_release(D1), asio::use_future);
  ASSERT_TRUE(eventually([&] { return journal.count_containing("No free dongle for " + D1) == 1; }));
  w.dongles->return_scan_dongle(*second);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const auto loan = waiting.get();
  ASSERT_TRUE(loan);
  EXPECT_EQ(loan->lease.spec, "usb:1-2");
  EXPECT_EQ(journal.count_containing("No free dongle for " + D1 + ", waiting for in-flight scan to release"), 1u);
  EXPECT_FALSE(w.dongles->scan_borrowed());

  // A loan that outlasts the wait: nothing, after the wait.
  w.dongles->_release_dongle(D1);
  auto third = w.dongles->borrow_for_scan();
  ASSERT_TRUE(third);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_blocking(w.main.loop(), w.dongles->_wait_scan_dongle_release(D1)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
}

// A connect waiting while a scan holds a dongle takes whichever dongle is freed first, woken by the
// freeing itself: the wait's bound is far beyond the test's.
TEST(WorkerDongles, AConnectWaitingForAScansDongleProceedsAsSoonAsADongleIsFreed) {
  struct Case {
    const char* what;
    std::function<void(Worker&, const DongleLease& scan)> free_one;
    TransportSpec expected;
  };
  const Case cases[] = {
      {"the scan gives its dongle back", [](Worker& w, const DongleLease& scan) { w.dongles->return_scan_dongle(scan); },
       "usb:1-1"},
      {"another link gives its dongle back", [](Worker& w, const DongleLease&) { w.dongles->_release_dongle(D2); }, "usb:1-2"},
      {"a dongle is plugged in",
       [](Worker& w, const DongleLease&) {
         w.on_main([&] { w.dongles->_apply_dongle_specs({"usb:1-1", "usb:1-2", "usb:1-3"}, std::nullopt); });
       },
       "usb:1-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Worker w(duver::dongle::open_h4_socket, 10min);
    w.with_pool({"usb:1-1", "usb:1-2"});
    const auto scan = w.dongles->borrow_for_scan();
    ASSERT_TRUE(scan);
    ASSERT_EQ(w.loan(D2), "usb:1-2");
    JournalCapture journal;
    auto waiting = asio::co_spawn(w.device.loop().context(), w.dongles->_wait_scan_dongle_release(D1), asio::use_future);
    ASSERT_TRUE(eventually([&] { return journal.count_containing("No free dongle for " + D1) == 1; }));
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

    c.free_one(w, *scan);
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    const auto loan = waiting.get();
    ASSERT_TRUE(loan);
    EXPECT_EQ(loan->lease.spec, c.expected);
    EXPECT_EQ(w.dongles->assigned(D1), c.expected);
  }
}

struct ReportCase {
  const char* what;
  Specs pool;                     // empty: the system's stack
  std::vector<std::pair<std::string, TransportSpec>> links;  // device -> its dongle
  std::optional<TransportSpec> scanning;                    // a scan round's dongle
  Specs report;
  std::vector<std::string> messages;  // "<type> <field>" in order
  std::vector<std::string> notes;
  std::vector<std::string> lines;
};

TEST(WorkerDongles, HotPlugReportsAreReconciledOnTheMainLoop) {
  const std::vector<ReportCase> cases = {
      {"system stack, no dongle", {}, {}, {}, {}, {}, {}, {}},
      {"system stack, first dongle", {}, {}, {}, {"usb:1-2"}, {"backend_info bumble usb:1-2"}, {"retry scan", "retry reconnects"},
       {"Hotplug: BLE backend switched to bumble (['usb:1-2'])"}},
      {"a dongle plugged in", {"usb:1-1"}, {}, {}, {"usb:1-1", "usb:1-2"}, {"backend_info bumble usb:1-1,usb:1-2"},
       {"retry scan", "retry reconnects"}, {"Dongle pool updated: ['usb:1-1'] -> ['usb:1-1', 'usb:1-2']"}},
      {"an idle dongle pulled", {"usb:1-1", "usb:1-2"}, {}, {}, {"usb:1-1"}, {"backend_info bumble usb:1-1"}, {"retry scan"}, {}},
      {"a linked device's dongle pulled", {"usb:1-1", "usb:1-2"}, {{D1, "usb:1-2"}}, {}, {"usb:1-1"},
       {"error " + D1 + " USB BLE dongle usb:1-2 unplugged", "backend_info bumble usb:1-1"},
       {"cleanup " + D1 + " on its loop", "retry scan"}, {"Dongle usb:1-2 unplugged, disconnecting " + D1}},
      {"a device without command loop", {"usb:1-1", "usb:1-2"}, {{D2, "usb:1-2"}}, {}, {"usb:1-1"},
       {"error " + D2 + " USB BLE dongle usb:1-2 unplugged", "backend_info bumble usb:1-1"}, {"retry scan"}, {}},
      {"a scan's dongle pulled", {"usb:1-1", "usb:1-2"}, {}, "usb:1-1", {"usb:1-2"}, {"backend_info bumble usb:1-2"}, {"retry scan"}, {}},
      {"nothing changed", {"usb:1-1"}, {}, {}, {"usb:1-1"}, {}, {"retry scan"}, {}},
      {"every dongle pulled", {"usb:1-1"}, {}, {}, {}, {"backend_info bumble "}, {"retry scan"}, {}},
  };
  for (const auto& c : cases) {
    Worker w;
    if (!c.pool.empty()) w.with_pool(c.pool);
    for (const auto& [mac, spec] : c.links) {
      std::vector<DongleLease> others;
      for (const auto& s : c.pool)
        if (s != spec) others.push_back(w.hold(s));
      ASSERT_EQ(w.loan(mac), spec) << c.what;
      w.dongles->linked(mac);
      for (const auto& o : others) w.dongles->pool()->release(o);
    }
    if (c.scanning) {
      ASSERT_EQ(w.dongles->borrow_for_scan()->spec, *c.scanning);
    }
    w.take_notes();
    JournalCapture journal;
    w.dongles->_on_dongle_specs_changed(c.report, {});
    w.on_main([] {});  // the posted reconciliation has run
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(w.mutex);
      return w.notes.size() >= c.notes.size();
    })) << c.what;
    std::vector<std::string> messages;
    for (const auto& m : w.take_published()) {
      const std::string type = m["type"];
      messages.push_back(type == "error" ? type + " " + m["device_mac"].get<std::string>() + " " + m["message"].get<std::string>()
                                         : type + " " + m["backend"].get<std::string>() + " " + m["transport"].get<std::string>());
    }
    EXPECT_EQ(messages, c.messages) << c.what;
    auto notes = w.take_notes();  // the clean-up runs on the device's own loop: any order
    auto expected_notes = c.notes;
    std::sort(notes.begin(), notes.end());
    std::sort(expected_notes.begin(), expected_notes.end());
    EXPECT_EQ(notes, expected_notes) << c.what;
    for (const auto& line : c.lines) EXPECT_EQ(journal.count_containing(line), 1u) << c.what << ": " << line;
    EXPECT_EQ(w.dongles->dongle_specs(), c.report) << c.what;
    for (const auto& [mac, spec] : c.links)
      EXPECT_EQ(w.dongles->assigned(mac).has_value(), std::count(c.report.begin(), c.report.end(), spec) == 1) << c.what;
  }
}

// Before the worker serves, and after its main loop has ended and gone while the monitor still runs.
TEST(WorkerDongles, AReportWithoutAMainLoopOnlyRecordsTheList) {
  auto ended = std::make_unique<LoopThread>("RadioWorker main");
  const auto gone = ended->loop().presence();
  ended.reset();
  for (const auto& main : {std::shared_ptr<LoopPresence>(), gone}) {
    WorkerDongleHooks hooks;
    hooks.publish = [](std::string_view, WireRecord) { ADD_FAILURE() << "published without a main loop"; };
    hooks.main_loop = [main] { return main; };
    auto idle = std::make_shared<WorkerDongles>(BackendEnvironment{}, hooks);
    idle->_on_dongle_specs_changed({"usb:1-1"}, {});
    EXPECT_EQ(idle->dongle_specs(), Specs{"usb:1-1"});
    EXPECT_FALSE(idle->pool());
  }
}

// A release that finds the enumeration already without its dongle reconciles the pool itself, and
// announces the change: the later report then finds nothing to announce.
TEST(WorkerDongles, TheReconciliationThatChangesThePoolAnnouncesIt) {
  Worker w;
  w.with_pool({"usb:1-1", "usb:1-2"});
  ASSERT_EQ(w.loan(D1), "usb:1-1");
  w.serving = false;
  w.dongles->_on_dongle_specs_changed({"usb:1-2"}, {});  // recorded only: not applied
  w.serving = true;
  w.on_main([&] { w.dongles->_release_dongle(D1); });
  w.dongles->_on_dongle_specs_changed({"usb:1-2"}, {});  // the same list, now applied
  w.on_main([] {});
  std::vector<std::string> announced;
  for (const auto& m : w.take_published())
    if (m["type"] == "backend_info") announced.push_back(m["transport"]);
  EXPECT_EQ(announced, std::vector<std::string>{"usb:1-2"});
  EXPECT_EQ(w.dongles->pool()->transport_specs(), Specs{"usb:1-2"});
}

TEST(WorkerDongles, TheMonitorsReportsReachThePool) {
  auto script = std::make_shared<FakeBusScript>();
  script->devices = {FakeDeviceSpec{0x0a12, 0x0001, HCI, {HCI}, at(1, {1})}};
  Worker w;
  w.with_pool({"usb:1-1"});
  w.dongles->start_monitor([script] { return std::make_unique<FakeUsbBus>(script); });
  script->set_devices({FakeDeviceSpec{0x0a12, 0x0001, HCI, {HCI}, at(1, {1})}, FakeDeviceSpec{0x0a12, 0x0001, HCI, {HCI}, at(1, {2})}});
  EXPECT_TRUE(eventually([&] { return w.dongles->pool()->transport_specs() == Specs{"usb:1-1", "usb:1-2"}; }));
  w.dongles->stop_monitor();
}

}  // namespace
}  // namespace sensor::test
