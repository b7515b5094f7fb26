#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sensor/kavrin/capture_recorder.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "sensor/trace_store/bin_reader.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/journal_capture.hpp"
#include "tests/support/planted_file.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

namespace sensor::kavrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sensor::test::ScratchDir;

std::tm local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

TEST(CaptureFileName, BuiltFromNameAndMac) {
  const auto when = local_time(2026, 3, 5, 14, 7, 9);
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"Sensor 7/L", "", "c4:2a:0b:11:22:33", "Sensor_7_L_C4-2A-0B-11-22-33_20260305_140709.bin"},
      {"", "", "", "unknown_unknown_20260305_140709.bin"},
      {"", "Rec", "C42A0B112233", "Rec_C4-2A-0B-11-22-33_20260305_140709.bin"},
      {"传感器", "", "12345678-1234-1234-1234-123456789ABC",
       "传感器_12345678-1234-1234-1234-123456789ABC_20260305_140709.bin"},
      {"a\nb\x01../c\xff", "", "x:y", "a_b____c__x_y_20260305_140709.bin"},
  };
  for (const auto& [name, record, address, expected] : cases)
    EXPECT_EQ(capture_file_name(name, record, address, when), expected) << name;
  EXPECT_LE(capture_file_name(std::string(1000, 'n'), "", "", when).size(), 100u);
}

class CaptureRecorderTest : public ::testing::Test {
 protected:

  CaptureOptions options(std::uint64_t free = 1ull << 40) {
    CaptureOptions o;
    o.temp_root = root_.path();
    o.free_bytes = [free](const fs::path&) { return free; };
    o.offset_wait = 20ms;
    o.put_wait = 20ms;
    o.mem_warn_interval = 200ms;
    return o;
  }

  static std::vector<std::uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

  // What a stream's capture holds here: its link's connect event, then one packet of data.
  static void record_stream(CaptureRecorder& recorder) {
    recorder.log_bin_event("connect", std::nullopt, 42);
    recorder._write_bin_data(bytes({8, 1, 2, 3}), 43);
  }

  // A capture holding what `record` writes, ended into `target`; its temporary file is gone after.
  void record_into(const fs::path& target, const std::function<void(CaptureRecorder&)>& record) {
    CaptureRecorder recorder("m", options());
    recorder._open_trace_store();
    record(recorder);
    const auto temp = *recorder.capture_path();
    recorder.finalize_trace_store(target.string());
    EXPECT_FALSE(fs::exists(temp));
  }

  static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // A folder of ours that only we may enter: where the tests' links lead, so that only the link itself can
  // be refused.
  fs::path private_folder(std::string_view name) const {
    const fs::path folder = root_.file(name);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    return folder;
  }

  // The folder that a capture recorded under `temp_root` went into.
  fs::path recording_folder(const fs::path& temp_root) {
    auto o = options();
    o.temp_root = temp_root;
    CaptureRecorder recorder("m", o);
    recorder._open_trace_store();
    EXPECT_EQ(recorder.recording_failure(), std::nullopt);
    const auto path = recorder.capture_path();
    recorder.finalize_trace_store();
    return path ? fs::path(*path).parent_path() : fs::path();
  }

  // `folder` is one that we made beside `taken`, which only we may enter, and is named in the log.
  void expect_ours_beside(const fs::path& folder, const fs::path& taken) {
    EXPECT_EQ(folder.parent_path(), taken.parent_path());
    EXPECT_TRUE(folder.filename().string().starts_with(taken.filename().string() + "-")) << folder;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(log_.count_containing("recording in " + folder.string()), 1u);
  }

  ScratchDir root_{"capture"};
  test::JournalCapture log_;
};

TEST_F(CaptureRecorderTest, LowDiskSpaceSkipsTheCaptureButStampsStillReturn) {
  CaptureRecorder recorder("AA:BB:CC:DD:EE:FF", options(104857599));
  recorder._open_trace_store();
  EXPECT_EQ(recorder.capture_path(), std::nullopt);
  EXPECT_EQ(log_.count_containing("[Kavrin] 磁盘剩余空间不足 (99MB)，跳过 bin 记录"), 1u);
  EXPECT_EQ(recorder.recording_failure(), "only 99 MiB free in " + root_.path().string() + ", 100 MiB needed");
  EXPECT_EQ(recorder._write_bin_data(bytes({1, 2})), std::nullopt);
  EXPECT_EQ(recorder._write_bin_record(trace_store::BIN_RECORD_CMD_SEND, bytes({1}), std::nullopt, 1234), 1234);
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(recorder.log_bin_event("connect"), before);
  recorder.finalize_trace_store();

  CaptureRecorder enough("AA:BB:CC:DD:EE:FF", options(104857600));
  enough._open_trace_store();
  EXPECT_NE(enough.capture_path(), std::nullopt);
  EXPECT_EQ(enough.recording_failure(), std::nullopt);
  enough.finalize_trace_store();
}

