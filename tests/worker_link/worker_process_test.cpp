/*
 * These tests launch real child processes through WorkerProcess and talk to them over LinkQueues.
 * A process test passes the worker ends of the queues to start(), then usually waits for the
 * child's first record, which proves that it is running before the test sends a command, closes a
 * queue or kills it. Results are judged by the records received, by the exceptions thrown on the
 * controller's queue ends and by exit_code(), which is negative when a signal ended the child.
 */
#include "sensor/worker_link/worker_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "sensor/worker_link/worker_queues.hpp"
#include "tests/support/scratch_dir.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Must stay well below the 60s waits in the kill tests, or a plain timeout could pass for a prompt
// wake-up.
constexpr auto PROCESS_PROMPTLY = 5s;
constexpr auto START_LIMIT = 30s;  // a sanitizer build starts slowly on a loaded machine

// Resolves against the running test binary, so the working directory does not matter. The result
// is absolute, as start() refuses a relative path.
std::filesystem::path helper(std::string_view name) {
  return std::filesystem::canonical("/proc/self/exe").parent_path() / name;
}

// Workers of these tests write no log files.
WorkerSettings quiet() {
  WorkerSettings s;
  s.file_output_enabled = false;
  return s;
}

// A timeout marks the test as failed but still returns an empty record, so the caller carries on.
// A fatal assertion cannot be used here because the function returns a value.
WireRecord expect_record(RecordReader& reader) {
  auto r = reader.get_for(START_LIMIT);
  EXPECT_TRUE(r);
  return r ? *r : WireRecord();
}

TEST(WorkerArguments, RoundTrip) {
  // The spaces in both paths check that each one survives as a single argument.
  const WorkerSettings s{"/tmp/logs dir", false, true, "/tmp/logs dir/c.txt", 4242};
  EXPECT_EQ(parse_worker_arguments(worker_arguments(s)), s);
  EXPECT_EQ(parse_worker_arguments({}), WorkerSettings{});
}

TEST(WorkerArguments, RefusesMalformedInput) {
  // In order: a flag without its value, a stray word after a flag, a negative number, a number
  // with trailing characters, and an unknown flag.
  const std::vector<std::vector<std::string>> bad = {
      {"--log-dir"}, {"--debug", "yes"}, {"--parent-pid", "-3"}, {"--parent-pid", "12x"}, {"--shell", "x"}};
  for (const auto& args : bad) EXPECT_THROW(parse_worker_arguments(args), std::invalid_argument) << args[0];
}

TEST(WorkerProcess, DefaultExecutableLiesBesideTheLibrary) {
  const auto path = WorkerProcess::default_executable();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "sensor_radio_worker");
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(WorkerProcess, RefusesARelativeOrMissingExecutable) {
  LinkQueues queues;
  WorkerProcess p;
  EXPECT_THROW(p.start({}, queues.take_worker_ends(), "sensor_radio_worker"), std::invalid_argument);
  // The worker ends of the first queues are already taken, so the second attempt needs a fresh
  // set. The same WorkerProcess is used again, since a refused start must leave it unstarted.
  LinkQueues queues2;
  EXPECT_THROW(p.start({}, queues2.take_worker_ends(), "/nonexistent/sensor_radio_worker"), std::system_error);
  EXPECT_FALSE(p.started());
  EXPECT_FALSE(p.alive());
}

