/*
 * Runs BinRecordWriter against scratch files, /dev/full and a pipe nobody reads, and compares the
 * offsets its writes return with the bytes that land. Appends go into a buffer that a background
 * thread writes out, so a test calls flush() or close() before it reads, or polls the file size
 * with eventually(). The sizes rest on the record layout: 13 bytes of head (type 1, stamp 8,
 * length 4) before the payload. The HEADER's payload is a 16-byte time range, so the first record
 * after it starts at 29.
 */
#include "sensor/trace_store/bin_writer.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "sensor/trace_store/bin_config.hpp"
#include "sensor/trace_store/bin_reader.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/trace_store/capture_fixture.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::trace_store {
namespace {

using sensor::test::ScratchDir;
using namespace std::chrono_literals;
using sensor::test::eventually;
using sensor::test::run_blocking;
using test::Bytes;
using test::read_le;

// Wall-clock milliseconds since the epoch, the unit of a record's stamp, so two calls can bracket
// the stamp in the HEADER. A steady clock counts from another origin and could not be compared
// with it.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}


TEST(BinRecordWriter, FreshWriterClosedAtOnceHoldsOnlyTheHeader) {
  ScratchDir dir;
  const auto before = now_ms();
  BinRecordWriter writer(dir.file("fresh.bin").string());
  writer.close();
  const auto after = now_ms();
  const Bytes file = test::read_file(dir.file("fresh.bin"));
  // 13 bytes of head and 16 of payload; the length field at offset 9 then reads 16.
  ASSERT_EQ(file.size(), 29u);
  EXPECT_EQ(file[0], BIN_RECORD_HEADER);
  EXPECT_GE(read_le(file, 1, 8), before);
  EXPECT_LE(read_le(file, 1, 8), after);
  EXPECT_EQ(read_le(file, 9, 4), 16u);
  EXPECT_EQ(Bytes(file.begin() + 13, file.end()), Bytes(16, 0)) << "no DATA: range stays 0";
  EXPECT_FALSE(writer.failed());
}

TEST(BinRecordWriter, FirstRecordOffsetWithAndWithoutPreciseStamp) {
  ScratchDir dir;
  {
    BinRecordWriter writer(dir.file("plain.bin").string());
    EXPECT_EQ(writer.write_record(BIN_RECORD_DATA, Bytes{1, 2}), 29u);
  }
  BinRecordWriter writer(dir.file("precise.bin").string());
  // The precise stamp goes in front as a record of its own: 29 + 13 + 8 = 50. The offset returned
  // is that of the DATA record, not of the stamp before it.
  EXPECT_EQ(writer.write_record(BIN_RECORD_DATA, Bytes{1, 2}, 1234, 987654321), 50u);
  writer.close();
  const Bytes file = test::read_file(dir.file("precise.bin"));
  ASSERT_EQ(file.size(), 50u + 13 + 2);
  EXPECT_EQ(file[29], BIN_RECORD_PRECISE_TS);
  EXPECT_EQ(read_le(file, 30, 8), 1234u);
  EXPECT_EQ(read_le(file, 38, 4), 8u);
  EXPECT_EQ(read_le(file, 42, 8), 987654321u);
  EXPECT_EQ(file[50], BIN_RECORD_DATA);
  EXPECT_EQ(read_le(file, 51, 8), 1234u);
}

TEST(BinRecordWriter, CloseBackFillsFirstAndLastDataStampInWritingOrder) {
  ScratchDir dir;
  BinRecordWriter writer(dir.file("range.bin").string());
  writer.write_record(BIN_RECORD_CMD_SEND, Bytes{0x01}, 100);
  // The range takes the first and last DATA stamp as written, 5000 and 4000, not the smallest and
  // largest, 3000 and 5000. The command at 100 and the event at 9000 surround them to show that
  // other record types do not count.
  for (const std::uint64_t ts : {5000, 3000, 4000}) writer.write_record(BIN_RECORD_DATA, Bytes{0}, ts);
  writer.write_record(BIN_RECORD_EVENT, test::bytes_of("stream_stop"), 9000);
  writer.close();
  const Bytes file = test::read_file(dir.file("range.bin"));
  EXPECT_EQ(read_le(file, 13, 8), 5000u);
  EXPECT_EQ(read_le(file, 21, 8), 4000u);

  // A range that runs backwards is no time, never a wrapped one; so is one that ends at no date (a changed
  // top byte).
  const auto range = HEADER_PAYLOAD_STRUCT.unpack(Bytes(file.begin() + 13, file.begin() + 29));
  ASSERT_TRUE(range.has_value());
  // Here the range is 5000 to 4000; a plain unsigned subtraction would give a number close to
  // 2^64.
  EXPECT_EQ(range->duration_ms(), 0u);
  EXPECT_EQ((HeaderPayload{3000, 4000}.duration_ms()), 1000u);
  // 0x0FA0 is 4000, so this is the range of the line before with just the top byte of its end
  // changed.
  EXPECT_EQ((HeaderPayload{3000, 0x5A00'0000'0000'0FA0}.duration_ms()), 0u);
  // Two 8-byte stamps need 16 bytes; one byte less must give no value, not a half-read range.
  EXPECT_FALSE(HEADER_PAYLOAD_STRUCT.unpack(Bytes(15, 0)).has_value());
}

TEST(BinRecordWriter, FlushMakesEarlierRecordsReadableThroughAnotherHandle) {
  ScratchDir dir;
  // The large interval keeps a single record from raising a flush request, so it stays in the
  // buffer until flush() is called.
  BinRecordWriter writer(dir.file("flush.bin").string(), 1000);
  const auto at = writer.write_record(BIN_RECORD_DATA, Bytes{4, 5, 6}, 77);
  ASSERT_EQ(at, 29u);
  std::ifstream reader(writer.path(), std::ios::binary);
  EXPECT_FALSE(read_bin_record_at(reader, 29)) << "still in the writer's buffer";
  writer.flush();
  const auto r = read_bin_record_at(reader, 29);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->payload, (Bytes{4, 5, 6}));
}

TEST(BinRecordWriter, ConcurrentWritersKeepEachStampBeforeItsRecord) {
  ScratchDir dir;
  BinRecordWriter writer(dir.file("threads.bin").string());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  // Sized before the threads start, and each thread appends to its own inner vector, so no lock is
  // needed.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> written(kThreads);  // (offset, id)
  {
    // The jthreads join at the end of this block, so the offsets are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // The ids cannot collide, as i stays below 400: thread 2 writes 200000 to 200399. The id
          // also serves as stamp and payload, so a record mixed up with another thread's shows in
          // the checks.
          const std::uint64_t id = static_cast<std::uint64_t>(t) * 100000 + static_cast<std::uint64_t>(i);
          Bytes payload;
          test::append_le(payload, id, 8);
          const auto at = writer.write_record(BIN_RECORD_DATA, payload, id, id + 7);
          ASSERT_TRUE(at.has_value());
          written[static_cast<std::size_t>(t)].emplace_back(*at, id);
        }
      });
    }
  }
  std::ifstream reader(writer.path(), std::ios::binary);
  writer.flush();
  for (const auto& per_thread : written) {
    for (const auto& [offset, id] : per_thread) {
      const auto main = read_bin_record_at(reader, static_cast<std::int64_t>(offset));
      // A stamp record takes 13 + 8 = 21 bytes, so it must begin exactly 21 bytes before its DATA
      // record. Had another thread's record slipped between the two, this read would find the
      // wrong bytes.
      const auto stamp = read_bin_record_at(reader, static_cast<std::int64_t>(offset) - 21);
      ASSERT_TRUE(main && stamp) << offset;
      EXPECT_EQ(main->record_type, BIN_RECORD_DATA);
      EXPECT_EQ(read_le(main->payload, 0, 8), id);
      EXPECT_EQ(stamp->record_type, BIN_RECORD_PRECISE_TS);
      EXPECT_EQ(stamp->ts_ms, id);
      EXPECT_EQ(read_le(stamp->payload, 0, 8), id + 7);
    }
  }
}

