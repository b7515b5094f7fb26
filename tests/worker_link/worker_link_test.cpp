/*
 * Runs a WorkerLink against a worker inside the test process, whose queue ends the test holds: it
 * takes commands out, answers them by cmd_id and puts results and data as a worker would. A
 * request gets a cmd_id, goes onto the command queue and ends with the whole answer record, or
 * with nullopt on a timeout, a full queue, a lost worker or a stop. The link delivers messages on
 * a thread of its own, so Seen and JournalCapture collect what happened and the tests poll them
 * with eventually. Further tests cover routing by type, the order between the two queues, and
 * starting and stopping.
 */
#include "sensor/worker_link/worker_link.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/waiting.hpp"
#include "tests/support/in_process_worker.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::InProcessWorker;
using test::JournalCapture;
using EndsOn = InProcessWorker::EndsOn;
using Clock = std::chrono::steady_clock;

constexpr auto GENEROUS = 20s;  // a bound that only a fault reaches

// Small limits, so that tests with a full queue or a worker that will not exit still end quickly.
// Tests that need a longer put limit set their own.
WorkerLink::Timings short_timings() {
  WorkerLink::Timings t;
  t.put_limit = 200ms;
  t.terminate_put_limit = 200ms;
  t.worker_exit_limit = 100ms;
  t.signal_exit_limit = 200ms;
  return t;
}

// What the callbacks saw, in order: "<type>" for the three message callbacks, "<type>@<mac>" (or
// "@-" without a MAC) for device messages.
class Seen {
 public:
  // Entry and message are added under one lock, so the same index in both lists means the same
  // callback.
  void add(std::string entry, WireRecord msg) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    messages_.push_back(std::move(msg));
  }
  // Returns a copy, so a test can compare or walk it while callbacks go on adding.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<WireRecord> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool has(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  std::vector<WireRecord> messages_;
};

class LinkTest : public ::testing::Test {
 protected:
  void make_link(EndsOn ends_on = EndsOn::sigterm, QueueSizes sizes = {}, WorkerLink::Timings timings = short_timings()) {
    link = std::make_unique<WorkerLink>(
        WorkerLink::Options{sizes, {}, timings, test::in_process_launcher(worker, ends_on)});
  }
  // A link whose launcher counts the workers it starts.
  void make_counting_link(int& launches) {
    // The count is held by reference, so the test's int must be alive whenever start() may launch
    // a worker.
    link = std::make_unique<WorkerLink>(WorkerLink::Options{
        {}, {}, short_timings(), [this, &launches](const WorkerSettings& s, WorkerQueueEnds ends) {
          ++launches;
          return test::in_process_launcher(worker, EndsOn::sigterm)(s, std::move(ends));
        }});
  }
  void start(EndsOn ends_on = EndsOn::sigterm, QueueSizes sizes = {}) {
    make_link(ends_on, sizes);
    link->start();
  }
  // Sets all four message callbacks, so a test that wants its own version of one has to install it
  // after this call.
  void record_callbacks() {
    const auto by_type = [this](const WireRecord& m) { seen.add(m.value("type", std::string()), m); };
    link->on_scan_once_result = by_type;
    link->on_scan_result = by_type;
    link->on_backend_info = by_type;
    // A missing MAC and an empty one stay apart: an error gives "error@-" for the first and
    // "error@" for the second.
    link->on_device_message = [this](const std::optional<std::string>& mac, const WireRecord& m) {
      seen.add(m.value("type", std::string("?")) + "@" + mac.value_or("-"), m);
    };
  }

  WireRecord next_command() {
    auto cmd = worker->queues.commands().get_for(GENEROUS);
    EXPECT_TRUE(cmd) << "no command reached the worker";
    // After a failure the test goes on with a null record, since the ASSERT macros cannot be used
    // in a function that returns a value.
    return cmd ? *cmd : WireRecord();
  }
  // A failed ASSERT leaves only this helper; the test that called it runs on.
  void put_result(const WireRecord& msg) { ASSERT_TRUE(worker->queues.results().put_for(msg, GENEROUS)); }
  void put_data(const WireRecord& msg) { ASSERT_TRUE(worker->queues.data().put_for(msg, GENEROUS)); }
  void answer(const WireRecord& cmd, const WireRecord& fields = WireRecord::object()) {
    WireRecord result{{"type", "command_result"}, {"cmd_id", cmd["cmd_id"]}};
    // Fields are written last, so one named "type" or "cmd_id" would replace the value set above.
    for (const auto& [key, value] : fields.items()) result[key] = value;
    put_result(result);
  }
  // Everything put before it has gone through the intake once the sentinel has.
  void sync_intake() {
    // The sentinel travels on the results queue, so it vouches for results and not for data. It is
    // seen through on_scan_once_result, so record_callbacks() must have run, and it leaves a
    // "scan_once_result" entry of its own in seen.
    put_result({{"type", "scan_once_result"}, {"devices", "sentinel"}});
    ASSERT_TRUE(eventually([&] {
      for (const auto& m : seen.messages())
        if (m.value("devices", WireRecord()) == "sentinel") return true;
      return false;
    }));
  }

