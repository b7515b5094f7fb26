#pragma once
// A process runner that records what it is asked to start and answers from a script.

#include <functional>
#include <mutex>
#include <system_error>

#include "sensor/hci_adapter/process_runner.hpp"

namespace sensor::test {

class FakeRunner final : public ProcessRunner {
 public:
  // What a spawned child answers to its n-th poll (counted from 0); may also act (write a file).
  using ChildScript = std::function<std::optional<int>(int poll)>;

  std::vector<std::vector<std::string>> runs;
  std::vector<std::vector<std::string>> spawns;
  Finished answer{0, "", ""};
  bool fail_start = false;
  ChildScript child = [](int) { return std::nullopt; };

  Finished run(const std::vector<std::string>& argv, std::chrono::nanoseconds) override {
    runs.push_back(argv);
    if (fail_start) throw std::system_error(ENOENT, std::generic_category(), argv.front());
    return answer;
  }
  std::unique_ptr<Child> spawn(const std::vector<std::string>& argv) override {
    spawns.push_back(argv);
    if (fail_start) throw std::system_error(ENOENT, std::generic_category(), argv.front());
    return std::make_unique<ScriptedChild>(child);
  }

 private:
  class ScriptedChild final : public Child {
   public:
    explicit ScriptedChild(ChildScript script) : script_(std::move(script)) {}
    std::optional<int> poll() override { return script_(polls_++); }

   private:
    ChildScript script_;
    int polls_ = 0;
  };
};

}  // namespace sensor::test