// A file system that takes no more bytes ends the capture; the reason is told once and stands until a
// capture opens again.
TEST_F(CaptureRecorderTest, AWriteFailureEndsTheCaptureAndIsToldOnce) {
  std::mutex mutex;
  std::vector<std::string> told;
  auto o = options();
  o.on_write_failure = [&](const std::string& why) {
    std::lock_guard lock(mutex);
    told.push_back(why);
  };
  CaptureRecorder recorder("m", o);
  recorder._open_trace_store();
  ASSERT_TRUE(recorder.capture_path());
  {
    const sensor::test::FileSizeLimit full_disk(4096);
    for (int i = 0; i < 100; ++i) recorder._write_bin_data(std::vector<std::uint8_t>(100, 7));
    recorder.flush();
  }
  const std::string why = "capture write failed: " + std::system_category().message(EFBIG);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, std::vector<std::string>{why});
  }
  EXPECT_EQ(recorder.recording_failure(), why);
  EXPECT_EQ(recorder._write_bin_data(bytes({1})), std::nullopt);

  recorder._open_trace_store();
  EXPECT_EQ(recorder.recording_failure(), std::nullopt);
  recorder.finalize_trace_store();
  std::lock_guard lock(mutex);
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(CaptureRecorderTest, TemporaryCapturesArePrivate) {
  CaptureRecorder recorder("m", options());
  recorder.set_identity("Dev", "", "c4:2a:0b:11:22:33");
  recorder._open_trace_store();
  const auto path = recorder.capture_path();
  ASSERT_TRUE(path);
  struct stat file {}, dir {};
  ASSERT_EQ(::stat(path->c_str(), &file), 0);
  ASSERT_EQ(::stat(fs::path(*path).parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  // A second opening in the same second gets a name of its own.
  CaptureRecorder other("m", options());
  other.set_identity("Dev", "", "c4:2a:0b:11:22:33");
  other._open_trace_store();
  ASSERT_TRUE(other.capture_path());
  EXPECT_NE(*other.capture_path(), *path);
  other.finalize_trace_store();
  recorder.finalize_trace_store();
  EXPECT_FALSE(fs::exists(*path));
}

// Anyone may make the capture folder's name first in a shared temporary directory: what is there is left
// alone, and captures go into one private folder of our own beside it, made once and named in the log.
TEST_F(CaptureRecorderTest, ACaptureFolderTakenFirstIsLeftAloneAndOneOfOurOwnServes) {
  enum Taken { open_folder, link_elsewhere, foreign_folder };
  std::vector<Taken> cases = {open_folder, link_elsewhere};
  if (::geteuid() == 0) cases.push_back(foreign_folder);  // giving a folder away needs root
  for (const Taken taken : cases) {
    SCOPED_TRACE(taken);
    const fs::path shared = root_.file(fmt::format("shared-{}", static_cast<int>(taken)));
    const fs::path elsewhere = private_folder(fmt::format("elsewhere-{}", static_cast<int>(taken)));
    fs::create_directories(shared);
    const fs::path name = shared / fmt::format("biolane-captures-{}", ::getuid());
    if (taken == link_elsewhere) {
      fs::create_directory_symlink(elsewhere, name);
    } else {
      fs::create_directory(name);
      fs::permissions(name, taken == open_folder ? fs::perms::all : fs::perms::owner_all);
      if (taken == foreign_folder) {
        ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
      }
    }
    const fs::path ours = recording_folder(shared);
    EXPECT_EQ(recording_folder(shared), ours);
    expect_ours_beside(ours, name);
    EXPECT_TRUE(fs::is_empty(taken == link_elsewhere ? elsewhere : name));
  }
}

// The folder made beside a taken name is looked at again before each reuse: one opened to others or
// replaced by a link since is left alone, and another of our own serves.
TEST_F(CaptureRecorderTest, OurFolderBesideATakenNameIsCheckedAgainBeforeEachReuse) {
  enum Tampering { opened_to_others, replaced_by_link };
  for (const Tampering tampering : {opened_to_others, replaced_by_link}) {
    SCOPED_TRACE(tampering);
    const fs::path shared = root_.file(fmt::format("shared-{}", static_cast<int>(tampering)));
    const fs::path name = shared / fmt::format("biolane-captures-{}", ::getuid());
    fs::create_directories(name);
    fs::permissions(name, fs::perms::all);
    const fs::path first = recording_folder(shared);
    ASSERT_FALSE(first.empty());
    if (tampering == opened_to_others) {
      fs::permissions(first, fs::perms::all);
    } else {
      fs::remove(first);
      fs::create_directory_symlink(private_folder(fmt::format("elsewhere-{}", static_cast<int>(tampering))), first);
    }
    const fs::path second = recording_folder(shared);
    EXPECT_NE(second, first);
    expect_ours_beside(second, name);
  }
}

TEST_F(CaptureRecorderTest, ExportCreatesCopiesOrAppendsAndThenDeletesTheTemporaryFile) {
  const auto export_path = root_.path() / "out" / "deep" / "capture.bin";
  auto record_one = [&](std::string_view target) {
    CaptureRecorder recorder("m", options());
    recorder._open_trace_store();
    const auto temp = *recorder.capture_path();
    record_stream(recorder);
    recorder.finalize_trace_store(target);
    EXPECT_FALSE(fs::exists(temp));
  };
  record_one(export_path.string());
  EXPECT_EQ(log_.count_containing("Bin exported to: " + export_path.string()), 1u);
  const auto first = read_all(export_path);
  ASSERT_GT(first.size(), 29u);

  record_one(export_path.string());
  EXPECT_EQ(log_.count_containing("Bin appended to: " + export_path.string()), 1u);
  const auto both = read_all(export_path);
  EXPECT_EQ(both.size(), 2 * first.size());
  EXPECT_EQ(both.substr(0, first.size()), first);

  const auto empty = root_.file("empty.bin");
  std::ofstream(empty).close();
  record_one(empty.string());
  EXPECT_EQ(log_.count_containing("Bin exported to: " + empty.string()), 1u);
  EXPECT_EQ(read_all(empty).size(), first.size());
}

// A capture holding neither a configuration nor data, whatever events it holds (a stream start refused before
// anything was recorded, perhaps just after a lost link recorded its disconnect), is neither exported nor
// appended: its replay would find no configuration. Its temporary file goes, and the log says why.
TEST_F(CaptureRecorderTest, ACaptureHoldingNoConfigurationAndNoDataIsNotExported) {
  const auto appended = root_.file("appended.bin");
  record_into(appended, record_stream);
  const auto before = read_all(appended);
  const struct {
    const char* holding;
    std::function<void(CaptureRecorder&)> record;
  } cases[] = {
      {"its header alone", [](CaptureRecorder&) {}},
      {"a disconnect event", [](CaptureRecorder& r) { r.log_bin_event("disconnect", std::nullopt, 44); }},
  };
  for (const auto& c : cases) {
    for (const auto& target : {root_.file("new.bin"), appended}) {
      SCOPED_TRACE(fmt::format("{}, into {}", c.holding, target.string()));
      const std::string line = "Capture holds no configuration and no data, not exported to " + target.string();
      const std::size_t lines_before = log_.count_containing(line);
      record_into(target, c.record);
      EXPECT_EQ(log_.count_containing(line), lines_before + 1);
      EXPECT_FALSE(fs::exists(root_.file("new.bin")));
      EXPECT_EQ(read_all(appended), before);
    }
  }
}

// What a capture file holds, record by record: a header, a configuration, an event by its name, data, another
// record by its kind.
std::vector<std::string> records_in(const fs::path& capture) {
  std::vector<std::string> records;
  trace_store::BinRecordReader reader(capture);
  while (const auto record = reader.next()) {
    if (record->record_type == trace_store::BIN_RECORD_HEADER) {
      records.emplace_back("header");
    } else if (record->record_type == trace_store::BIN_RECORD_CONFIG) {
      records.emplace_back("configuration");
    } else if (record->record_type == trace_store::BIN_RECORD_EVENT) {
      records.emplace_back(record->payload.begin(), record->payload.end());
    } else if (record->record_type == trace_store::BIN_RECORD_DATA) {
      records.emplace_back("data");
    } else {
      records.push_back(fmt::format("kind {}", record->record_type));
    }
  }
  return records;
}

// A configuration alone is a recording: a stream stopped before its first packet still replays its start, so its
// capture is exported or appended like any other, as is data recorded without a configuration.
TEST_F(CaptureRecorderTest, ACaptureHoldingAConfigurationOrDataIsExported) {
  const auto appended = root_.file("appended.bin");
  record_into(appended, record_stream);
  std::vector<std::string> appended_records = records_in(appended);
  const struct {
    const char* holding;
    std::function<void(CaptureRecorder&)> record;
    std::vector<std::string> records;
  } cases[] = {
      {"a configuration, its stream stopped before its first packet",
       [](CaptureRecorder& r) {
         r._write_bin_record(trace_store::BIN_RECORD_CONFIG, std::vector<std::uint8_t>(1024, 0), std::nullopt, 43);
         r.log_bin_event("stream_stop", std::nullopt, 44);
       },
       {"header", "configuration", "stream_stop"}},
      {"data alone", [](CaptureRecorder& r) { r._write_bin_data(bytes({8, 1}), 43); }, {"header", "data"}},
  };
  std::size_t news = 0, appends = 0;
  for (const auto& c : cases) {
    for (const bool append : {false, true}) {
      const fs::path target = append ? appended : root_.file(fmt::format("new-{}.bin", news++));
      SCOPED_TRACE(fmt::format("{}, into {}", c.holding, target.string()));
      record_into(target, c.record);
      ASSERT_EQ(log_.count_containing((append ? "Bin appended to: " : "Bin exported to: ") + target.string()),
                append ? ++appends : 1u);
      if (append) appended_records.insert(appended_records.end(), c.records.begin(), c.records.end());
      EXPECT_EQ(records_in(target), append ? appended_records : c.records);
    }
  }
}

// The worker's end keeps a capture where it is and names where that is, whichever end came first: the open
// capture is closed and kept whole in its temporary file, which a stop's end after it neither exports nor
// deletes; one that a stop's end exported first is named at its export; one that end deleted is named nowhere.
// Asked again, the keep names the same.
TEST_F(CaptureRecorderTest, AKeepNamesWhereTheCaptureIsWhicheverEndCameFirst) {
  enum class Kept { in_temporary, at_export, nowhere };
  const fs::path target = root_.file("export.bin");
  const struct {
    const char* what;
    std::optional<std::string> ended_into;  // the export path of a stop's end before the keep, "" for none
    Kept kept;
  } cases[] = {
      {"open", std::nullopt, Kept::in_temporary},
      {"exported first", target.string(), Kept::at_export},
      {"deleted first", "", Kept::nowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target);
    CaptureRecorder recorder("m", options());
    recorder._open_trace_store();
    const fs::path temp = *recorder.capture_path();
    record_stream(recorder);
    if (c.ended_into) recorder.finalize_trace_store(*c.ended_into);
    const auto kept = recorder.keep_trace_store();
    recorder.finalize_trace_store(target.string());
    const std::optional<fs::path> expected = c.kept == Kept::in_temporary ? std::optional(temp)
                                             : c.kept == Kept::at_export  ? std::optional(target)
                                                                          : std::nullopt;
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(recorder.keep_trace_store(), expected);
    if (expected) {
      EXPECT_EQ(records_in(*expected), (std::vector<std::string>{"header", "connect", "data"}));
    }
    for (const fs::path& file : {temp, target}) EXPECT_EQ(fs::exists(file), expected == file) << file;
  }
}

// A stream given up and the end of its capture: the capture holds a stream (record_stream) and ends, exported to
// `target` when one is given; `meanwhile` runs, and the stream is then marked (before the end, when
// `mark_first`). Whatever capture is open at last ends into `target` too.
struct GivenUp {
  std::string target;
  bool mark_first = false;
  std::function<void(CaptureRecorder&)> meanwhile = [](CaptureRecorder&) {};
};

class CaptureMark : public CaptureRecorderTest {
 protected:
  // The temporary capture's path.
  fs::path give_up(const GivenUp& g, CaptureOptions o) {
    o.on_export_failure = [this](const std::string& message) { told_.push_back(message); };
    CaptureRecorder recorder("m", o);
    recorder._open_trace_store();
    const fs::path temp = *recorder.capture_path();
    record_stream(recorder);
    if (g.mark_first) recorder.mark_stream_abandoned();
    recorder.finalize_trace_store(g.target);
    g.meanwhile(recorder);
    if (!g.mark_first) recorder.mark_stream_abandoned();
    recorder.finalize_trace_store(g.target);
    return temp;
  }
  fs::path give_up(const GivenUp& g) { return give_up(g, options()); }

  // A stream given up whose capture went into `target`, marked after `meanwhile`: what the application was told.
  std::vector<std::string> told_after(const fs::path& target, const std::function<void()>& meanwhile) {
    told_.clear();
    give_up({target.string(), false, [&](CaptureRecorder&) { meanwhile(); }});
    return told_;
  }
  static std::vector<std::string> not_marked(const fs::path& target, const std::string& why) {
    return {fmt::format("Capture not marked: {}: {}; its replay delivers a stream a synchronised start gave up",
                        target.string(), why)};
  }

  std::vector<std::string> told_;
};

// A stream given up is marked in its capture: in the open one, or behind the capture in the file where an end
// that came first (a lost link's) kept it: its export, new or appended to, or the temporary file an export
// failed to move, which stays. A capture deleted as its connection ended leaves nothing to mark.
TEST_F(CaptureMark, AStreamGivenUpIsMarkedBehindItsCaptureWhereverItsEndKeptIt) {
  const fs::path appended = root_.file("appended.bin");
  give_up({appended.string()});
  const sensor::test::PlantedFile link(sensor::test::PlantedFile::link_to_file, root_.file("link.bin"));
  const std::vector<std::string> one = {"header", "connect", "data", "stream_abandoned"};
  const struct {
    const char* what;
    GivenUp given_up;
    bool in_temporary;
    std::vector<std::string> records;
  } cases[] = {
      {"open", {root_.file("open.bin").string(), true}, false, one},
      {"exported", {root_.file("exported.bin").string()}, false, one},
      {"appended",
       {appended.string()},
       false,
       {"header", "connect", "data", "stream_abandoned", "header", "connect", "data", "stream_abandoned"}},
      {"kept where its export failed", {link.path().string()}, true, one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path temp = give_up(c.given_up);
    EXPECT_EQ(records_in(c.in_temporary ? temp : fs::path(c.given_up.target)), c.records);
    EXPECT_EQ(fs::exists(temp), c.in_temporary);
  }
  link.expect_untouched();
  EXPECT_EQ(told_.size(), 1u) << "the failed export, and nothing of its mark";

  const fs::path deleted = give_up({});
  EXPECT_FALSE(fs::exists(deleted));
  EXPECT_EQ(told_.size(), 1u);
}

// A mark goes only right behind the capture it belongs to, into a file of ours: a file appended to, replaced
// or removed since the capture went into it, or anything planted at its name, is left as it is, and the
// application is told.
TEST_F(CaptureMark, AMarkThatWouldNotFollowItsCaptureIsLeftOutAndTold) {
  const fs::path target = root_.file("capture.bin");
  std::string left;  // the file as the mark found it
  const auto keep_left = [&] { left = read_all(target); };
  {
    SCOPED_TRACE("appended to");
    EXPECT_EQ(told_after(target, [&] { give_up({target.string()}), keep_left(); }),
              not_marked(target, "has changed since the capture went into it"));
    EXPECT_EQ(read_all(target), left);
  }
  {
    SCOPED_TRACE("replaced by a copy");
    const fs::path copy = root_.file("copy.bin");
    EXPECT_EQ(told_after(target, [&] { fs::copy_file(target, copy), fs::rename(copy, target), keep_left(); }),
              not_marked(target, "is no longer the file the capture went into"));
    EXPECT_EQ(read_all(target), left);
  }
  {
    SCOPED_TRACE("removed");
    EXPECT_EQ(told_after(target, [&] { fs::remove(target); }), not_marked(target, "No such file or directory"));
    EXPECT_FALSE(fs::exists(target));
  }
  for (const auto kind : sensor::test::PlantedFile::kinds()) {
    const fs::path at = root_.file(fmt::format("planted-{}.bin", static_cast<int>(kind)));
    std::unique_ptr<sensor::test::PlantedFile> planted;
    const auto told = told_after(at, [&] {
      fs::remove(at);
      planted = std::make_unique<sensor::test::PlantedFile>(kind, at);
    });
    SCOPED_TRACE(planted->name());
    EXPECT_EQ(told, not_marked(at, planted->reason()));
    planted->expect_untouched();
  }
}

// A mark the disk takes only part of is cut back: the file ends where its capture ended, so a capture
// appended to it later is read whole, and the application is told.
TEST_F(CaptureMark, AMarkWrittenOnlyInPartIsCutBackAndTold) {
  const fs::path target = root_.file("capture.bin");
  std::string ended;  // the file as its capture ended it
  std::optional<sensor::test::FileSizeLimit> full_disk;
  const auto told = told_after(target, [&] {
    ended = read_all(target);
    full_disk.emplace(ended.size() + 5);  // room for 5 bytes of the mark
  });
  full_disk.reset();
  EXPECT_EQ(told, not_marked(target, "write: File too large"));
  EXPECT_EQ(read_all(target), ended);
  give_up({target.string(), true});
  EXPECT_EQ(records_in(target),
            (std::vector<std::string>{"header", "connect", "data", "header", "connect", "data", "stream_abandoned"}));
}

// The stamps of a file's stream_abandoned records, in file order.
std::vector<std::uint64_t> mark_stamps(const fs::path& capture) {
  std::vector<std::uint64_t> stamps;
  trace_store::BinRecordReader reader(capture);
  while (const auto record = reader.next()) {
    const std::string_view name(reinterpret_cast<const char*>(record->payload.data()), record->payload.size());
    if (record->record_type == trace_store::BIN_RECORD_EVENT && name == trace_store::BIN_EVENT_STREAM_ABANDONED)
      stamps.push_back(record->ts_ms);
  }
  return stamps;
}

std::uint64_t wall_clock_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// A mark is stamped when it is written, in the open capture and behind an ended one alike.
TEST_F(CaptureMark, AMarkIsStampedWhenItIsWritten) {
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "in the open capture" : "behind the ended capture");
    const fs::path target = root_.file(fmt::format("stamped-{}.bin", open));
    const std::uint64_t before = wall_clock_ms();
    give_up({target.string(), open});
    const std::uint64_t after = wall_clock_ms();
    const auto stamps = mark_stamps(target);
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_GE(stamps[0], before);
    EXPECT_LE(stamps[0], after);
  }
}

// A capture opened since the stream's capture ended holds the stream given up next; refused for want of space,
// it leaves that stream unrecorded. The capture before is never marked for it.
TEST_F(CaptureMark, AfterAnotherCaptureOpenedTheOneBeforeIsNeverMarked) {
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "opened" : "refused");
    const fs::path target = root_.file(fmt::format("capture-{}.bin", room));
    bool space = true;
    auto o = options();
    o.free_bytes = [&space](const fs::path&) { return space ? std::uint64_t{1} << 40 : 0; };
    give_up({target.string(), false, [&](CaptureRecorder& recorder) {
               space = room;
               recorder._open_trace_store();
               recorder._write_bin_data(bytes({8, 4}), 45);
             }},
            o);
    EXPECT_EQ(records_in(target), room ? (std::vector<std::string>{"header", "connect", "data", "header", "data",
                                                                   "stream_abandoned"})
                                       : (std::vector<std::string>{"header", "connect", "data"}));
  }
  EXPECT_TRUE(told_.empty());
}