  JournalCapture journal;
  Seen seen;
  // Set by the launcher, so it is null until start() has run, and after a second launch it points
  // at the new worker.
  InProcessWorker* worker = nullptr;
  std::unique_ptr<WorkerLink> link;  // last: stopped before what it uses goes
};

WireRecord init_command(std::string mac = "AA:BB:CC:DD:EE:01") {
  return {{"type", "init"}, {"device_mac", std::move(mac)}};
}

// ---------------------------------------------------------------------------------------------
// Correlated requests

TEST_F(LinkTest, RequestsBeforeStartEndEmptyAtOnceAndLeaveTheRecordAlone) {
  make_link();
  auto sync_cmd = init_command();
  auto async_cmd = init_command();
  EXPECT_EQ(link->send_command_sync(sync_cmd, GENEROUS), std::nullopt);
  auto answer = link->send_command_async(async_cmd, GENEROUS, asio::use_future);
  // The bound is shorter than the request's own 20 s, so a request that waited out its time would
  // fail here.
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
  // No id in the caller's record shows that the request was turned away before it was prepared for
  // sending.
  EXPECT_FALSE(sync_cmd.contains("cmd_id"));
  EXPECT_FALSE(async_cmd.contains("cmd_id"));
  EXPECT_EQ(journal.count_containing("[WorkerLink]"), 0u);
}

TEST_F(LinkTest, RequestsRefuseWhatIsNotAMap) {
  make_link();
  WireRecord list = WireRecord::array();
  EXPECT_THROW(link->send_command(list), std::invalid_argument);
  EXPECT_THROW(link->send_command_sync(list), std::invalid_argument);
  // The exception comes out of the call itself and not through the future, which is why there is
  // no get() here.
  EXPECT_THROW(link->send_command_async(list, 1s, asio::use_future), std::invalid_argument);
}

TEST_F(LinkTest, AnswersOutOfOrderReachTheirOwnCallers) {
  start();
  auto first = init_command("AA:00:00:00:00:01");
  auto second = init_command("AA:00:00:00:00:02");
  auto first_answer = link->send_command_async(first, GENEROUS, asio::use_future);
  auto second_answer = link->send_command_async(second, GENEROUS, asio::use_future);
  const auto sent_first = next_command();
  const auto sent_second = next_command();
  // The caller's record carries the id that travelled.
  EXPECT_EQ(sent_first["cmd_id"], first["cmd_id"]);
  EXPECT_EQ(sent_second["cmd_id"], second["cmd_id"]);
  EXPECT_NE(first["cmd_id"], second["cmd_id"]);

  // Answered in reverse, so matching by order of sending would hand each caller the other's
  // record.
  answer(sent_second, {{"success", true}, {"result", "second"}});
  answer(sent_first, {{"success", true}, {"result", "first"}});
  const auto a = first_answer.get();
  const auto b = second_answer.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["result"], "first");
  EXPECT_EQ((*b)["result"], "second");
  EXPECT_EQ((*a)["cmd_id"], first["cmd_id"]);  // the whole answer record
  EXPECT_EQ(link->pending_count(), 0u);

  // The same record sent again travels with a new id.
  const auto old_id = first["cmd_id"];
  auto again = link->send_command_async(first, GENEROUS, asio::use_future);
  const auto resent = next_command();
  // With a fresh id, a late answer to the first sending cannot be taken for an answer to the
  // second.
  EXPECT_NE(resent["cmd_id"], old_id);
  answer(resent);
  EXPECT_TRUE(again.get());
}

