// Stands in for the worker in process tests: reports what it was started with on its result queue
// end, then neither reads nor writes until it is killed or its parent dies.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "sensor/worker_link/worker_queues.hpp"

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  using sensor::WireRecord;
  WireRecord report{{"type", "probe"}};
  report["args"] = WireRecord::array();
  for (int i = 1; i < argc; ++i) report["args"].push_back(argv[i]);
  const char* data_log = std::getenv("BIOLAEN_DATA_LOG_ENABLED");
  report["data_log"] = data_log ? WireRecord(data_log) : WireRecord(nullptr);
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  report["usr1_blocked"] = sigismember(&blocked, SIGUSR1) == 1;
  struct sigaction usr2 {};
  sigaction(SIGUSR2, nullptr, &usr2);
  report["usr2_ignored"] = usr2.sa_handler == SIG_IGN;
  report["fds"] = WireRecord::array();
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd != dirfd(dir)) report["fds"].push_back(fd);
    }
    closedir(dir);
  }
  {
    sensor::WorkerQueues queues;
    queues.results().put_for(report, std::chrono::seconds(5));
    for (;;) pause();
  }
}