TEST(BinRecordWriter, IntervalOfOneFlushesEveryRecordInTheBackground) {
  ScratchDir dir;
  // Zero and a negative interval must act like 1. The passes share one file name: the writer of
  // the last pass is gone by then, and opening truncates, so the size counts from 29 again.
  for (const int interval : {1, 0, -3}) {
    BinRecordWriter writer(dir.file("bg.bin").string(), interval);
    writer.write_record(BIN_RECORD_DATA, Bytes{1});
    EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(writer.path()) == 29u + 14u; })) << interval;
  }
}

// After a write the flush thread rests: requests raised meanwhile wait for the rest's end, while flush(),
// a full buffer and close() are served at once.
TEST(BinRecordWriter, RestAfterAWriteHoldsBackOnlyIntervalRequests) {
  ScratchDir dir;
  BinRecordWriterTimings timings;
  // With an hour's rest no interval request can be served within the test, so growth of the file
  // after the HEADER must come from flush(), a full buffer or close().
  timings.flush_gather = std::chrono::hours(1);
  BinRecordWriter writer(dir.file("rest.bin").string(), 1, timings);
  const auto size = [&] { return std::filesystem::file_size(writer.path()); };
  // Waiting here makes sure the HEADER's write is over; otherwise the next record could go out
  // together with it and the check for 29 bytes would fail.
  ASSERT_TRUE(eventually([&] { return size() == 29u; }));  // the HEADER's request: no rest before a first write

  writer.write_data(Bytes{1});
  EXPECT_EQ(size(), 29u) << "an interval request is served at the rest's end";
  auto flushing = std::async(std::launch::async, [&] { writer.flush(); });
  // Ready within 30 seconds, against a rest of an hour, means that flush() cut the rest short.
  ASSERT_EQ(flushing.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(size(), 29u + 14u);

  const Bytes chunk(4096, 0x5A);
  constexpr int kChunks = 64;  // 256 KiB and a little more
  for (int i = 0; i < kChunks; ++i) writer.write_data(chunk);
  // Each record takes 13 + 4096 = 4109 bytes. 63 of them make 258867, still below 256 KiB
  // (262144), and the 64th brings them to 262976. Nothing calls flush() here, so the full buffer
  // alone has to wake the thread.
  EXPECT_TRUE(eventually([&] { return size() == 29u + 14u + kChunks * (13u + chunk.size()); }));

  writer.write_data(Bytes{2});
  auto closing = std::async(std::launch::async, [&] { writer.close(); });
  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
  // The last record, 13 + 1 bytes, was left in the buffer by the resting thread; close() must
  // write it before it returns.
  EXPECT_EQ(size(), 29u + 14u + kChunks * (13u + chunk.size()) + 14u);
}

TEST(BinRecordWriter, RequestRaisedDuringTheRestIsWrittenAtItsEnd) {
  ScratchDir dir;
  BinRecordWriterTimings timings;
  timings.flush_gather = std::chrono::milliseconds(50);
  BinRecordWriter writer(dir.file("rest_end.bin").string(), 1, timings);
  // Once the HEADER is in the file the rest begins, so the three writes below are meant to fall
  // into it.
  ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(writer.path()) == 29u; }));
  for (std::uint8_t i = 0; i < 3; ++i) writer.write_data(Bytes{i});  // no later append or flush wakes it
  EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(writer.path()) == 29u + 3 * 14u; }));
}

