#include "sensor/worker_link/record_queue.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/named_thread.hpp"
#include "sensor/worker_link/record_wire.hpp"

namespace sensor {
namespace {

constexpr std::string_view QUEUE_TAG = "RecordQueue";
constexpr std::size_t RECEIVE_CHUNK = 64 * 1024;
constexpr std::size_t MAX_CREDITS_PER_BYTE = 255;

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

int poll_timeout_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

std::pair<UniqueFd, UniqueFd> make_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw_errno("socketpair");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// ---------------------------------------------------------------------------------------------
// Writer

RecordWriter::RecordWriter(UniqueFd socket, std::size_t initial_credits, RecordQueueLimits limits)
    : limits_(limits),
      socket_(std::move(socket)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      credits_(initial_credits) {
  if (!wake_) throw_errno("eventfd");
  feeder_ = std::thread([this] {
    set_current_thread_name("RecordQueue feeder");
    feeder_loop();
  });
}

RecordWriter::~RecordWriter() { close_and_join(); }

bool RecordWriter::put_for(const WireRecord& record, std::chrono::nanoseconds timeout) {
  auto frame = record_wire::encode(record, limits_.max_record_bytes, take_spare_frame());
  {
    std::unique_lock lock(mutex_);
    if (!credit_cv_.wait_for(lock, timeout, [&] { return closing_ || broken_ || credits_ > 0; })) {
      keep_spare_frame(std::move(frame));
      return false;
    }
    if (closing_ || broken_) throw QueueClosedError();
    --credits_;
    if (!feeder_busy_ && outgoing_.empty()) {
      // Nothing ahead of this record: try the socket at once, without waiting on it.
      const ssize_t n = ::send(socket_.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(frame.size())) {
        keep_spare_frame(std::move(frame));
        return true;
      }
      head_sent_ = n > 0 ? static_cast<std::size_t>(n) : 0;  // the feeder sends the rest next
    }
    outgoing_.push_back(std::move(frame));
  }
  wake_feeder();
  return true;
}

void RecordWriter::close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
  }
  credit_cv_.notify_all();
  wake_feeder();  // it flushes what is left and shuts the socket's sending side
}

void RecordWriter::close_and_join() {
  close();
  std::lock_guard lock(join_mutex_);
  if (feeder_.joinable()) feeder_.join();  // the feeder ends within flush_limit of close()
}

bool RecordWriter::closed() const {
  std::lock_guard lock(mutex_);
  return closing_ || broken_;
}

std::size_t RecordWriter::credits() const {
  std::lock_guard lock(mutex_);
  return credits_;
}

void RecordWriter::wake_feeder() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);  // a full counter still wakes
}

bool RecordWriter::receive_credits() {
  std::uint8_t buf[256];
  std::size_t granted = 0;
  bool open = true;
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) granted += buf[i];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    open = false;  // end of file or a broken socket
    break;
  }
  {
    std::lock_guard lock(mutex_);
    credits_ += granted;
  }
  credit_cv_.notify_all();
  if (!open) mark_broken();
  return open;
}

std::vector<std::uint8_t> RecordWriter::take_spare_frame() {
  std::lock_guard lock(mutex_);
  if (spare_frames_.empty()) return {};
  auto frame = std::move(spare_frames_.back());
  spare_frames_.pop_back();
  return frame;
}

void RecordWriter::keep_spare_frame(std::vector<std::uint8_t>&& frame) {
  if (spare_frames_.size() < SPARE_FRAMES) spare_frames_.push_back(std::move(frame));
}

void RecordWriter::mark_broken() {
  {
    std::lock_guard lock(mutex_);
    broken_ = true;
    outgoing_.clear();
  }
  credit_cv_.notify_all();
}

