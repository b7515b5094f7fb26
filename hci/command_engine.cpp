/*
 * Runs HCI commands as coroutines that share one credit count. Each command queues an entry and
 * waits on it; pump moves entries from queued_ to sent_ while credits last. The two command events
 * end in finish, which updates the credits, resolves the matching entry and pumps again.
 */
#include "hci/command_engine.hpp"

#include <fmt/format.h>

#include "hci/commands.hpp"
#include "hci/log.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace hci {

namespace {
using sensor::Journal;

Bytes local_extended_features_reply(std::uint8_t page) {
  // Status 0, the page and the maximum page, then eight zero feature octets, 11 in all.
  Bytes out{0x00, page, page};
  out.resize(out.size() + 8, 0x00);
  return out;
}

}  // namespace

CommandEngine::CommandEngine(asio::any_io_executor executor, Send send, std::chrono::milliseconds timeout)
    : executor_(std::move(executor)), send_(std::move(send)), timeout_(timeout) {}

asio::awaitable<Bytes> CommandEngine::command(std::uint16_t opcode, Bytes params) {
  // Answered ahead of the failure check and the queue, so it uses no credit and succeeds even
  // after fail_all.
  if (opcode == op::READ_LOCAL_EXTENDED_FEATURES) co_return local_extended_features_reply(params.empty() ? 0 : params[0]);
  if (failed_) throw HciError(*failed_);
  auto p = std::make_shared<Pending>(executor_, opcode, command_packet(opcode, params));
  queued_.push_back(p);
  pump();
  std::exception_ptr error;
  try {
    Bytes result = co_await p->result.wait(timeout_, fmt::format("HCI command 0x{:04X} timed out", opcode));
    forget(p);
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }
  // An error while the result is still open, and not a cancellation, counts as a time-out. It has
  // to be worked out before the credit is restored, since a cancelled command must not add one.
  const bool timed_out = !p->result.done() && !sensor::is_cancellation(error);
  // The entry may be in either list, depending on whether it had been sent, so both are searched.
  forget(p);
  if (timed_out) {
    // A controller that lost a command would hold its credit for ever: let the next one go.
    credits_ = std::max<std::size_t>(credits_, 1);
    log(Journal::WARNING, HCI_TAG, fmt::format("HCI command 0x{:04X} got no answer in {} ms", opcode, timeout_.count()));
    pump();
  }
  std::rethrow_exception(error);
}

void CommandEngine::forget(const std::shared_ptr<Pending>& p) {
  std::erase(queued_, p);
  sent_.remove(p);
}

void CommandEngine::pump() {
  while (credits_ > 0 && !queued_.empty()) {
    auto p = queued_.front();
    queued_.pop_front();
    // A refused packet costs no credit, so the loop goes on and fails the rest of the queue too if
    // the transport keeps refusing.
    if (!send_(p->packet)) {
      p->result.fail(std::make_exception_ptr(HciError("HCI transport closed")));
      continue;
    }
    --credits_;
    sent_.push_back(p);
  }
}

void CommandEngine::finish(std::uint16_t opcode, std::uint8_t credits, Bytes result) {
  // The event states how many commands the controller accepts now, so the number replaces the
  // count instead of adding to it.
  credits_ = credits;
  // Opcode 0 belongs to no command; such an event only updates the credits.
  if (opcode != 0) {
    auto it = std::find_if(sent_.begin(), sent_.end(), [opcode](const auto& p) { return p->opcode == opcode; });
    if (it != sent_.end()) {
      auto p = *it;
      sent_.erase(it);
      if (result.empty()) {
        p->result.fail(std::make_exception_ptr(HciError(fmt::format("HCI command 0x{:04X} answered without a status", opcode))));
      } else if (result[0] != 0) {
        p->result.fail(std::make_exception_ptr(CommandFailed(opcode, result[0])));
      } else {
        p->result.set(std::move(result));
      }
    }
  }
  pump();
}

void CommandEngine::on_command_complete(const CommandComplete& c) {
  finish(c.opcode, c.credits, Bytes(c.return_params.begin(), c.return_params.end()));
}

// The status becomes a one-octet result, so status 0 completes the command at once with that
// single octet.
void CommandEngine::on_command_status(const CommandStatus& s) { finish(s.opcode, s.credits, Bytes{s.status}); }

void CommandEngine::fail_all(const std::string& why) {
  failed_ = why;
  auto error = std::make_exception_ptr(HciError(why));
  for (auto& p : queued_) p->result.fail(error);
  for (auto& p : sent_) p->result.fail(error);
  queued_.clear();
  sent_.clear();
}

}  // namespace hci
