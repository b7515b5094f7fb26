// A steady stream of sample messages from the worker's data queue to onDataCallback allocates nothing on
// the link's intake thread or the handle's data thread. Its own program: it replaces operator new to count
// the allocations of the threads it marks.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/device_handle/handle_fixture.hpp"
#include "tests/support/fake_worker.hpp"

namespace {

thread_local bool counted_thread = false;
std::atomic<std::uint64_t> counted_allocations{0};

void* allocate(std::size_t n) {
  if (counted_thread) counted_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t n, std::align_val_t alignment) {
  if (counted_thread) counted_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  if (::posix_memalign(&p, static_cast<std::size_t>(alignment), n == 0 ? 1 : n) == 0) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace sensor::test {
namespace {

// A batch of `kind` with `channels` channels of `samples` samples each; its first sample's index is `marker`.
SignalFrame batch(NotifyKind kind, std::size_t channels, std::size_t samples, std::int64_t marker) {
  SignalFrame frame;
  frame._deviceMac = MAC;
  frame._notifyKind = kind;
  frame._channelCount = static_cast<int>(channels);
  frame._sampleRate = 1000;
  for (std::size_t c = 0; c < channels; ++c) {
    SignalFrame::Channel channel(samples);
    for (std::size_t i = 0; i < samples; ++i) {
      channel[i]._sampleIndex = marker + static_cast<std::int64_t>(i);
      channel[i]._rawData = static_cast<int>(c * 100 + i);
    }
    frame._channelSamples.push_back(std::move(channel));
  }
  return frame;
}

TEST(IntakeAllocations, ASteadyStreamOfMixedMessagesAllocatesNothingFromTheQueueToTheCallback) {
  FakeWorker worker;
  const auto handle = worker.serve(scanned());
  auto& handle_core = core(*handle);
  // Counted from the intake thread's first sample message on. Routed as the fake worker routes, holding the
  // handle through each call as the hub's registry does: the handle, and its core, go only after the
  // intake is done with them.
  const auto route = worker.link->on_device_batch.get();
  worker.link->on_device_batch = [route](const std::optional<std::string_view>& mac, const BatchRecord& record) {
    counted_thread = true;
    (*route)(mac, record);
  };
  std::mutex mutex;
  std::condition_variable delivered_cv;
  std::int64_t delivered = 0;
  std::int64_t last_marker = -1;
  std::size_t last_frames = 0;
  // The callback below touches the state above: the handle's delivery ends before that state goes.
  struct EndDelivery {
    detail::HandleCore& core;
    ~EndDelivery() { EXPECT_TRUE(core.join_threads(std::chrono::seconds(20))); }
  } const end_delivery{handle_core};
  handle->onDataCallback([&](DeviceHandle&, std::vector<SignalFrame>& frames) {
    counted_thread = true;
    {
      std::lock_guard lock(mutex);
      ++delivered;
      last_marker = frames.at(0)._channelSamples.at(0).at(0)._sampleIndex;
      last_frames = frames.size();
    }
    delivered_cv.notify_all();
  });
  worker.state(MAC, "Ready");
  worker.sync(*handle);
  handle_core.has_inited = true;
  handle_core.apply_start_notification_success();

  // The kinds a sensor streams at once, in messages of one to three batches of different shapes.
  const auto message_of = [](std::int64_t n) {
    std::vector<SignalFrame> frames;
    switch (n % 3) {
      case 0:
        frames = {batch(NotifyKind::NTF_EMG, 8, 16, n), batch(NotifyKind::NTF_ACC, 3, 4, n)};
        break;
      case 1:
        frames = {batch(NotifyKind::NTF_EEG, 4, 25, n)};
        break;
      default:
        frames = {batch(NotifyKind::NTF_EMG, 8, 16, n), batch(NotifyKind::NTF_PPG, 2, 10, n),
                  batch(NotifyKind::NTF_IMU, 6, 4, n)};
    }
    return message("signal_frame", {{"data", frames_to_wire(frames)}});
  };
  // One message at a time, each waited for: the stream's steady state, one message in flight.
  const auto stream = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t n = from; n < to; ++n) {
      worker.publish(message_of(n));
      std::unique_lock lock(mutex);
      ASSERT_TRUE(delivered_cv.wait_for(lock, std::chrono::seconds(20), [&] { return delivered == n + 1; }));
      ASSERT_EQ(last_marker, n);
      ASSERT_EQ(last_frames, n % 3 == 1 ? 1u : n % 3 == 0 ? 2u : 3u);
    }
  };
  stream(0, 30);  // buffers and pools grow to what the stream needs
  const auto before = counted_allocations.load();
  stream(30, 120);
  EXPECT_EQ(counted_allocations.load() - before, 0u);
}

}  // namespace
}  // namespace sensor::test
