#pragma once
// A bounded queue of records between two processes (or threads), over one end of an AF_UNIX
// SOCK_STREAM socket pair each. A record travels as [u32 little-endian length][CBOR map][binary
// tail] (record_wire.hpp).
//
// The bound counts entries, not bytes: the writer holds one credit per free slot and spends one per
// put; the reader hands a credit back (bytes carrying a count) for every record it takes, at once, or
// while the writer runs ahead of it many to a send, before it next waits. Whoever
// makes the queue fixes its bound: a writer made with `initial_credits`, or a reader made with
// `grant_on_open`, which sends that many credits to the writer the moment it exists.
//
// A put never waits on the socket: with nothing queued ahead of it, it sends what the socket takes at
// once (without holding the writer's lock, so concurrent puts do not wait for the system call); a
// feeder thread owned by the writer moves the rest and the records queued behind it, in put order.
// Every 64th put takes the returned credits in, and the feeder when the writer has run out; the feeder
// watches the socket all along, so the writer notices a vanished reader even while nothing is being put.
// End of file, a broken socket, a record over the size limit or one that does not decode close the
// queue; from then on puts and gets throw QueueClosedError ("closed") at once. Records already received
// whole before an end of file are still delivered.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "sensor/worker_link/record_wire.hpp"
#include "sensor/worker_link/send_backlog.hpp"
#include "sensor/toolbox/unique_fd.hpp"

namespace sensor {

struct QueueClosedError : std::runtime_error {
  QueueClosedError() : std::runtime_error("closed") {}
};

namespace detail {
// Leaves new elements uninitialised: a receive buffer grows without its pages being zero-filled, so only
// the pages the socket writes into are ever touched (each first touch is a page fault).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
};
}  // namespace detail

struct RecordQueueLimits {
  // A longer record is refused by put and closes the queue when it arrives.
  std::size_t max_record_bytes = 64 * 1024 * 1024;
  // How long closing a writer keeps moving the records already put before it drops them.
  std::chrono::milliseconds flush_limit{2000};
};

class RecordWriter {
 public:
  // Encodings made with the writer, each with room for a sample batch's map (a few hundred bytes): a
  // put finding none makes one, growing it step by step, so puts running at once in greater numbers
  // than ever before allocated while streaming (up to eight at once were seen with 64 sensors' loops
  // putting on six CPUs).
  static constexpr std::size_t SPARE_RECORDS_AT_START = 16;
  static constexpr std::size_t SPARE_RECORD_START_BYTES = 512;

  RecordWriter(UniqueFd socket, std::size_t initial_credits, RecordQueueLimits limits = {});
  ~RecordWriter();  // close_and_join()
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // False when the queue holds its bound. Throws QueueClosedError when closed, std::length_error
  // for a record over the size limit.
  bool try_put(const WireRecord& record) { return put_for(record, std::chrono::nanoseconds::zero()); }
  // Waits at most `timeout` for a free slot; false when none came.
  bool put_for(const WireRecord& record, std::chrono::nanoseconds timeout);

  // Refuses further puts; the feeder keeps sending what was put for at most flush_limit, then
  // shuts the socket's sending side. Returns without waiting.
  void close();
  // close(), then waits for the feeder to end: within flush_limit, so its owner can stop it bounded
  // without being destroyed. Any thread but the feeder may call it, any number of times.
  void close_and_join();
  bool closed() const;
  std::size_t credits() const;

 private:
  void feeder_loop();
  bool send_direct(record_wire::SplitRecord&& split);
  void send_queued_behind(std::unique_lock<std::mutex>& lock);
  bool send_gathered(std::span<iovec> iov);
  ssize_t send_pieces(std::span<iovec> iov);
  void wake_feeder();
  std::optional<std::size_t> receive_credits();  // the credits held after it; none once the peer is gone
  void mark_broken();
  record_wire::SplitRecord take_spare_record();
  void keep_spare_record(record_wire::SplitRecord&& record);  // with mutex_ held