// A capture that cannot be exported is the recording's only copy: it stays where it was recorded, whole,
// and the application is told why and where it is.
class CaptureExportFailure : public CaptureRecorderTest {
 protected:
  // Records one capture, finalises it into `target` and returns the temporary file's path.
  fs::path record_into(const fs::path& target) {
    auto o = options();
    o.on_export_failure = [this](const std::string& message) { told_.push_back(message); };
    CaptureRecorder recorder("m", o);
    recorder._open_trace_store();
    const fs::path temp = *recorder.capture_path();
    record_stream(recorder);
    recorder.finalize_trace_store(target.string());
    return temp;
  }

  // The capture is kept whole at `temp`, and told once, with `target`, `why` and where it is.
  void expect_kept_and_told(const fs::path& temp, const fs::path& target, const std::string& why) {
    ASSERT_TRUE(fs::exists(temp));
    trace_store::BinRecordReader reader(temp);
    std::vector<std::uint8_t> kinds;
    while (const auto record = reader.next()) kinds.push_back(record->record_type);
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{trace_store::BIN_RECORD_HEADER, trace_store::BIN_RECORD_EVENT,
                                                trace_store::BIN_RECORD_DATA}));
    EXPECT_EQ(told_, std::vector<std::string>{fmt::format("Capture export failed: {}: {}; the recording is kept at {}",
                                                          target.string(), why, temp.string())});
    EXPECT_EQ(log_.count_containing(fmt::format("Bin export failed: {}: {}; the capture is kept at {}", target.string(),
                                                why, temp.string())),
              1u);
    told_.clear();
  }

  std::vector<std::string> told_;
};