TEST(BinRecordWriter, ClosedWriterRefusesWritesAndLeavesTheFileAlone) {
  ScratchDir dir;
  BinRecordWriter writer(dir.file("closed.bin").string());
  writer.write_data(Bytes{1});
  writer.close();
  // Taken after the first close(), with the range already filled in; the second close() must not
  // touch the file again.
  const Bytes before = test::read_file(writer.path());
  EXPECT_FALSE(writer.write_record(BIN_RECORD_DATA, Bytes{2}));
  EXPECT_FALSE(writer.write_data(Bytes{3}));
  EXPECT_FALSE(writer.write_config(ReplayConfig::object()));
  writer.flush();
  writer.close();
  EXPECT_EQ(test::read_file(writer.path()), before);
  // Being closed is a refusal, not a failure: failed() stays false although three writes were
  // turned down.
  EXPECT_FALSE(writer.failed());
}

TEST(BinRecordWriter, WriteConfigAppendsTheEncodedRecordOrNothing) {
  ScratchDir dir;
  BinRecordWriter writer(dir.file("config.bin").string());
  EXPECT_EQ(writer.write_config({{"device_name", "band"}}), 29u);
  // The text in a numeric place makes the encoding throw, which must happen before any byte enters
  // the buffer.
  EXPECT_THROW(writer.write_config(ReplayConfig::parse(R"({"signal_frames": [{"type_index": 0, "k": "fast"}]})")),
               std::invalid_argument);
  // The config record at 29 has 13 bytes of head and 1024 of payload, so the next one starts at
  // 1066. A partly appended second config would push this offset further.
  EXPECT_EQ(writer.write_data(Bytes{1}), 29u + 13 + 1024) << "the failed encoding wrote nothing";
  writer.close();
  const auto config = read_bin_config(writer.path());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)["device_name"], "band");
}

