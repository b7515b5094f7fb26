// A sensor's capture exported through the public interface on the real worker: a path no capture can be
// exported to is refused when set, an export that fails at the stop keeps the recording and tells the
// application where it is, and a capture folder that another user made first stops no recording.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sensor/device_hub/device_hub.hpp"
#include "sensor/trace_store/bin_format.hpp"
#include "sensor/trace_store/bin_reader.hpp"
#include "tests/e2e/ready_sensor.hpp"
#include "tests/support/waiting.hpp"

namespace sensor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;

constexpr auto EXPORT_LIMIT = test::READY_SENSOR_LIMIT;

class CaptureExport : public test::ReadySensorTest {};

std::size_t data_records(const fs::path& capture) {
  std::size_t packets = 0;
  trace_store::BinRecordReader reader(capture);
  while (const auto record = reader.next()) packets += record->record_type == trace_store::BIN_RECORD_DATA ? 1 : 0;
  return packets;
}

TEST_F(CaptureExport, APathNoCaptureCanBeExportedToIsRefusedWhenSet) {
  const auto handle = ready_sensor();
  ASSERT_TRUE(handle && handle->hasInited());
  for (const std::string& path : {std::string("/proc/x/y.bin"), (dir.write("plain", "x") / "y.bin").string()}) {
    const std::string answer = handle->setParam("DEBUG_BLE_DATA_PATH", path).value_or("no answer");
    EXPECT_TRUE(answer.starts_with("Error: cannot export captures to " + path + ": ")) << answer;
  }
  EXPECT_EQ(handle->getParam("DEBUG_BLE_DATA_PATH"), "");
  EXPECT_EQ(handle->disconnect(), true);
}

// The export's name is taken by another user's link while the sensor streams: the capture goes neither
// through it nor away; the application hears why and where the recording is.
TEST_F(CaptureExport, AnExportThatFailsAtTheStopKeepsTheRecordingAndTellsTheApplication) {
  const auto handle = ready_sensor();
  ASSERT_TRUE(handle && handle->hasInited());
  const fs::path target = dir.file("shared") / "capture.bin";
  fs::create_directory(target.parent_path());
  ASSERT_EQ(handle->setParam("DEBUG_BLE_DATA_PATH", target.string()), "OK");
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(batches_reached(10));
  const fs::path victim = dir.write("theirs.bin", "theirs");
  fs::create_symlink(victim, target);
  ASSERT_EQ(handle->stopDataNotification(), true);

  const std::string told = fmt::format("Capture export failed: {}: is a symbolic link; the recording is kept at ",
                                       target.string());
  std::string message;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& error : errors_so_far())
          if (error.starts_with(told)) message = error;
        return !message.empty();
      },
      EXPORT_LIMIT))
      << fmt::format("errors: {}", fmt::join(errors_so_far(), " | "));
  const fs::path kept = message.substr(told.size());
  ASSERT_TRUE(fs::exists(kept)) << kept;
  EXPECT_GT(data_records(kept), 0u);
  std::ifstream theirs(victim, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(handle->disconnect(), true);
  fs::remove(kept);
}

// What another user made first at the name of our capture folder in a shared temporary directory.
enum class TakenBy { open_folder, link_elsewhere };

class CaptureFolderTakenFirst : public CaptureExport, public ::testing::WithParamInterface<TakenBy> {
 protected:
  CaptureFolderTakenFirst() {
    fs::create_directory(shared_tmp);
    fs::permissions(shared_tmp, fs::perms::all | fs::perms::sticky_bit);
    ::setenv("TMPDIR", shared_tmp.c_str(), 1);  // the worker's temporary directory; before any thread
  }

  const fs::path shared_tmp = dir.file("tmp");
  const fs::path taken = shared_tmp / fmt::format("biolane-captures-{}", ::getuid());
};

TEST_P(CaptureFolderTakenFirst, TheRecordingIsKeptAndNothingGoesIntoTheirs) {
  // Ours and private, so that only the link itself can be refused.
  const fs::path elsewhere = dir.file("elsewhere");
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  if (GetParam() == TakenBy::open_folder) {
    fs::create_directory(taken);
    fs::permissions(taken, fs::perms::all);
  } else {
    fs::create_directory_symlink(elsewhere, taken);
  }
  const auto handle = ready_sensor();
  ASSERT_TRUE(handle && handle->hasInited());
  const fs::path target = dir.file("capture.bin");
  ASSERT_EQ(handle->setParam("DEBUG_BLE_DATA_PATH", target.string()), "OK");
  ASSERT_EQ(handle->startDataNotification(), true);
  ASSERT_TRUE(batches_reached(10));
  ASSERT_EQ(handle->stopDataNotification(), true);
  ASSERT_TRUE(eventually([&] { return fs::exists(target); }, EXPORT_LIMIT));
  EXPECT_GT(data_records(target), 0u);
  EXPECT_EQ(handle->disconnect(), true);

  EXPECT_TRUE(fs::is_empty(GetParam() == TakenBy::open_folder ? taken : elsewhere));
  // Recorded in a folder of our own beside theirs, which only we may enter.
  std::vector<fs::path> ours;
  for (const auto& entry : fs::directory_iterator(shared_tmp))
    if (entry.path() != taken) ours.push_back(entry.path());
  ASSERT_EQ(ours.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::lstat(ours[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_TRUE(ours[0].filename().string().starts_with(taken.filename().string() + "-")) << ours[0];
}

INSTANTIATE_TEST_SUITE_P(, CaptureFolderTakenFirst, ::testing::Values(TakenBy::open_folder, TakenBy::link_elsewhere),
                         [](const auto& p) {
                           return p.param == TakenBy::open_folder ? "OpenFolder" : "LinkElsewhere";
                         });

}  // namespace
}  // namespace sensor