TEST_F(LinkTest, EachRequestCarriesTheMomentItsSenderStopsWaiting) {
  start();
  auto awaited = init_command();
  auto forever = init_command();
  // The link reads the clock somewhere between the two stamps, so the deadline must lie between
  // before + 7000 and after + 7000.
  const auto before = steady_ms(Clock::now());
  link->send_command_async(awaited, 7s, [](std::exception_ptr, std::optional<WireRecord>) {});
  // The current time plus Duration::max() would overflow the clock, so this request has to travel
  // without a deadline.
  link->send_command_async(forever, Duration::max(), [](std::exception_ptr, std::optional<WireRecord>) {});
  const auto after = steady_ms(Clock::now());
  const auto first = next_command();
  // The default of -1 makes a missing deadline fail the lower bound.
  EXPECT_GE(first.value("deadline_ms", std::int64_t{-1}), before + 7000);
  EXPECT_LE(first.value("deadline_ms", std::int64_t{-1}), after + 7000);
  EXPECT_FALSE(next_command().contains("deadline_ms"));  // beyond the clock's range: none
}

TEST_F(LinkTest, BlockingFormReturnsTheAnswer) {
  start();
  auto cmd = init_command();
  // The call blocks its thread until the answer is there, so it runs on another one while this
  // thread plays the worker.
  auto caller = std::async(std::launch::async, [&] { return link->send_command_sync(cmd, GENEROUS); });
  const auto sent = next_command();
  answer(sent, {{"success", true}, {"result", true}});
  const auto result = caller.get();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["result"], true);
  EXPECT_EQ(cmd["cmd_id"], sent["cmd_id"]);
}

TEST_F(LinkTest, AwaitableFormCompletesOnTheCallersLoop) {
  start();
  LoopThread caller("caller");
  auto cmd = init_command();
  auto resumed_on = std::async(std::launch::async, [&] {
    // The coroutine reaches its captures through the temporary lambda, which lives until the end
    // of this statement. That is long enough because run_blocking returns only with the
    // coroutine's result.
    return test::run_blocking(caller.loop(), [&]() -> asio::awaitable<std::pair<EventLoop*, bool>> {
      const auto result = co_await link->send_command_async(cmd, GENEROUS);
      co_return std::pair{EventLoop::current(), result.has_value()};
    }());
  });
  answer(next_command(), {{"success", true}});
  const auto [loop, answered] = resumed_on.get();
  // The answer arrives on the link's side, so finding the caller's loop here shows that the
  // coroutine was resumed where it was awaited.
  EXPECT_EQ(loop, &caller.loop());
  EXPECT_TRUE(answered);
}

TEST_F(LinkTest, LateDuplicateAndUnknownAnswersAreDroppedAndChipFamiliesForwardedAsTheyAre) {
  start();
  record_callbacks();
  auto connect = WireRecord{{"type", "connect"}, {"device_mac", "AA:00:00:00:00:01"}};
  auto connected = link->send_command_async(connect, GENEROUS, asio::use_future);
  const auto sent = next_command();
  // Chip family 0 and an empty MAC are values, not absences.
  answer(sent, {{"device_mac", ""}, {"success", true}, {"chip_type", 0}});
  // Each answer that must be dropped has a MAC of its own, so a wrongly forwarded chip family
  // would show up as a separate entry.
  answer(sent, {{"device_mac", "AA:00:00:00:00:09"}, {"chip_type", 1}});  // duplicate
  put_result({{"type", "command_result"}, {"device_mac", "AA:00:00:00:00:08"}, {"chip_type", 1}});
  put_result({{"type", "command_result"}, {"cmd_id", "never-asked"}, {"device_mac", "X"}, {"chip_type", 1}});
  // An answer without a MAC, or with a null chip family, forwards nothing.
  auto other = init_command();
  auto other_answer = link->send_command_async(other, GENEROUS, asio::use_future);
  answer(next_command(), {{"chip_type", 1}});
  auto third = init_command();
  auto third_answer = link->send_command_async(third, GENEROUS, asio::use_future);
  answer(next_command(), {{"device_mac", "AA:00:00:00:00:03"}, {"chip_type", nullptr}});
  // That nothing was forwarded can be checked only once the intake has handled all of the answers
  // above.
  sync_intake();

  const auto result = connected.get();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["chip_type"], 0);
  EXPECT_TRUE(other_answer.get());
  EXPECT_TRUE(third_answer.get());
  // Just two entries: the chip family with its empty MAC, and the sentinel.
  EXPECT_EQ(seen.entries(), (std::vector<std::string>{"chip_type@", "scan_once_result"}));
  // The MAC is handed over as the callback's own argument and is not repeated in the record.
  EXPECT_EQ(seen.messages()[0].dump(), R"({"type":"chip_type","chip_type":0})");
  EXPECT_EQ(link->pending_count(), 0u);
}