void RecordWriter::feeder_loop() {
  std::vector<std::uint8_t> current;
  std::size_t sent = 0;
  std::optional<std::chrono::steady_clock::time_point> flush_deadline;
  for (;;) {
    bool closing = false;
    {
      std::lock_guard lock(mutex_);
      if (broken_) return;
      if (!current.empty() && sent == current.size()) {
        keep_spare_frame(std::move(current));
        current.clear();
      }
      if (current.empty() && !outgoing_.empty()) {
        current = std::move(outgoing_.front());
        outgoing_.pop_front();
        sent = std::exchange(head_sent_, 0);
      }
      feeder_busy_ = !current.empty();
      closing = closing_;
    }
    if (closing && !flush_deadline) flush_deadline = std::chrono::steady_clock::now() + limits_.flush_limit;
    if (closing && (current.empty() || std::chrono::steady_clock::now() >= *flush_deadline)) {
      if (!current.empty()) Journal::w(QUEUE_TAG, "queue closed before every record was sent");
      ::shutdown(socket_.get(), SHUT_WR);
      return;
    }

    pollfd fds[2] = {{socket_.get(), short(POLLIN | (current.empty() ? 0 : POLLOUT)), 0},
                     {wake_.get(), POLLIN, 0}};
    const int timeout = flush_deadline ? poll_timeout_ms(*flush_deadline) : -1;
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      Journal::e(QUEUE_TAG, fmt::format("feeder poll failed: {}", std::strerror(errno)));
      mark_broken();
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !receive_credits()) return;
    if (!current.empty() && (fds[0].revents & POLLOUT)) {
      const ssize_t n = ::send(socket_.get(), current.data() + sent, current.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);  // a whole frame goes back to the spares next turn
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        mark_broken();
        return;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

RecordReader::RecordReader(UniqueFd socket, std::size_t grant_on_open, RecordQueueLimits limits)
    : limits_(limits), socket_(std::move(socket)) {
  grant(grant_on_open);
}

class RecordReader::GetterTurn {
 public:
  GetterTurn(RecordReader& reader, std::chrono::steady_clock::time_point deadline) : reader_(reader) {
    std::unique_lock lock(reader_.turn_mutex_);
    owned_ = reader_.turn_cv_.wait_until(lock, deadline, [&] { return !reader_.turn_taken_; });
    if (owned_) reader_.turn_taken_ = true;
  }
  ~GetterTurn() {
    if (!owned_) return;
    {
      std::lock_guard lock(reader_.turn_mutex_);
      reader_.turn_taken_ = false;
    }
    reader_.turn_cv_.notify_one();
  }
  GetterTurn(const GetterTurn&) = delete;
  GetterTurn& operator=(const GetterTurn&) = delete;
  bool owned() const { return owned_; }

 private:
  RecordReader& reader_;
  bool owned_ = false;
};

std::optional<WireRecord> RecordReader::get_for(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const GetterTurn turn(*this, deadline);
  if (!turn.owned()) return std::nullopt;
  for (;;) {
    if (closed()) throw QueueClosedError();
    if (auto record = take_whole_record()) {
      if (consumed_ == filled_) consumed_ = filled_ = 0;
      grant(1);
      return record;
    }
    if (eof_) {
      std::lock_guard state(state_mutex_);
      closed_ = true;
      throw QueueClosedError();
    }
    if (!receive_some(deadline)) return std::nullopt;
  }
}

std::optional<WireRecord> RecordReader::take_whole_record() {
  if (!pending_) {
    const std::size_t available = filled_ - consumed_;
    if (available < record_wire::HEADER_BYTES) return std::nullopt;
    const std::size_t length = record_wire::read_length(buffer_.data() + consumed_);
    if (length > limits_.max_record_bytes) {
      fail(fmt::format("record of {} bytes exceeds the limit of {}", length, limits_.max_record_bytes));
    }
    if (available < record_wire::HEADER_BYTES + length) return std::nullopt;
    const std::span<const std::uint8_t> map_bytes(buffer_.data() + consumed_ + record_wire::HEADER_BYTES, length);
    try {
      pending_ = record_wire::decode_map(map_bytes);
      pending_tail_ = record_wire::declared_tail_bytes(*pending_, limits_.max_record_bytes - length);
    } catch (const std::exception& e) {
      fail(fmt::format("undecodable record: {}", e.what()));
    }
    consumed_ += record_wire::HEADER_BYTES + length;
  }
  if (filled_ - consumed_ < pending_tail_) return std::nullopt;
  try {
    record_wire::attach_tail(*pending_, {buffer_.data() + consumed_, pending_tail_});
  } catch (const std::exception& e) {
    fail(fmt::format("undecodable record: {}", e.what()));
  }
  consumed_ += pending_tail_;
  pending_tail_ = 0;
  return std::exchange(pending_, std::nullopt);
}

bool RecordReader::receive_some(std::chrono::steady_clock::time_point deadline) {
  pollfd fd{socket_.get(), POLLIN, 0};
  const int ready = ::poll(&fd, 1, poll_timeout_ms(deadline));
  if (ready == 0) return std::chrono::steady_clock::now() < deadline;  // a poll is capped below the deadline
  if (ready < 0) return errno == EINTR;
  // Room for a chunk at the end: move the unread bytes to the front first, grow only when that is
  // not enough.
  if (buffer_.size() - filled_ < RECEIVE_CHUNK && consumed_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + consumed_, filled_ - consumed_);
    filled_ -= consumed_;
    consumed_ = 0;
  }
  if (buffer_.size() - filled_ < RECEIVE_CHUNK) buffer_.resize(filled_ + RECEIVE_CHUNK);
  const ssize_t n = ::recv(socket_.get(), buffer_.data() + filled_, buffer_.size() - filled_, MSG_DONTWAIT);
  if (n > 0) filled_ += static_cast<std::size_t>(n);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) eof_ = true;
  return true;
}

void RecordReader::grant(std::size_t credits) {
  std::uint8_t bytes[64];
  while (credits > 0) {
    std::size_t count = 0;
    for (; count < sizeof bytes && credits > 0; ++count) {
      const auto part = std::min(credits, MAX_CREDITS_PER_BYTE);
      bytes[count] = static_cast<std::uint8_t>(part);
      credits -= part;
    }
    // A failed send means the writer is gone; the end of file shows on the next read.
    if (::send(socket_.get(), bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return;
  }
}

void RecordReader::fail(std::string_view reason) {
  Journal::e(QUEUE_TAG, fmt::format("closing queue: {}", reason));
  close();
  throw QueueClosedError();
}

void RecordReader::close() {
  std::lock_guard lock(state_mutex_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(socket_.get(), SHUT_RDWR);
}

bool RecordReader::closed() const {
  std::lock_guard lock(state_mutex_);
  return closed_;
}

}  // namespace sensor