TEST(WorkerProcess, ChildGetsSettingsEnvironmentCleanSignalsAndOnlyItsQueues) {
  LinkQueues queues;
  WorkerProcess p;
  // The spawning thread's blocked signals and the process's ignored ones must not reach the child.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked and ignored signals both survive an exec, so without a reset in start() the child
  // would inherit them.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto old_usr2 = signal(SIGUSR2, SIG_IGN);
  WorkerSettings settings{"/tmp/x", true, false, "", 0};
  settings.data_log_enabled = true;
  p.start(settings, queues.take_worker_ends(), helper("worker_link_probe_child"));
  // Restored only after start() has returned, so that the spawn itself happens under the altered
  // signal state, and later tests do not.
  signal(SIGUSR2, old_usr2);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  const WireRecord report = expect_record(queues.results());
  auto expected_args = worker_arguments(settings);
  // The last argument is the parent pid. The settings hold 0, and start() is expected to put the
  // caller's own pid there.
  expected_args.back() = std::to_string(::getpid());
  EXPECT_EQ(report["args"], WireRecord(expected_args));
  EXPECT_EQ(report["data_log"], "1");
  EXPECT_EQ(report["usr1_blocked"], false);
  EXPECT_EQ(report["usr2_ignored"], false);
  // Standard streams as inherited (a CI run may have none), the three queue ends, nothing else.
  std::set<int> fds(report["fds"].begin(), report["fds"].end());
  // Erasing a descriptor that is not in the set does nothing, so closed standard streams pass too.
  for (int fd : {0, 1, 2}) fds.erase(fd);
  EXPECT_EQ(fds, (std::set<int>{WORKER_CMD_FD, WORKER_RESULT_FD, WORKER_DATA_FD}));
  EXPECT_TRUE(p.alive());
  p.terminate();
  ASSERT_TRUE(p.join_for(PROCESS_PROMPTLY));
  EXPECT_EQ(p.exit_code(), -SIGTERM);
  EXPECT_FALSE(p.alive());
}

TEST(WorkerProcess, AnnouncesBackendFirstThenReadsCommandsPutBeforeItStarted) {
  LinkQueues queues;
  // Both commands wait in the queue before any process exists. The exit code of 0 below shows that
  // the worker got past stop_scan to terminate.
  ASSERT_TRUE(queues.commands().try_put(WireRecord{{"type", "stop_scan"}}));
  ASSERT_TRUE(queues.commands().try_put(WireRecord{{"type", "terminate"}}));
  WorkerProcess p;
  p.start(quiet(), queues.take_worker_ends());
  // On a machine without a system Bluetooth stack it names none and carries the reason.
  const WireRecord info = expect_record(queues.results());
  EXPECT_EQ(info["type"], "backend_info");
  EXPECT_EQ(info["backend"], info.contains("error") ? "" : "duver");
  EXPECT_EQ(info["transport"], "");
  ASSERT_TRUE(p.join_for(START_LIMIT));
  EXPECT_EQ(p.exit_code(), 0);
}

TEST(WorkerProcess, ExitsWithZeroWithinFiveSecondsOfTerminate) {
  LinkQueues queues;
  WorkerProcess p;
  p.start(quiet(), queues.take_worker_ends());
  // Waiting for the first record keeps the slow startup out of the five seconds measured below.
  EXPECT_EQ(expect_record(queues.results())["type"], "backend_info");
  ASSERT_TRUE(queues.commands().try_put(WireRecord{{"type", "terminate"}}));
  EXPECT_TRUE(p.join_for(5s));
  EXPECT_EQ(p.exit_code(), 0);
}