// In a shared directory nothing planted at the export's name receives the capture: not a link, not a
// FIFO, not another user's file (which an append would once have written into), not a file anyone may
// write. The path is refused when set, for the same reason.
TEST_F(CaptureExportFailure, NothingPlantedAtTheNameReceivesTheCapture) {
  for (const auto kind : sensor::test::PlantedFile::kinds()) {
    const sensor::test::PlantedFile planted(kind, root_.file(fmt::format("planted-{}.bin", static_cast<int>(kind))));
    SCOPED_TRACE(planted.name());
    EXPECT_EQ(capture_export_refusal(planted.path().string()), planted.reason());
    const auto temp = record_into(planted.path());
    expect_kept_and_told(temp, planted.path(), planted.reason());
    planted.expect_untouched();
  }
  const auto folder = root_.file("folder.bin");
  fs::create_directory(folder);
  EXPECT_EQ(capture_export_refusal(folder.string()), "is a directory");
  expect_kept_and_told(record_into(folder), folder, "is a directory");
}

// Nothing can be created in the directory, or the directory itself cannot be: refused when set.
TEST_F(CaptureExportFailure, AnUnwritableDirectoryIsRefusedWhenSet) {
  const auto plain = root_.write("plain", "x");
  for (const fs::path& path : {fs::path("/proc/x/y.bin"), fs::path("/proc/y.bin"), plain / "y.bin"}) {
    SCOPED_TRACE(path.string());
    EXPECT_TRUE(capture_export_refusal(path.string()));
  }
  EXPECT_EQ(capture_export_refusal(root_.file("new/dir/y.bin").string()), std::nullopt);
  EXPECT_TRUE(fs::is_empty(root_.file("new/dir")));  // created as an export would; the trial file is gone
}