TEST_F(LinkTest, AFailingChipFamilyCallbackLeavesTheAnswerDelivered) {
  start();
  link->on_device_message = [](const std::optional<std::string>&, const WireRecord&) {
    throw std::runtime_error("handle gone");
  };
  auto connect = WireRecord{{"type", "connect"}, {"device_mac", "AA:00:00:00:00:01"}};
  auto connected = link->send_command_async(connect, GENEROUS, asio::use_future);
  answer(next_command(), {{"device_mac", "AA:00:00:00:00:01"}, {"success", true}, {"chip_type", 1}});
  EXPECT_TRUE(connected.get());
  EXPECT_TRUE(eventually([&] { return journal.count_containing("[WorkerLink] Error forwarding chip_type") == 1; }));
  // The error is caught around the forwarding itself. Had it reached the intake's general handler,
  // this line would have been logged.
  EXPECT_EQ(journal.count_containing("Unexpected error"), 0u);
}

TEST_F(LinkTest, UnansweredRequestsEndEmptyWithTheirLogLines) {
  auto timings = short_timings();
  // Far longer than the request's 300 ms; with the short limit the put would end as "queue full"
  // before the caller's wait ran out.
  timings.put_limit = GENEROUS;
  make_link(EndsOn::sigterm, {.commands = 1}, timings);
  link->send_command({{"type", "stop_scan"}});  // holds the only slot, so the request's put waits
  link->start();
  // The caller's wait runs from the call, the request's own from the end of its put, which comes once
  // the worker makes room: here once the caller has given up.
  std::thread make_room([&] {
    EXPECT_TRUE(
        eventually([&] { return journal.count_containing("[WorkerLink] send_command_sync future failed") == 1; }));
    // Takes out the stop_scan and so frees the only slot for the waiting request.
    next_command();
  });
  auto blocking = init_command();
  EXPECT_EQ(link->send_command_sync(blocking, 300ms), std::nullopt);
  make_room.join();
  EXPECT_EQ(journal.count_containing("[WorkerLink] send_command_sync future failed"), 1u);
  // One request logs two lines: the caller gives up after 300 ms, and once the put has gone
  // through, the request's own 300 ms run out as well.
  EXPECT_TRUE(eventually([&] { return journal.count_containing("[WorkerLink] send_command_sync timeout: init") == 1; }));
  EXPECT_EQ(link->pending_count(), 0u);
  // The command still reaches the worker although its caller has left.
  EXPECT_EQ(next_command()["cmd_id"], blocking["cmd_id"]);  // room for the next one

  auto awaited = init_command();
  EXPECT_EQ(link->send_command_async(awaited, 300ms, asio::use_future).get(), std::nullopt);
  EXPECT_EQ(journal.count_containing("[WorkerLink] send_command_async timeout: init"), 1u);
  EXPECT_EQ(link->pending_count(), 0u);
}

TEST_F(LinkTest, AFullCommandQueueEndsRequestsEmptyAfterAboutOneSecond) {
  // The 900 ms bound below makes sense only with this default, so a change to it stops the build
  // here.
  static_assert(WorkerLink::Timings{}.put_limit == 1s);
  auto defaults = WorkerLink::Timings{};
  defaults.terminate_put_limit = 100ms;  // the queue is still full at stop
  make_link(EndsOn::sigterm, {.commands = 1}, defaults);
  link->send_command({{"type", "stop_scan"}});  // the worker reads nothing: the queue stays full
  link->start();
  for (const bool blocking : {true, false}) {
    auto cmd = init_command();
    const auto began = Clock::now();
    const auto result = blocking ? link->send_command_sync(cmd, GENEROUS)
                                 : link->send_command_async(cmd, GENEROUS, asio::use_future).get();
    EXPECT_EQ(result, std::nullopt);
    // Only a lower bound, a little under the 1 s limit, since a busy machine may take longer.
    EXPECT_GE(Clock::now() - began, 900ms);
    EXPECT_EQ(link->pending_count(), 0u);
  }
  EXPECT_EQ(journal.count_containing("[WorkerLink] send_command_sync queue full: init"), 1u);
  EXPECT_EQ(journal.count_containing("[WorkerLink] send_command_async queue full: init"), 1u);
  // With the worker ended, the stop at teardown need not wait out the default exit limits, which
  // this test did not shorten.
  worker->end();
}

