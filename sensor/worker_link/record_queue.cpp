#include "sensor/worker_link/record_queue.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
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
// The room a read offers: more than a socket's default send buffer holds, so one read takes all that a
// writer running ahead has sent.
constexpr std::size_t RECEIVE_CHUNK = 256 * 1024;
// A read bringing this much, or this many records, shows a writer running ahead of its reader. Small
// records never add up to the bytes: the socket charges each send far more than its bytes, so it holds
// only a few hundred of them (some 20 KiB).
constexpr std::size_t WRITER_AHEAD_BYTES = 64 * 1024;
constexpr std::size_t WRITER_AHEAD_RECORDS = 16;
constexpr std::size_t MAX_CREDITS_PER_BYTE = 255;
// The most credits a reader holds back while its writer runs ahead of it.
constexpr std::size_t HELD_CREDITS_AT_MOST = 64;
// How often the feeder gives back send memory that the last burst needed and the traffic since has not.
constexpr std::chrono::seconds SPARE_TRIM_PERIOD{1};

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
  // The lists' room made now: grown as their peaks came, they allocated while streaming.
  spare_records_.reserve(MOST_SPARE_RECORDS);
  spare_records_.resize(SPARE_RECORDS_AT_START);
  for (auto& record : spare_records_) record.frame.reserve(SPARE_RECORD_START_BYTES);
  unsent_.reserve(SEND_CHUNKS_PER_CALL);
  feeder_ = std::thread([this] {
    set_current_thread_name("RecordQueue feeder");
    feeder_loop();
  });
}

RecordWriter::~RecordWriter() { close_and_join(); }

bool RecordWriter::put_for(const WireRecord& record, std::chrono::nanoseconds timeout) {
  auto split = record_wire::encode_split(record, limits_.max_record_bytes, take_spare_record());
  bool wake = false;
  bool direct = false;
  bool ran_out = false;
  bool take_credits = false;
  {
    std::unique_lock lock(mutex_);
    if (!credit_cv_.wait_for(lock, timeout, [&] { return closing_ || broken_ || credits_ > 0; })) {
      keep_spare_record(std::move(split));
      return false;
    }
    if (closing_ || broken_) throw QueueClosedError();
    --credits_;
    // The returned credits are taken in only now and then (a receive each): when they run out, and
    // before so many wait unread that the reader's socket would have no room for more.
    ++puts_since_credits_;
    ran_out = credits_ == 0;
    take_credits = puts_since_credits_ == CREDITS_UNREAD_AT_MOST;
    direct = !direct_send_ && !feeder_busy_ && outgoing_.empty();
    if (direct) {
      direct_send_ = true;
    } else {
      outgoing_.append(split.frame);
      split.tail.for_each([&](std::span<const std::uint8_t> part) { outgoing_.append(part); });
      // Behind a direct send the feeder has nothing it may send yet: the send's end wakes it.
      if (!direct_send_) wake = std::exchange(feeder_idle_, false);
      keep_spare_record(std::move(split));
    }
  }
  if (direct) wake = send_direct(std::move(split));
  // The 64th put takes them in itself instead of waking the feeder for it, so the writer goes on with
  // what came back while it ran. A feeder not yet scheduled took them in only once the writer had run
  // out, on a busy CPU often before the reader had handed back the rest, and the writer stopped twice
  // as often. A writer that ran out wakes its feeder, which waits for them.
  if (take_credits) ran_out = receive_credits().value_or(0) == 0;
  if (wake || ran_out) wake_feeder();
  return true;
}