// A full disk at the export: an append is cut back to where it began, so the file holds only whole
// captures, and a new export leaves no file at all.
TEST_F(CaptureExportFailure, AFullDiskLeavesTheExportWholeAndTheCaptureKept) {
  const auto appended = root_.file("appended.bin");
  record_into(appended);
  const auto before = read_all(appended);
  ASSERT_FALSE(before.empty());
  fs::path temp_appended, temp_new;
  {
    CaptureRecorder recorder("m", options());  // recorded before the limit: only the export meets it
    recorder._open_trace_store();
    for (int i = 0; i < 100; ++i) recorder._write_bin_data(std::vector<std::uint8_t>(100, 7));
    recorder.flush();
    const sensor::test::FileSizeLimit full_disk(before.size() + 100);
    temp_appended = *recorder.capture_path();
    recorder.finalize_trace_store(appended.string());
  }
  EXPECT_EQ(read_all(appended), before);
  EXPECT_TRUE(fs::exists(temp_appended));
  EXPECT_EQ(log_.count_containing("Bin export failed: " + appended.string() + ": write: File too large"), 1u);
  {
    CaptureRecorder recorder("m", options());
    recorder._open_trace_store();
    for (int i = 0; i < 100; ++i) recorder._write_bin_data(std::vector<std::uint8_t>(100, 7));
    recorder.flush();
    const sensor::test::FileSizeLimit full_disk(1000);
    temp_new = *recorder.capture_path();
    recorder.finalize_trace_store(root_.file("new.bin").string());
  }
  for (const auto& entry : fs::directory_iterator(root_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("new.bin")) << entry.path();  // nor a partial one
  EXPECT_TRUE(fs::exists(temp_new));
}

// A new export takes the mode the umask leaves of 0644, never more.
TEST_F(CaptureRecorderTest, ANewExportFollowsTheUmask) {
  for (const auto& [mask, mode] : {std::pair<::mode_t, unsigned>{077, 0600}, {022, 0644}, {0, 0644}}) {
    const auto path = root_.file(fmt::format("umask-{:o}.bin", mask));
    CaptureRecorder recorder("m", options());
    recorder._open_trace_store();
    record_stream(recorder);
    const ::mode_t before = ::umask(mask);
    recorder.finalize_trace_store(path.string());
    ::umask(before);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(mode)) << fmt::format("umask {:o}", mask);
  }
}