  const RecordQueueLimits limits_;
  UniqueFd socket_;
  UniqueFd wake_;  // eventfd: new record or close
  mutable std::mutex mutex_;
  std::condition_variable credit_cv_;
  std::size_t credits_;
  // Bytes of whole records (the first perhaps partly sent by its put) waiting for the feeder, which
  // sends as many as the socket takes in one call.
  SendBacklog outgoing_;
  static constexpr std::size_t SEND_CHUNKS_PER_CALL = 16;  // also the pieces of a direct send
  // Encodings kept for the next puts, so a steady stream of records allocates none: as many as were
  // taken at once (every sensor's loop may put at the same moment), up to the most, and none grown past
  // a batch's size by a rare large record.
  static constexpr std::size_t MOST_SPARE_RECORDS = 256;
  static constexpr std::size_t MOST_SPARE_RECORD_BYTES = 64 * 1024;
  std::vector<record_wire::SplitRecord> spare_records_;
  // The pieces a direct send left unsent (under mutex_), its room kept for the next one.
  std::vector<std::span<const std::uint8_t>> unsent_;
  bool feeder_busy_ = false;  // the feeder holds bytes not yet sent: puts queue behind them
  // A put is sending its record without the lock, then perhaps what queued behind it: puts queue behind
  // it, and the feeder sends nothing until its rest, if any, is back at the front.
  bool direct_send_ = false;
  bool feeder_idle_ = true;  // the feeder sleeps with nothing it may send: whoever queues bytes it may send wakes it
  std::size_t puts_since_credits_ = 0;  // records put since credits were last taken in
  static constexpr std::size_t CREDITS_UNREAD_AT_MOST = 64;
  bool closing_ = false;  // close() called: no more puts
  bool broken_ = false;   // peer gone or socket failed
  std::mutex join_mutex_;  // one joiner at a time
  std::thread feeder_;  // started last: it uses every member above
};

// One record as it arrived: its CBOR map and its binary tail (record_wire.hpp), in the reader's buffer.
struct RecordBytes {
  std::span<const std::uint8_t> map;
  std::span<const std::uint8_t> tail;
};

// Takes one record's bytes from RecordReader::visit_for; they are valid only during the call.
class RecordVisitor {
 public:
  virtual void visit(RecordBytes record) = 0;

 protected:
  ~RecordVisitor() = default;
};

class RecordReader {
 public:
  RecordReader(UniqueFd socket, std::size_t grant_on_open = 0, RecordQueueLimits limits = {});
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Nullopt when the queue stays empty (or another getter holds it) for `timeout`.
  // Throws QueueClosedError once the queue is closed and nothing whole is left.
  std::optional<WireRecord> get_for(std::chrono::nanoseconds timeout);
  std::optional<WireRecord> try_get() { return get_for(std::chrono::nanoseconds::zero()); }
  // The same record as its bytes, decoded by nobody: `visitor` gets them inside the call, while this
  // getter holds the queue. False where get_for gives nullopt. A visitor that throws
  // std::invalid_argument finds the record undecodable: the queue closes as get_for closes it for one
  // (QueueClosedError).
  bool visit_for(std::chrono::nanoseconds timeout, RecordVisitor& visitor);
  bool try_visit(RecordVisitor& visitor) { return visit_for(std::chrono::nanoseconds::zero(), visitor); }

  // Shuts the socket down (a getter waiting meanwhile wakes); the writer sees end of file.
  void close();
  bool closed() const;

  // The socket, for a caller that waits on several queues with one poll, for poll_events(). Records
  // may already wait whole in the reader's buffer: poll only after try_get() came back empty.
  int native_handle() const noexcept { return socket_.get(); }
  // POLLIN, and POLLOUT while credits wait for room on the socket: the next try_get() returns them.
  short poll_events() const noexcept;

 private:
  class GetterTurn;
  // The next record once it arrived whole; the caller holds the getter's turn.
  std::optional<RecordBytes> take_whole_record();
  // Waits for bytes until `deadline` and reads what is there; false once the deadline has passed.
  bool receive_some(std::chrono::steady_clock::time_point deadline);
  // Owes `credits` to the writer and hands back as many as the socket takes now.
  void grant(std::size_t credits);
  // Owes the credit of a record taken; hands back what is owed unless the writer runs ahead.
  void credit_taken_record();
  bool next_map_here() const;  // the next record's map is whole in the buffer
  void return_credits();
  [[noreturn]] void fail(std::string_view reason);

  const RecordQueueLimits limits_;
  // One getter at a time: the one whose turn it is owns buffer_, consumed_, eof_, writer_ahead_,
  // taken_since_read_ and pending_tail_.
  std::mutex turn_mutex_;
  std::condition_variable turn_cv_;
  bool turn_taken_ = false;
  UniqueFd socket_;
  // Received bytes: [consumed_, filled_) not yet taken.
  std::vector<std::uint8_t, detail::UninitialisedAllocator<std::uint8_t>> buffer_;
  std::size_t consumed_ = 0;
  std::size_t filled_ = 0;
  bool eof_ = false;
  bool writer_ahead_ = false;  // the last read brought so much that the writer likely runs ahead
  std::size_t taken_since_read_ = 0;  // records taken since the last read brought bytes
  std::optional<std::size_t> pending_tail_;  // what the record whose map arrived declares, waiting for it
  // Credits for records taken that the socket had no room for yet; they go with the next send.
  std::atomic<std::size_t> owed_credits_{0};
  mutable std::mutex state_mutex_;
  bool closed_ = false;
};

// The two connected sockets of a new queue, close-on-exec.
std::pair<UniqueFd, UniqueFd> make_socket_pair();

}  // namespace sensor