// Outside the lock, so the other puts (every sensor's parse loop in the worker) do not wait for this
// one's system call; they queue behind it meanwhile. The tail goes from the record itself, uncopied.
// True when the feeder needs waking.
bool RecordWriter::send_direct(record_wire::SplitRecord&& split) {
  // The map, then the tail's parts; the pieces past what one call gathers go to the backlog.
  std::array<iovec, SEND_CHUNKS_PER_CALL> iov;
  std::size_t pieces = 0;
  const auto add = [&](std::span<const std::uint8_t> piece) {
    if (pieces < iov.size()) iov[pieces++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
  };
  add(split.frame);
  split.tail.for_each(add);
  const ssize_t n = send_pieces(std::span(iov).first(pieces));
  std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  const bool took_all = sent == split.frame.size() + split.tail.bytes();
  std::unique_lock lock(mutex_);
  // The rest goes before what was put meanwhile (a broken queue drops everything anyway).
  if (!took_all && !broken_) {
    unsent_.clear();
    const auto keep_unsent = [&](std::span<const std::uint8_t> piece) {
      const auto skip = std::min(sent, piece.size());
      sent -= skip;
      if (skip < piece.size()) unsent_.push_back(piece.subspan(skip));
    };
    keep_unsent(split.frame);
    split.tail.for_each(keep_unsent);
    for (auto piece = unsent_.rbegin(); piece != unsent_.rend(); ++piece) outgoing_.prepend(*piece);
  }
  if (took_all) send_queued_behind(lock);
  direct_send_ = false;
  if (broken_) outgoing_.clear();  // mark_broken() left it to this send
  // A closing feeder waits for the send to end before it finishes.
  const bool wake = (closing_ || !outgoing_.empty()) && std::exchange(feeder_idle_, false);
  keep_spare_record(std::move(split));
  return wake;
}

// The records other puts queued behind a direct send (a burst: every sensor's batch at once) follow
// it from the same thread while the socket takes them whole, instead of each burst waiting for the
// feeder to be woken and scheduled. A few rounds at most, so a put does not carry a flood; the feeder
// takes what is left.
void RecordWriter::send_queued_behind(std::unique_lock<std::mutex>& lock) {
  constexpr int ROUNDS_AT_MOST = 4;
  std::array<iovec, SEND_CHUNKS_PER_CALL> iov;
  for (int round = 0; round < ROUNDS_AT_MOST && !broken_ && !outgoing_.empty(); ++round) {
    const std::size_t chunks = outgoing_.gather(iov);
    std::size_t gathered = 0;
    for (std::size_t i = 0; i < chunks; ++i) gathered += iov[i].iov_len;
    lock.unlock();
    const ssize_t n = send_pieces(std::span(iov).first(chunks));
    lock.lock();
    if (n <= 0) return;  // a full or failed socket is the feeder's to wait on or to report
    outgoing_.consume(static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < gathered) return;
  }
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

std::optional<std::size_t> RecordWriter::receive_credits() {
  std::uint8_t buf[256];
  std::size_t granted = 0;
  bool open = true;
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) granted += buf[i];
      if (static_cast<std::size_t>(n) < sizeof buf) break;  // all there was; an end of file shows on the next poll
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    open = false;  // end of file or a broken socket
    break;
  }
  std::size_t held = 0;
  {
    std::lock_guard lock(mutex_);
    credits_ += granted;
    held = credits_;
    puts_since_credits_ = 0;
  }
  credit_cv_.notify_all();
  if (open) return held;
  mark_broken();
  return std::nullopt;
}

record_wire::SplitRecord RecordWriter::take_spare_record() {
  std::lock_guard lock(mutex_);
  if (spare_records_.empty()) return {};
  auto record = std::move(spare_records_.back());
  spare_records_.pop_back();
  return record;
}

void RecordWriter::keep_spare_record(record_wire::SplitRecord&& record) {
  if (spare_records_.size() < MOST_SPARE_RECORDS && record.frame.capacity() <= MOST_SPARE_RECORD_BYTES) {
    spare_records_.push_back(std::move(record));
  }
}

void RecordWriter::mark_broken() {
  {
    std::lock_guard lock(mutex_);
    broken_ = true;
    // A direct send in flight may be sending from the backlog: it empties it on its way out.
    if (!direct_send_) outgoing_.clear();
  }
  credit_cv_.notify_all();
}

void RecordWriter::feeder_loop() {
  std::optional<std::chrono::steady_clock::time_point> flush_deadline;
  auto next_trim = std::chrono::steady_clock::now() + SPARE_TRIM_PERIOD;
  std::array<iovec, SEND_CHUNKS_PER_CALL> iov;
  for (;;) {
    bool closing = false;
    bool extra_spares = false;
    bool wants_credits = false;
    bool unsent = false;
    std::size_t chunks = 0;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (broken_) return;
      if (now >= next_trim) {
        outgoing_.trim_spares();
        next_trim = now + SPARE_TRIM_PERIOD;
      }
      extra_spares = outgoing_.holds_extra_spares();
      wants_credits = credits_ == 0 || puts_since_credits_ >= CREDITS_UNREAD_AT_MOST;
      // Bytes queued behind a direct send wait for its rest, which goes first.
      chunks = direct_send_ ? 0 : outgoing_.gather(iov);
      feeder_busy_ = chunks > 0;
      feeder_idle_ = chunks == 0;
      closing = closing_;
      unsent = !outgoing_.empty() || direct_send_;
    }
    if (closing && !flush_deadline) flush_deadline = now + limits_.flush_limit;
    if (closing && (!unsent || now >= *flush_deadline)) {
      if (unsent) Journal::w(QUEUE_TAG, "queue closed before every record was sent");
      ::shutdown(socket_.get(), SHUT_WR);
      return;
    }

    // A reader gone shows as POLLHUP, asked for or not.
    pollfd fds[2] = {{socket_.get(), short((wants_credits ? POLLIN : 0) | (chunks > 0 ? POLLOUT : 0)), 0},
                     {wake_.get(), POLLIN, 0}};
    // Asleep without end, unless a flush is running out or a burst's spare memory waits to be trimmed.
    int timeout = flush_deadline ? poll_timeout_ms(*flush_deadline) : -1;
    if (extra_spares) timeout = timeout < 0 ? poll_timeout_ms(next_trim) : std::min(timeout, poll_timeout_ms(next_trim));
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
    if (chunks > 0 && (fds[0].revents & POLLOUT) && !send_gathered(std::span(iov).first(chunks))) return;
  }
}