// The events on the files of `dir` whose name is `name`, read without waiting.
std::vector<std::uint32_t> file_events(int inotify_fd, const std::string& name) {
  std::vector<std::uint32_t> events;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(inotify_fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && name == event->name) events.push_back(event->mask);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return events;
}

TEST_F(CaptureRecorderTest, ANewExportAppearsUnderItsNameOnlyOnceComplete) {
  const auto dir = root_.file("exports");
  fs::create_directories(dir);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  CaptureRecorder recorder("m", options());
  recorder._open_trace_store();
  record_stream(recorder);
  recorder.finalize_trace_store((dir / "capture.bin").string());
  const auto events = file_events(watch, "capture.bin");
  ::close(watch);
  EXPECT_EQ(events, std::vector<std::uint32_t>{IN_MOVED_TO});  // never created or written under its name
  EXPECT_GT(fs::file_size(dir / "capture.bin"), 29u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // nothing else left
}

TEST_F(CaptureRecorderTest, FinalizeWithoutCaptureOnlyLogs) {
  CaptureRecorder recorder("m", options());
  recorder.finalize_trace_store();
  recorder.finalize_trace_store("");
  EXPECT_EQ(log_.count_containing("finalize trace store: temp=None, export=disabled"), 2u);
}

TEST_F(CaptureRecorderTest, DroppedPacketComesBackOnceByteIdentical) {
  auto queue = std::make_shared<RawQueue>(1);
  CaptureRecorder recorder("m", options());
  recorder.set_raw_queue(queue);
  recorder._open_trace_store();
  ASSERT_TRUE(queue->try_push(bytes({9})));  // the queue is full
  const auto packet = bytes({0xAA, 0x01, 0x02, 0x03});
  const auto offset = recorder._write_bin_data(packet, 1000, 5);
  ASSERT_TRUE(offset);  // still in the writer's buffer: the recovery must flush first
  recorder._queue_bin_recovery(offset);
  recorder._queue_bin_recovery(std::nullopt);  // ignored
  EXPECT_EQ(queue->pop_for(5s), bytes({9}));
  EXPECT_EQ(queue->pop_for(5s), packet);
  EXPECT_EQ(queue->pop_for(100ms), std::nullopt);
  EXPECT_EQ(log_.count_containing("[Kavrin] Recovered one packet into raw queue"), 1u);
  recorder.finalize_trace_store();
}

TEST_F(CaptureRecorderTest, InvalidOffsetsAreRefusedAndMemoryComesFirst) {
  auto queue = std::make_shared<RawQueue>(10);
  CaptureRecorder recorder("m", options());
  recorder.set_raw_queue(queue);
  ASSERT_TRUE(queue->try_push(bytes({0})));
  recorder._queue_mem_recovery(bytes({1}));
  recorder._queue_mem_recovery(bytes({2}));
  recorder._open_trace_store();
  const auto offset = recorder._write_bin_data(bytes({3}), 1, std::nullopt);
  recorder._queue_bin_recovery(0);  // the HEADER record
  recorder._queue_bin_recovery(offset);
  recorder._queue_bin_recovery(*offset + 1);  // inside a record
  std::vector<std::vector<std::uint8_t>> got;
  for (int i = 0; i < 4; ++i) {
    auto p = queue->pop_for(5s);
    ASSERT_TRUE(p);
    got.push_back(*p);
  }
  EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{{0}, {1}, {2}, {3}}));
  for (int i = 0; i < 500 && log_.count_containing("Bin recovery got invalid record at offset ") < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log_.count_containing("[Kavrin] Bin recovery got invalid record at offset 0"), 1u);
  EXPECT_EQ(log_.count_containing(fmt::format("Bin recovery got invalid record at offset {}", *offset + 1)), 1u);
  recorder.finalize_trace_store();
}