TEST(BinRecordWriter, DiskFullIsReportedOnceAndDisablesTheWriter) {
  // On Linux this device opens normally and answers writes with ENOSPC, which gives a full disk
  // without filling one.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  sensor::test::JournalCapture journal;
  std::vector<std::string> told;
  BinRecordWriter writer("/dev/full", DEFAULT_FLUSH_INTERVAL, {}, [&told](const std::string& reason) { told.push_back(reason); });
  writer.write_data(Bytes{1, 2, 3});
  // The append goes to the buffer, so the error surfaces at the write to the device; flush() waits
  // for that, and failed() can be checked right after it.
  writer.flush();
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(told, std::vector<std::string>{std::system_category().message(ENOSPC)});
  EXPECT_FALSE(writer.write_data(Bytes{4}));
  EXPECT_FALSE(writer.write_record(BIN_RECORD_DATA, Bytes{5}, 1, 2));
  writer.flush();
  writer.close();
  writer.close();
  // The short text counts failure lines of whatever detail, the next check the exact line. Both
  // being 1 rules out a second report with another reason from the later writes, flushes and
  // closes.
  EXPECT_EQ(journal.count_containing("bin 文件写入失败"), 1u);
  EXPECT_EQ(journal.count_containing("[TraceStore] bin 文件写入失败，已停止记录: /dev/full (磁盘空间不足)"), 1u);
  EXPECT_EQ(told.size(), 1u);
}