TEST_F(LinkTest, ACancelledAwaitKeepsItsEntryUntilTheAnswerWhichStillForwardsTheChipFamily) {
  using namespace asio::experimental::awaitable_operators;
  start();
  record_callbacks();
  LoopThread caller("caller");
  auto connect = WireRecord{{"type", "connect"}, {"device_mac", "AA:00:00:00:00:01"}};
  const auto winner = test::run_blocking(caller.loop(), [&]() -> asio::awaitable<std::size_t> {
    // The operator finishes with whichever side ends first and cancels the other. No answer has
    // been sent yet, so the sleep wins with index 1.
    auto outcome = co_await (link->send_command_async(connect, GENEROUS) || sleep_for(50ms));
    co_return outcome.index();
  }());
  EXPECT_EQ(winner, 1u);
  // Cancelling ends the caller's wait but not the entry, because the answer to a connect still
  // carries the chip family for the device.
  EXPECT_EQ(link->pending_count(), 1u);
  answer(next_command(), {{"device_mac", "AA:00:00:00:00:01"}, {"chip_type", 1}});
  EXPECT_TRUE(eventually([&] { return seen.has("chip_type@AA:00:00:00:00:01"); }));
  EXPECT_EQ(link->pending_count(), 0u);
}

TEST_F(LinkTest, ARequestToAWorkerThatIsGoneEndsEmpty) {
  start();
  worker->queues.commands().close();
  // The link notices the closed queue in its own time, so commands are sent until one throws.
  // Going on earlier could catch the request before the loss is known.
  ASSERT_TRUE(eventually([&] {
    try {
      link->send_command({{"type", "stop_scan"}});
      return false;
    } catch (const QueueClosedError&) {
      return true;  // the link has seen its command queue end
    }
  }));
  auto cmd = init_command();
  EXPECT_EQ(link->send_command_sync(cmd, GENEROUS), std::nullopt);
  EXPECT_EQ(journal.count_containing("not sent, the worker is gone: init"), 1u);
  EXPECT_TRUE(link->worker_gone());
}

TEST_F(LinkTest, AWorkerThatDiesEndsTheWaitsAtOnceTellsTheOwnerAndTheNextStartBringsUpANewOne) {
  int launches = 0;
  make_counting_link(launches);
  std::vector<std::string> losses;
  std::mutex m;
  // The callback runs on a thread of the link, so the list is shared with the test and needs the
  // mutex.
  link->on_worker_lost = [&](const std::string& reason) {
    std::lock_guard lock(m);
    losses.push_back(reason);
  };
  link->start();
  EXPECT_FALSE(link->worker_gone());
  auto awaited = init_command();
  auto blocking = init_command();
  // An hour is far beyond GENEROUS, so only the loss of the worker can end these waits in time.
  auto awaited_answer = link->send_command_async(awaited, 1h, asio::use_future);
  auto blocking_answer = std::async(std::launch::async, [&] { return link->send_command_sync(blocking, 1h); });
  // Taking both commands out first makes sure that both requests are past their put and waiting
  // for answers when the worker dies.
  next_command();
  next_command();
  // Killed: every end of the worker's side closes at once.
  worker->queues.results().close();
  worker->queues.data().close();
  worker->queues.commands().close();
  worker->end();
  ASSERT_EQ(awaited_answer.wait_for(GENEROUS), std::future_status::ready);
  ASSERT_EQ(blocking_answer.wait_for(GENEROUS), std::future_status::ready);
  EXPECT_EQ(awaited_answer.get(), std::nullopt);
  EXPECT_EQ(blocking_answer.get(), std::nullopt);
  EXPECT_TRUE(link->worker_gone());  // known before the requests ended, so each can tell why
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return !losses.empty();
  }));
  // The loss alone takes the link out of its started state, which is what lets the next start()
  // launch again. After a stop(), start() throws instead.
  EXPECT_FALSE(link->started());
  {
    std::lock_guard lock(m);
    EXPECT_EQ(losses, std::vector<std::string>{std::string(WorkerLink::WORKER_GONE)});
  }
  auto refused = init_command();
  EXPECT_EQ(link->send_command_sync(refused, 1h), std::nullopt);
  EXPECT_EQ(journal.count_containing("send_command_sync refused: the radio worker is gone: init"), 1u);

  link->start();
  EXPECT_EQ(launches, 2);
  EXPECT_TRUE(link->started());
  EXPECT_FALSE(link->worker_gone());
  auto fresh = init_command();
  auto fresh_answer = link->send_command_async(fresh, GENEROUS, asio::use_future);
  answer(next_command(), {{"success", true}});
  ASSERT_EQ(fresh_answer.wait_for(GENEROUS), std::future_status::ready);
  EXPECT_EQ(fresh_answer.get().value().value("success", false), true);
  // The explicit stop also comes before losses and m go out of scope, while the fixture's link,
  // which refers to them, lives on.
  link->stop();  // a stop is no loss
  EXPECT_FALSE(link->worker_gone());
  std::lock_guard lock(m);
  EXPECT_EQ(losses.size(), 1u);
}