TEST_F(CaptureRecorderTest, OffsetsOfAnEarlierCaptureAreNeverReadFromTheNext) {
  auto queue = std::make_shared<RawQueue>(10);
  CaptureRecorder recorder("m", options());
  recorder._open_trace_store();
  const auto old_offset = recorder._write_bin_data(bytes({7, 7}), 1, std::nullopt);
  recorder._queue_bin_recovery(old_offset);  // no raw queue yet: stays queued with its capture
  recorder._open_trace_store();
  recorder._write_bin_data(bytes({8, 8}), 1, std::nullopt);  // same offset in the new file
  recorder.set_raw_queue(queue);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(queue->size(), 0u);
  recorder.finalize_trace_store();
}

// A packet handed to recovery stays parked until its put into the raw queue is done, also while the recovery
// thread holds it waiting for room, or until it is given up.
TEST_F(CaptureRecorderTest, APacketStaysParkedUntilItIsBackInTheRawQueue) {
  auto queue = std::make_shared<RawQueue>(1);
  CaptureRecorder recorder("m", options());
  recorder.set_raw_queue(queue);
  ASSERT_TRUE(queue->try_push(bytes({0})));  // the queue is full
  recorder._queue_mem_recovery(bytes({1}));
  recorder._open_trace_store();
  const auto offset = recorder._write_bin_data(bytes({2}), 1, std::nullopt);
  recorder._queue_bin_recovery(offset);
  ASSERT_TRUE(test::eventually([&] { return recorder.cached_packets() == 0; }));  // in the thread's hands
  EXPECT_EQ(recorder.parked_packets(), 2u);
  EXPECT_EQ(queue->pop_for(5s), bytes({0}));
  EXPECT_EQ(queue->pop_for(5s), bytes({1}));
  EXPECT_EQ(queue->pop_for(5s), bytes({2}));
  EXPECT_TRUE(test::eventually([&] { return recorder.parked_packets() == 0; }));

  ASSERT_TRUE(queue->try_push(bytes({3})));
  recorder._queue_bin_recovery(offset);
  recorder._open_trace_store();  // the offset's capture ended: its packet is given up
  EXPECT_TRUE(test::eventually([&] { return recorder.parked_packets() == 0; }));
  recorder.finalize_trace_store();
  EXPECT_EQ(queue->pop_for(0s), bytes({3}));
  EXPECT_EQ(queue->pop_for(0s), std::nullopt);
}