// One non-blocking send of the pieces, in order; what sendmsg returns.
ssize_t RecordWriter::send_pieces(std::span<iovec> iov) {
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = iov.size();
  return ::sendmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Sends what the feeder gathered (the bytes stay put while puts append behind them) and drops from
// the backlog what the socket took; false once the socket failed.
bool RecordWriter::send_gathered(std::span<iovec> iov) {
  const ssize_t n = send_pieces(iov);
  if (n > 0) {
    std::lock_guard lock(mutex_);
    outgoing_.consume(static_cast<std::size_t>(n));
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    mark_broken();
    return false;
  }
  return true;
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
  struct Decoder final : RecordVisitor {
    void visit(RecordBytes bytes) override { record = record_wire::decode_record(bytes.map, bytes.tail); }
    std::optional<WireRecord> record;
  } decoder;
  if (!visit_for(timeout, decoder)) return std::nullopt;
  return std::move(decoder.record);
}

bool RecordReader::visit_for(std::chrono::nanoseconds timeout, RecordVisitor& visitor) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const GetterTurn turn(*this, deadline);
  if (!turn.owned()) return false;
  for (;;) {
    if (closed()) throw QueueClosedError();
    if (const auto record = take_whole_record()) {
      // The bytes stay where they are until the next read, which only a getter makes.
      if (consumed_ == filled_) consumed_ = filled_ = 0;
      try {
        visitor.visit(*record);
      } catch (const std::invalid_argument& e) {
        fail(fmt::format("undecodable record: {}", e.what()));
      }
      credit_taken_record();  // an undecodable record is never credited
      return true;
    }
    if (eof_) {
      std::lock_guard state(state_mutex_);
      closed_ = true;
      throw QueueClosedError();
    }
    if (!receive_some(deadline)) return false;
  }
}

std::optional<RecordBytes> RecordReader::take_whole_record() {
  const std::size_t available = filled_ - consumed_;
  if (available < record_wire::HEADER_BYTES) return std::nullopt;
  const std::size_t length = record_wire::read_length(buffer_.data() + consumed_);
  if (length > limits_.max_record_bytes) {
    fail(fmt::format("record of {} bytes exceeds the limit of {}", length, limits_.max_record_bytes));
  }
  if (available < record_wire::HEADER_BYTES + length) return std::nullopt;
  const std::span<const std::uint8_t> map(buffer_.data() + consumed_ + record_wire::HEADER_BYTES, length);
  if (!pending_tail_) {
    // Its form is checked as soon as the map is here, before its tail.
    try {
      pending_tail_ = record_wire::declared_tail_bytes(map, limits_.max_record_bytes - length);
    } catch (const std::exception& e) {
      fail(fmt::format("undecodable record: {}", e.what()));
    }
  }
  const std::size_t tail_bytes = *pending_tail_;
  if (available - record_wire::HEADER_BYTES - length < tail_bytes) return std::nullopt;
  consumed_ += record_wire::HEADER_BYTES + length + tail_bytes;
  pending_tail_.reset();
  return RecordBytes{map, {map.data() + length, tail_bytes}};
}