TEST_F(LinkTest, StopEndsEveryWaitingRequestWithTheEmptyResult) {
  start();
  auto awaited = init_command();
  auto blocking = init_command();
  auto awaited_answer = link->send_command_async(awaited, GENEROUS, asio::use_future);
  auto blocking_answer = std::async(std::launch::async, [&] { return link->send_command_sync(blocking, GENEROUS); });
  next_command();
  next_command();
  // Ended first, so that stop() does not have to use its limits and signals on a worker that
  // stays.
  worker->end();
  link->stop();
  ASSERT_EQ(awaited_answer.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(blocking_answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(awaited_answer.get(), std::nullopt);
  EXPECT_EQ(blocking_answer.get(), std::nullopt);
  EXPECT_EQ(link->pending_count(), 0u);
  // And afterwards at once.
  auto late = init_command();
  EXPECT_EQ(link->send_command_async(late, GENEROUS, asio::use_future).get(), std::nullopt);
}

TEST_F(LinkTest, ABlockingRequestFromACallbackIsRefusedAtOnce) {
  start();
  std::promise<std::optional<WireRecord>> from_callback;
  // The intake runs the callbacks and also delivers the answers. A blocking request from here
  // would wait for an answer that cannot be delivered until it returns, so it has to be refused.
  link->on_backend_info = [&](const WireRecord&) {
    auto cmd = init_command();
    from_callback.set_value(link->send_command_sync(cmd, GENEROUS));
  };
  put_result({{"type", "backend_info"}, {"backend", "duver"}, {"transport", ""}});
  auto result = from_callback.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_EQ(journal.count_containing("[WorkerLink] send_command_sync refused"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Intake

TEST_F(LinkTest, MessagesAreRoutedByType) {
  start();
  record_callbacks();
  const std::vector<std::pair<WireRecord, std::string>> cases = {
      {{{"type", "scan_once_result"}, {"devices", WireRecord::array()}}, "scan_once_result"},
      {{{"type", "devices"}, {"devices", WireRecord::array()}}, "devices"},
      {{{"type", "backend_info"}, {"backend", "duver"}, {"transport", ""}}, "backend_info"},
      {{{"type", "state_changed"}, {"device_mac", "M1"}, {"state", "Ready"}}, "state_changed@M1"},
      {{{"type", "power_changed"}, {"power", 80}}, "power_changed@-"},
      {{{"type", "device_info_update"}, {"device_mac", "M2"}, {"fields", WireRecord::object()}},
       "device_info_update@M2"},
      {{{"type", "error"}, {"device_mac", "M3"}, {"message", "lost"}}, "error@M3"},
      {{{"type", "error"}, {"device_mac", ""}, {"message", "lost"}}, "error@"},
      {{{"type", "error"}, {"message", "scan_once failed: radio off"}}, ""},  // controller log only
      {{{"type", "error"}}, ""},
      {{{"type", "no_such_type"}}, ""},
      {{{"device_mac", "M4"}}, ""},
  };
  std::vector<std::string> expected;
  // All of these go through one queue, so they arrive in table order. An empty route means that no
  // callback may see the message.
  for (const auto& [msg, route] : cases) {
    put_result(msg);
    if (!route.empty()) expected.push_back(route);
  }
  // Results go first only among records that waited as long: the data record follows once they are in.
  ASSERT_TRUE(eventually([&] { return seen.entries().size() == expected.size(); }));
  put_data({{"type", "signal_frame"}, {"device_mac", "M5"}, {"data", WireRecord::array()}});
  expected.push_back("signal_frame@M5");
  EXPECT_TRUE(eventually([&] { return seen.entries().size() == expected.size(); }));
  EXPECT_EQ(seen.entries(), expected);

  // Compares the whole text and the level: counting by substring, the line with the empty message
  // would also match the one with text after it.
  const auto controller_lines = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : journal.lines()) n += line.level == "INFO" && line.text == text;
    return n;
  };
  EXPECT_EQ(controller_lines("[WorkerLink] error: scan_once failed: radio off"), 1u);
  EXPECT_EQ(controller_lines("[WorkerLink] error: "), 1u);
}

TEST_F(LinkTest, MessagesWithoutTheirCallbackAreDroppedSilently) {
  start();
  link->on_device_message = [this](const std::optional<std::string>& mac, const WireRecord& m) {
    seen.add(mac.value_or("-"), m);
  };
  for (const auto* type : {"scan_once_result", "devices", "backend_info"}) put_result({{"type", type}});
  // Put last on the same queue, so once it is seen the three before it have been handled and
  // dropped.
  put_result({{"type", "state_changed"}, {"device_mac", "M1"}});
  EXPECT_TRUE(eventually([&] { return seen.has("M1"); }));
  EXPECT_EQ(seen.entries().size(), 1u);
  EXPECT_EQ(journal.count_containing("[WorkerLink]"), 0u);
}

TEST_F(LinkTest, CallbacksInstalledBeforeStartSeeTheFirstMessage) {
  make_link();
  record_callbacks();
  link->start();
  put_result({{"type", "backend_info"}, {"backend", "duver"}, {"transport", ""}});
  EXPECT_TRUE(eventually([&] { return seen.has("backend_info"); }));
}

TEST_F(LinkTest, ResultsComeBeforeDataThatWaitedAsLong) {
  start();
  record_callbacks();
  std::promise<void> gate;
  std::atomic<bool> held{false};
  // Holds the intake inside a callback until the gate opens. The future is shared because a
  // std::function needs a copyable callable, which a plain future would prevent.
  link->on_backend_info = [&, opened = gate.get_future().share()](const WireRecord&) {
    held = true;
    opened.wait();
  };
  put_result({{"type", "backend_info"}});
  // Without this wait the intake could take some of the records below before it is held, and the
  // order would be left to chance.
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  // While the intake is held, both queues fill.
  put_data({{"type", "signal_frame"}, {"device_mac", "D1"}});
  put_data({{"type", "signal_frame"}, {"device_mac", "D2"}});
  put_result({{"type", "state_changed"}, {"device_mac", "R1"}});
  put_result({{"type", "power_changed"}, {"device_mac", "R2"}});
  gate.set_value();
  EXPECT_TRUE(eventually([&] { return seen.entries().size() == 4; }));
  // The data records were put first and still come last, and within each queue the order of
  // putting is kept.
  EXPECT_EQ(seen.entries(),
            (std::vector<std::string>{"state_changed@R1", "power_changed@R2", "signal_frame@D1", "signal_frame@D2"}));
}

TEST_F(LinkTest, AThrowingCallbackIsLoggedAndTheNextMessageStillDelivered) {
  start();
  record_callbacks();
  // Replaces the recording callback, so this message leaves no entry in seen, only the log line.
  link->on_backend_info = [](const WireRecord&) { throw std::runtime_error("hub not ready"); };
  put_result({{"type", "backend_info"}});
  put_result({{"type", "devices"}});
  EXPECT_TRUE(eventually([&] { return seen.has("devices"); }));
  EXPECT_EQ(journal.count_containing("[WorkerLink] Unexpected error"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Sends that wait for nothing

TEST_F(LinkTest, UncorrelatedSendsPutTheirRecordsAsTheyAreEvenBeforeStart) {
  make_link();
  const WireRecord before_start{{"type", "set_debug_enabled"}, {"enabled", true}};
  link->send_command(before_start);
  link->start();
  const WireRecord intent{{"type", "disconnect"}, {"device_mac", "AA:00:00:00:00:01"}};
  // The period keeps its number type on the way: 2.5 travels as a float here and 1000 as an
  // integer below.
  link->scan_once(2.5);
  EXPECT_TRUE(link->start_scan(1000));
  link->stop_scan();
  link->send_command(intent);
  const std::vector<std::string> expected = {
      before_start.dump(),
      R"({"type":"scan_once","period":2.5})",
      R"({"type":"start_scan","period":1000})",
      R"({"type":"stop_scan"})",
      intent.dump(),
  };
  // Comparing the dumped text also shows that nothing was added, such as a cmd_id or a deadline.
  for (const auto& text : expected) EXPECT_EQ(next_command().dump(), text);
}

TEST_F(LinkTest, UncorrelatedSendsOnAFullQueueDropTheirCommandSayWhyAndReturn) {
  // The link is never started, so nothing empties the queue and the first stop_scan keeps the only
  // slot.
  make_link(EndsOn::sigterm, {.commands = 1});
  link->send_command({{"type", "stop_scan"}});
  link->send_command({{"type", "cancel_reconnect"}, {"device_mac", "M"}});
  link->scan_once(1000);
  // The only one of the four dropped sends that tells its caller; each of them logs a line.
  EXPECT_FALSE(link->start_scan(1000));
  link->stop_scan();
  EXPECT_EQ(journal.count_containing("[WorkerLink] Command queue full"), 4u);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST_F(LinkTest, StopBeforeStartChangesNothingAndStartRunsOnceEvenWhenRacing) {
  int launches = 0;
  make_counting_link(launches);
  link->stop();
  link->send_command({{"type", "stop_scan"}});  // the queues are still open
  {
    // Whichever thread comes second must find the start already made, or a second worker would be
    // launched.
    std::thread other([&] { link->start(); });
    link->start();
    other.join();
  }
  link->start();
  EXPECT_EQ(launches, 1);
  EXPECT_TRUE(link->started());
  EXPECT_EQ(next_command().dump(), R"({"type":"stop_scan"})");
  link->stop();
  // Commands put before the stop can still be read after it, so the worker does find its
  // terminate.
  EXPECT_EQ(next_command().dump(), R"({"type":"terminate"})");
  link->stop();
  EXPECT_FALSE(link->started());
  // A stop is final for this link, while a link whose worker was lost can be started again.
  EXPECT_THROW(link->start(), std::logic_error);
  EXPECT_THROW(link->send_command({{"type", "stop_scan"}}), QueueClosedError);
}

TEST_F(LinkTest, AFailedStartLeavesTheLinkStopped) {
  // A launcher that fails the way a process start does when the system is short of resources.
  link = std::make_unique<WorkerLink>(WorkerLink::Options{
      {}, {}, short_timings(),
      [](const WorkerSettings&, WorkerQueueEnds) -> std::unique_ptr<WorkerChild> {
        throw std::system_error(EAGAIN, std::generic_category(), "posix_spawn");
      }});
  EXPECT_THROW(link->start(), std::system_error);
  EXPECT_FALSE(link->started());
  // The failed start counts as a stop, so a second try is refused with logic_error and does not
  // reach the launcher.
  EXPECT_THROW(link->start(), std::logic_error);
}

TEST_F(LinkTest, StopEndsAWorkerThatDoesNotExitWithinItsBounds) {
  struct Case {
    EndsOn ends_on;
    int sigterms, sigkills;
    bool gave_up;
  };
  // The journal is shared by all three rounds, so the worker that never ends has to come last: its
  // one error line would otherwise be counted in the rounds after it.
  for (const auto& c : {Case{EndsOn::sigterm, 1, 0, false}, Case{EndsOn::sigkill, 1, 1, false},
                        Case{EndsOn::never, 1, 1, true}}) {
    start(c.ends_on);
    const auto* const w = worker;
    const auto began = Clock::now();
    link->stop();
    EXPECT_LT(Clock::now() - began, 5s);
    // Read before link.reset(), since the link owns the worker that its launcher returned.
    EXPECT_EQ(w->sigterms, c.sigterms);
    EXPECT_EQ(w->sigkills, c.sigkills);
    EXPECT_EQ(journal.count_containing("[WorkerLink] Error closing radio worker") == 1, c.gave_up);
    link.reset();
  }
}

TEST_F(LinkTest, StopGoesOnWhenTerminateFindsNoRoom) {
  start(EndsOn::sigterm, {.commands = 1});
  // Fills the only slot and nobody takes it out, so the terminate command runs into its put limit
  // and the worker has to be ended by signal.
  link->send_command({{"type", "stop_scan"}});
  const auto began = Clock::now();
  link->stop();
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(journal.count_containing("[WorkerLink] terminate not sent: command queue full"), 1u);
  EXPECT_EQ(worker->sigterms, 1);
}

TEST_F(LinkTest, StopFromACallbackReturns) {
  start();
  std::promise<void> stopped;
  link->on_backend_info = [&](const WireRecord&) {
    // This runs on the thread that delivers the callbacks, so a stop that waited for that delivery
    // to finish would wait for itself.
    link->stop();
    stopped.set_value();
  };
  put_result({{"type", "backend_info"}});
  ASSERT_EQ(stopped.get_future().wait_for(GENEROUS), std::future_status::ready);
  EXPECT_FALSE(link->started());
}

}  // namespace
}  // namespace sensor