// A stream starts: what recovery set aside before it is given up, from memory and from the capture, the
// packet the recovery thread holds waiting for room included; what is set aside after the start goes back.
TEST_F(CaptureRecorderTest, AStreamsStartGivesUpWhatRecoverySetAsideBeforeIt) {
  auto queue = std::make_shared<RawQueue>(1);
  CaptureRecorder recorder("m", options());
  recorder.set_raw_queue(queue);
  ASSERT_TRUE(queue->try_push(bytes({0})));  // the queue is full
  recorder._queue_mem_recovery(bytes({1}));
  recorder._open_trace_store();
  recorder._queue_bin_recovery(recorder._write_bin_data(bytes({2}), 1, std::nullopt));
  ASSERT_TRUE(test::eventually([&] { return recorder.cached_packets() == 0; }));  // {1} in the thread's hands
  recorder.give_up_parked();
  EXPECT_TRUE(test::eventually([&] { return recorder.parked_packets() == 0; }));
  EXPECT_EQ(queue->pop_for(0s), bytes({0}));
  recorder._queue_mem_recovery(bytes({3}));
  EXPECT_EQ(queue->pop_for(5s), bytes({3}));
  EXPECT_TRUE(test::eventually([&] { return recorder.parked_packets() == 0; }));
  EXPECT_EQ(queue->pop_for(0s), std::nullopt);
  recorder.finalize_trace_store();
}

TEST_F(CaptureRecorderTest, BoundedRecoveryQueues) {
  CaptureRecorder recorder("m", options());
  for (int i = 0; i < 501; ++i) recorder._queue_mem_recovery(bytes({i & 0xFF}));
  EXPECT_EQ(recorder.cached_packets(), 500u);
  EXPECT_EQ(recorder.parked_packets(), 500u);  // the oldest was given up
  EXPECT_EQ(log_.count_containing("Memory fallback cache full, dropping oldest packet"), 1u);
  recorder._queue_mem_recovery(bytes({1}));
  EXPECT_EQ(log_.count_containing("Memory fallback cache full, dropping oldest packet"), 1u);
  std::this_thread::sleep_for(250ms);
  recorder._queue_mem_recovery(bytes({1}));
  EXPECT_EQ(log_.count_containing("Memory fallback cache full, dropping oldest packet"), 2u);

  for (std::uint64_t i = 0; i < 10001; ++i) recorder._queue_bin_recovery(i);
  EXPECT_EQ(recorder.queued_offsets(), 10000u);
  EXPECT_EQ(recorder.parked_packets(), 10500u);  // the last offset was not taken
  EXPECT_EQ(log_.count_containing("Bin recovery offset queue full, skip recovery for one packet"), 1u);
}

TEST_F(CaptureRecorderTest, RecoveryThreadStopsPromptlyWhileTheQueueStaysFull) {
  auto queue = std::make_shared<RawQueue>(1);
  CaptureRecorder recorder("m", options());
  recorder.set_identity("Dev", "", "");
  recorder.set_raw_queue(queue);
  ASSERT_TRUE(queue->try_push(bytes({0})));
  recorder._queue_mem_recovery(bytes({1}));
  recorder._open_trace_store();
  std::this_thread::sleep_for(100ms);  // the thread is now waiting for room
  const auto start = std::chrono::steady_clock::now();
  recorder.finalize_trace_store();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(queue->size(), 1u);
}

}  // namespace
}  // namespace sensor::kavrin