// A record refused before it reaches the file disables the writer as a disk error does, and what the
// writer accepted before it, offsets handed out, still reaches the file.
TEST(BinRecordWriter, ARefusedRecordDisablesTheWriterAndKeepsWhatItAccepted) {
  ScratchDir dir;
  sensor::test::JournalCapture journal;
  std::vector<std::string> told;
  BinRecordWriter writer(dir.file("refused.bin").string(), 1000, {},
                         [&told](const std::string& reason) { told.push_back(reason); });
  ASSERT_EQ(writer.write_record(BIN_RECORD_DATA, Bytes{1, 2}, 10), 29u);
  // The first record takes 13 + 2 = 15 bytes, so this one starts at 44.
  ASSERT_EQ(writer.write_record(BIN_RECORD_DATA, Bytes{3}, 11), 29u + 15);
  // 4 GiB of address space, never read: the length alone refuses the record.
  const std::size_t four_gib = std::size_t{1} << 32;
  // MAP_NORESERVE asks the kernel not to set swap aside for the mapping, so the test does not need
  // 4 GiB to be available.
  void* region = ::mmap(nullptr, four_gib, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  // The length field has 32 bits and ends at 4294967295; this payload is one byte longer than
  // that.
  EXPECT_FALSE(writer.write_record(BIN_RECORD_DATA, std::span(static_cast<const std::uint8_t*>(region), four_gib), 12));
  ::munmap(region, four_gib);
  EXPECT_TRUE(writer.failed());
  EXPECT_FALSE(writer.write_data(Bytes{4}));
  writer.close();
  const std::string reason = "payload of 4294967296 bytes does not fit a record";
  EXPECT_EQ(told, std::vector<std::string>{reason});
  EXPECT_EQ(journal.count_containing("[TraceStore] bin 文件写入失败，已停止记录: " + writer.path() + " (" + reason + ")"), 1u);
  const Bytes file = test::read_file(writer.path());
  // The HEADER and the two accepted records, 58 bytes, with no trace of the refused one. The
  // second record starts at 44, so its single payload byte is at 57.
  ASSERT_EQ(file.size(), 29u + 15 + 14);
  EXPECT_EQ(Bytes(file.begin() + 13, file.begin() + 29), Bytes(16, 0)) << "a disabled writer back-fills nothing";
  EXPECT_EQ(file[29], BIN_RECORD_DATA);
  EXPECT_EQ(read_le(file, 30, 8), 10u);
  EXPECT_EQ(Bytes(file.begin() + 42, file.begin() + 44), (Bytes{1, 2}));
  EXPECT_EQ(file[44], BIN_RECORD_DATA);
  EXPECT_EQ(read_le(file, 45, 8), 11u);
  EXPECT_EQ(file[57], 3);
}

TEST(BinRecordWriter, CreatesPrivateFilesInMissingDirectoriesAndTruncates) {
  ScratchDir dir;
  const auto nested = dir.file("a/b/c/cap.bin");
  { BinRecordWriter writer(nested.string()); }
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto existing = dir.write("old.bin", Bytes(100, 0xEE));
  { BinRecordWriter writer(existing.string()); }
  // Without truncation the file would keep its 100 bytes, with old content behind the new HEADER.
  EXPECT_EQ(std::filesystem::file_size(existing), 29u);
}

TEST(BinRecordWriter, RefusesToWriteThroughASymbolicLink) {
  ScratchDir dir;
  const auto target = dir.write("target.bin", Bytes{1, 2, 3});
  std::filesystem::create_symlink(target, dir.file("link.bin"));
  EXPECT_THROW(BinRecordWriter(dir.file("link.bin").string()), std::system_error);
  // The unchanged bytes show that the link was refused before the target could be truncated.
  EXPECT_EQ(test::read_file(target), (Bytes{1, 2, 3}));
}

TEST(BinRecordWriter, FlushThreadIsNamedAfterTheFile) {
  ScratchDir dir;
  BinRecordWriter writer(dir.file("cap.bin").string());
  const auto flush_thread_running = [] {
    return std::ranges::count(sensor::test::thread_names(), "BinFlush-cap.bi") > 0;  // 15 bytes of "BinFlush-cap.bin"
  };
  // Polled, as the name may show up only after the constructor has returned.
  EXPECT_TRUE(eventually(flush_thread_running));
}

// A capture written into a pipe nobody reads yet: writes into it stay stuck until drain().
class StuckPipe {
 public:
  StuckPipe() {
    EXPECT_EQ(::mkfifo(path().c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer comes; O_NONBLOCK returns at once,
    // and the writer's own open then finds a reader in place.
    reader_ = ::open(path().c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(reader_, 0);
  }
  ~StuckPipe() {
    // The thread must end before the descriptor it reads from is closed. It ends when the writer
    // closes its end, so a test declares the pipe before the writer, which is then destroyed
    // first.
    if (drainer_.joinable()) drainer_.join();
    ::close(reader_);
  }
  std::filesystem::path path() const { return dir_.file("slow.fifo"); }

  // Called once the writer has opened the pipe: from then on reads wait for data.
  void shrink_to_one_page() {
    ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) & ~O_NONBLOCK);
    ::fcntl(reader_, F_SETPIPE_SZ, 4096);
  }
  // True once the unread bytes fill the pipe's capacity, which means that a further blocking write
  // has to wait.
  bool full() const {
    int queued = 0;
    return ::ioctl(reader_, FIONREAD, &queued) == 0 && queued >= ::fcntl(reader_, F_GETPIPE_SZ);
  }
  // Needs shrink_to_one_page() first, as that clears O_NONBLOCK; otherwise an empty pipe would
  // make read() return -1 and end the loop early.
  void drain() {
    drainer_ = std::jthread([this] {
      std::vector<char> buf(65536);
      ssize_t n;
      while ((n = ::read(reader_, buf.data(), buf.size())) > 0) drained_ += static_cast<std::size_t>(n);
    });
  }
  // Bytes read until the writer closed its end.
  std::size_t drained() {
    // The join also makes the thread's count visible here. Call it once, after drain(): joining a
    // thread that is not running throws.
    drainer_.join();
    return drained_;
  }

 private:
  ScratchDir dir_;
  int reader_ = -1;
  std::jthread drainer_;
  std::size_t drained_ = 0;
};

// While the flush thread is stuck in a write, appends must still return.
TEST(BinRecordWriter, AppendsDoNotWaitBehindASlowWrite) {
  StuckPipe pipe;
  sensor::test::JournalCapture journal;  // the back-fill cannot seek a pipe; keep its line out of the output
  BinRecordWriter writer(pipe.path().string(), 1);
  pipe.shrink_to_one_page();

  // One record is 4109 bytes, more than the 4096 the pipe holds, so even the first one cannot be
  // written whole before drain().
  const Bytes chunk(4096, 0x5A);
  constexpr int kRecords = 200;  // 800 KiB: far more than a pipe holds
  auto appends = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRecords; ++i) writer.write_data(chunk);
  });
  // The result is kept and checked after drain(). An assertion that left the test here would have
  // to wait for threads that are still stuck.
  const bool appended = appends.wait_for(30s) == std::future_status::ready;
  // A waiting flush() is released by close() even while the write it waits for is stuck.
  auto flushing = std::async(std::launch::async, [&] { writer.flush(); });
  auto closing = std::async(std::launch::async, [&] { writer.close(); });
  const bool flush_released = flushing.wait_for(30s) == std::future_status::ready;

  pipe.drain();
  appends.wait();
  closing.wait();
  EXPECT_TRUE(appended);
  EXPECT_TRUE(flush_released);
  // 29 + 200 * 4109 = 821829: what was accepted before close() arrives complete, in spite of the
  // stall.
  EXPECT_EQ(pipe.drained(), 29u + kRecords * (13u + chunk.size()));
}