TEST(WorkerProcess, WorkerWritesIntoTheControllerLogItIsGiven) {
  const test::ScratchDir dir{"worker_link"};
  // Not quiet(), because this test needs the file output.
  WorkerSettings settings;
  settings.log_dir = dir.path().string();
  settings.controller_log_path = dir.file("controller.txt").string();
  LinkQueues queues;
  WorkerProcess p;
  p.start(settings, queues.take_worker_ends());
  const WireRecord info = expect_record(queues.results());
  ASSERT_TRUE(queues.commands().try_put(WireRecord{{"type", "terminate"}}));
  // The log is read only after the worker has exited, when its lines are complete.
  ASSERT_TRUE(p.join_for(START_LIMIT));
  std::ifstream file(settings.controller_log_path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The back end it announced, or why it has none; never a back end it does not have.
  if (info.contains("error")) {
    EXPECT_NE(text.find("[ERROR] [biolane] [RadioWorker] " + info["error"].get<std::string>()), std::string::npos) << text;
    EXPECT_EQ(text.find("BLE backend:"), std::string::npos) << text;
  } else {
    EXPECT_NE(text.find("[RadioWorker] BLE backend: duver (native)"), std::string::npos) << text;
  }
  EXPECT_NE(text.find("[RadioWorker] main loop dequeued cmd: terminate, mac=None"), std::string::npos) << text;
}

TEST(WorkerProcess, ExitsWhenTheCommandQueueEnds) {
  LinkQueues queues;
  WorkerProcess p;
  p.start(quiet(), queues.take_worker_ends());
  expect_record(queues.results());
  // The end of the command queue counts as a normal shutdown, hence exit code 0 without a
  // terminate command.
  queues.commands().close();
  EXPECT_TRUE(p.join_for(PROCESS_PROMPTLY));
  EXPECT_EQ(p.exit_code(), 0);
}

TEST(WorkerProcess, KilledWorkerMakesPendingGetFailAtOnce) {
  LinkQueues queues;
  WorkerProcess p;
  p.start(quiet(), queues.take_worker_ends());
  expect_record(queues.results());
  auto pending_get = std::async(std::launch::async, [&] { return queues.results().get_for(60s); });
  // Gives the other thread time to block inside get_for(), so that the kill interrupts a wait
  // already under way.
  std::this_thread::sleep_for(50ms);
  const auto t0 = Clock::now();
  p.kill();
  // The future rethrows here what get_for() threw in its thread.
  EXPECT_THROW(pending_get.get(), QueueClosedError);
  EXPECT_LT(Clock::now() - t0, PROCESS_PROMPTLY);
  EXPECT_THROW(queues.data().get_for(PROCESS_PROMPTLY), QueueClosedError);
  ASSERT_TRUE(p.join_for(PROCESS_PROMPTLY));
  EXPECT_EQ(p.exit_code(), -SIGKILL);
}

TEST(WorkerProcess, KilledChildMakesPendingPutFailAtOnce) {
  LinkQueues queues;
  WorkerProcess p;
  p.start({}, queues.take_worker_ends(), helper("worker_link_probe_child"));
  expect_record(queues.results());  // it runs, and reads no command
  // The probe child takes no commands, so these puts fill the queue and the next one is refused.
  for (std::size_t i = 0; i < CMD_QUEUE_MAXSIZE; ++i) ASSERT_TRUE(queues.commands().try_put(WireRecord{{"n", i}}));
  ASSERT_FALSE(queues.commands().try_put(WireRecord{{"n", 50}}));
  auto pending_put = std::async(std::launch::async, [&] { return queues.commands().put_for(WireRecord{{"n", 50}}, 60s); });
  std::this_thread::sleep_for(50ms);
  const auto t0 = Clock::now();
  p.kill();
  EXPECT_THROW(pending_put.get(), QueueClosedError);
  EXPECT_LT(Clock::now() - t0, PROCESS_PROMPTLY);
  // A full queue makes try_put() return false, as above; once the reader is dead it throws
  // instead.
  EXPECT_THROW(queues.commands().try_put(WireRecord{{"n", 51}}), QueueClosedError);
}

TEST(WorkerProcess, WorkerDiesWithItsParent) {
  // Orphans come to this process, so it can reap the worker once its parent is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  LinkQueues queues;
  WorkerProcess parent;
  parent.start({}, queues.take_worker_ends(), helper("worker_link_orphaning_parent"));
  const WireRecord report = expect_record(queues.results());
  const pid_t worker_pid = report.value("pid", 0);
  // A missing pid reads as 0, and waitpid(0) would wait for any child in the process group rather
  // than for this worker.
  ASSERT_GT(worker_pid, 0);
  ASSERT_TRUE(queues.commands().try_put(WireRecord{{"type", "die"}}));
  // The worker becomes a child of this process only when its parent has gone, so the polling must
  // not begin earlier.
  ASSERT_TRUE(parent.join_for(START_LIMIT));
  EXPECT_EQ(parent.exit_code(), 0);

  const auto deadline = Clock::now() + START_LIMIT;
  pid_t reaped = 0;
  // With WNOHANG, 0 means the worker still runs and polling goes on. Its pid means it has ended,
  // while -1, an error, leaves the loop at once and fails the check below.
  while (reaped == 0 && Clock::now() < deadline) {
    reaped = ::waitpid(worker_pid, nullptr, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reaped, worker_pid) << "the worker outlived its parent";
}

}  // namespace
}  // namespace sensor