bool RecordReader::receive_some(std::chrono::steady_clock::time_point deadline) {
  // Room for a chunk at the end: move the unread bytes to the front first.
  if (buffer_.size() - filled_ < RECEIVE_CHUNK && consumed_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + consumed_, filled_ - consumed_);
    filled_ -= consumed_;
    consumed_ = 0;
  }
  // With room already there, read first: while records stream in, the bytes usually are. A buffer
  // that would have to grow waits for bytes first, so a reader that gets nothing allocates nothing.
  bool readable = buffer_.size() - filled_ >= RECEIVE_CHUNK;
  for (;;) {
    if (readable) {
      if (buffer_.size() - filled_ < RECEIVE_CHUNK) {
        // Down to the bytes received first, so a buffer that moves copies those alone: the pages no read
        // has written stay untouched in the new one too.
        buffer_.resize(filled_);
        // With a read's room beyond what this read needs, and at least doubled: grown by just what was
        // needed, it grew again at every record cut at the end of a read that was longer than any before,
        // the first of them often well into a stream. Untouched, the room costs no memory.
        if (buffer_.capacity() < filled_ + RECEIVE_CHUNK) {
          buffer_.reserve(std::max(2 * buffer_.capacity(), filled_ + 2 * RECEIVE_CHUNK));
        }
        buffer_.resize(filled_ + RECEIVE_CHUNK);
      }
      const ssize_t n = ::recv(socket_.get(), buffer_.data() + filled_, buffer_.size() - filled_, MSG_DONTWAIT);
      if (n > 0) {
        writer_ahead_ = static_cast<std::size_t>(n) >= WRITER_AHEAD_BYTES;
        taken_since_read_ = 0;
        filled_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        eof_ = true;
        return true;
      }
      // Nothing there. A look that does not wait ends here: one system call, not a poll as well.
      if (std::chrono::steady_clock::now() >= deadline) {
        return_credits();
        return false;
      }
    }
    // Nothing there: hand back what is owed before waiting, and wait for bytes, or for room to hand
    // back the credits the socket did not take.
    return_credits();
    pollfd fd{socket_.get(), poll_events(), 0};
    const int ready = ::poll(&fd, 1, poll_timeout_ms(deadline));
    if (ready == 0) return std::chrono::steady_clock::now() < deadline;  // a poll is capped below the deadline
    if (ready < 0) return errno == EINTR;
    if (fd.revents & POLLOUT) return_credits();
    readable = (fd.revents & ~POLLOUT) != 0;  // bytes, the end of the stream or an error
  }
}

void RecordReader::grant(std::size_t credits) {
  owed_credits_.fetch_add(credits, std::memory_order_relaxed);
  return_credits();
}

// A credit per record costs a send each. While the writer runs ahead (the last read brought 64 KiB or
// more, or 16 records have been taken since it, and the next record's map is here already) they wait and
// go many to a send: when the reader is about to wait or finds nothing, or once 64 are owed. So a writer
// that waits for credit gets it as soon as the reader has caught up, and one that stopped sending gets
// each at once.
void RecordReader::credit_taken_record() {
  const std::size_t owed = owed_credits_.load(std::memory_order_relaxed) + 1;
  owed_credits_.store(owed, std::memory_order_relaxed);
  ++taken_since_read_;
  const bool ahead = writer_ahead_ || taken_since_read_ >= WRITER_AHEAD_RECORDS;
  if (owed < HELD_CREDITS_AT_MOST && ahead && next_map_here()) return;
  return_credits();
}

bool RecordReader::next_map_here() const {
  const std::size_t available = filled_ - consumed_;
  return available >= record_wire::HEADER_BYTES &&
         available - record_wire::HEADER_BYTES >= record_wire::read_length(buffer_.data() + consumed_);
}

void RecordReader::return_credits() {
  // Only the getter changes the count; pollers only look at it.
  std::size_t owed = owed_credits_.load(std::memory_order_relaxed);
  std::uint8_t bytes[64];
  while (owed > 0) {
    std::size_t count = 0;
    std::size_t credits = 0;
    for (; count < sizeof bytes && credits < owed; ++count) {
      const auto part = std::min(owed - credits, MAX_CREDITS_PER_BYTE);
      bytes[count] = static_cast<std::uint8_t>(part);
      credits += part;
    }
    const ssize_t n = ::send(socket_.get(), bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A full socket keeps them owed until it has room again (the writer has not read its credits yet).
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Any other failure means the writer is gone; the end of file shows on the next read.
    if (n < 0) {
      owed = 0;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) owed -= bytes[i];
  }
  owed_credits_.store(owed, std::memory_order_relaxed);
}

short RecordReader::poll_events() const noexcept {
  return static_cast<short>(POLLIN | (owed_credits_.load(std::memory_order_relaxed) > 0 ? POLLOUT : 0));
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