// close() writes what is still buffered; while that write is stuck, appends and flush() return at once.
TEST(BinRecordWriter, ClosingIntoAStuckFileHoldsNoCaller) {
  StuckPipe pipe;
  sensor::test::JournalCapture journal;
  BinRecordWriter writer(pipe.path().string(), 1000);  // nothing is flushed before close
  pipe.shrink_to_one_page();
  const Bytes chunk(4096, 0x5A);
  // 8 * 4109 + 29 = 32901 bytes, several times what the pipe holds, so the write made by close()
  // is bound to get stuck.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(writer.write_data(chunk));

  auto closing = std::async(std::launch::async, [&] { writer.close(); });
  // A full pipe proves that close() is already in its write; only then do the late calls test what
  // they should.
  ASSERT_TRUE(eventually([&] { return pipe.full(); }));
  auto late = std::async(std::launch::async, [&] {
    writer.flush();
    return writer.write_data(chunk);
  });
  const bool released = late.wait_for(30s) == std::future_status::ready;

  pipe.drain();
  closing.wait();
  ASSERT_TRUE(released);
  EXPECT_FALSE(late.get());  // refused: the capture is closing
  // The late chunk is missing from the sum, so its refusal holds for the bytes as well as for the
  // return value.
  EXPECT_EQ(pipe.drained(), 29u + 8 * (13u + chunk.size()));
}

}  // namespace
}  // namespace sensor::trace_store
