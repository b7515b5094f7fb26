// FramePool: FIFO reuse, capacity on give-back, frames handed out reset, frames kept with their channel
// vectors for a batch of their shape.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/frame_pool/frame_pool.hpp"

using sensor::FramePool;
using sensor::Sample;
using sensor::SignalFrame;

TEST(FramePool, GivenBackFramesReturnFirstInFirstOut) {
  FramePool pool;  // 32 slots
  EXPECT_EQ(pool.size(), 32u);
  std::vector<std::unique_ptr<SignalFrame>> taken;
  for (int i = 0; i < 32; ++i) taken.push_back(pool.acquire_signal_frame());
  EXPECT_EQ(pool.size(), 0u);

  SignalFrame* a = taken[5].get();
  SignalFrame* b = taken[9].get();
  pool.release_signal_frame(std::move(taken[5]));
  pool.release_signal_frame(std::move(taken[9]));
  auto first = pool.acquire_signal_frame();
  auto second = pool.acquire_signal_frame();
  EXPECT_EQ(first.get(), a);
  EXPECT_EQ(second.get(), b);
  auto fresh = pool.acquire_signal_frame();  // empty pool: a new frame
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh.get(), a);
  EXPECT_NE(fresh.get(), b);
}

TEST(FramePool, CapacityHoldsOnGiveBack) {
  FramePool pool(2);
  auto f1 = pool.acquire_signal_frame();
  auto f2 = pool.acquire_signal_frame();
  auto f3 = pool.acquire_signal_frame();  // made new
  SignalFrame* first = f2.get();
  SignalFrame* second = f3.get();
  pool.release_signal_frame(std::move(f2));
  pool.release_signal_frame(std::move(f3));
  pool.release_signal_frame(std::move(f1));  // pool full: dropped
  pool.release_signal_frame(nullptr);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.acquire_signal_frame().get(), first);
  EXPECT_EQ(pool.acquire_signal_frame().get(), second);

  FramePool none(0);
  EXPECT_EQ(none.size(), 0u);
  none.release_signal_frame(std::make_unique<SignalFrame>());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_NE(none.acquire_signal_frame(), nullptr);
}

TEST(FramePool, ReusedFrameIsResetAndKeepsItsChannelStorage) {
  FramePool pool(1);
  auto frame = pool.acquire_signal_frame();
  frame->_notifyKind = sensor::NotifyKind::NTF_ACC;
  frame->_lastPackageCounter = 99;
  frame->_startTimeSec = 5.0;
  frame->_channelSamples.assign(8, SignalFrame::Channel(10));
  const auto* storage = frame->_channelSamples.data();
  pool.release_signal_frame(std::move(frame));

  auto again = pool.acquire_signal_frame();
  EXPECT_EQ(again->_notifyKind, sensor::NotifyKind::NTF_EEG);
  EXPECT_EQ(again->_lastPackageCounter, 0);
  EXPECT_EQ(again->_startTimeSec, 0.0);
  EXPECT_EQ(again->_packageIndexLength, 2);
  EXPECT_TRUE(again->_channelSamples.empty());
  EXPECT_GE(again->_channelSamples.capacity(), 8u);
  EXPECT_EQ(again->_channelSamples.data(), storage);
}

// A frame's channel vectors go back with it and are handed out again, emptied, with their storage.
TEST(FramePool, ChannelVectorsCirculateWithTheirStorageUpToTheirCapacity) {
  FramePool pool(4, 2);
  EXPECT_EQ(pool.acquire_channel().capacity(), 0u);  // nothing given back yet: a new vector
  auto frame = pool.acquire_signal_frame();
  frame->_channelSamples.assign(3, SignalFrame::Channel(10));
  const auto* first = frame->_channelSamples[0].data();
  const auto* second = frame->_channelSamples[1].data();
  pool.release_signal_frame(std::move(frame));  // the third channel finds the pool full

  auto a = pool.acquire_channel();
  auto b = pool.acquire_channel();
  EXPECT_TRUE(a.empty() && b.empty());
  EXPECT_EQ(a.data(), first);
  EXPECT_EQ(b.data(), second);
  EXPECT_GE(a.capacity(), 10u);
  EXPECT_EQ(pool.acquire_channel().capacity(), 0u);
}

namespace {

std::unique_ptr<SignalFrame> frame_with_channels(FramePool& pool, std::size_t channels, std::size_t samples) {
  auto frame = pool.acquire_signal_frame(channels);
  for (auto& channel : frame->_channelSamples) channel.resize(samples);
  return frame;
}

}  // namespace

// Two shapes in turn (as one device streaming two kinds): each batch gets back the frame last given back with
// its shape, channel storage included, and nothing new is made.
TEST(FramePool, FrameGivenBackWithItsChannelsServesTheNextBatchOfItsShape) {
  FramePool pool(4, 16);
  auto eight = frame_with_channels(pool, 8, 5);
  auto one = frame_with_channels(pool, 1, 10);
  SignalFrame* const eight_frame = eight.get();
  SignalFrame* const one_frame = one.get();
  const Sample* const eight_storage = eight->_channelSamples[7].data();
  const Sample* const one_storage = one->_channelSamples[0].data();
  pool.release_signal_frame(std::move(eight));
  pool.release_signal_frame(std::move(one));  // given back last: on top
  EXPECT_EQ(pool.size(), 4u);

  auto again_eight = pool.acquire_signal_frame(8);
  auto again_one = pool.acquire_signal_frame(1);
  EXPECT_EQ(again_eight.get(), eight_frame);
  EXPECT_EQ(again_one.get(), one_frame);
  ASSERT_EQ(again_eight->_channelSamples.size(), 8u);
  EXPECT_EQ(again_eight->_channelSamples[7].data(), eight_storage);
  EXPECT_EQ(again_one->_channelSamples[0].data(), one_storage);
  EXPECT_EQ(pool.acquire_channel().capacity(), 0u);  // every vector is in a frame: a new one

  // A shape no kept frame has: a reset frame with vectors from the pool.
  pool.release_signal_frame(std::move(again_one));
  again_eight->_lastPackageCounter = 5;
  pool.release_signal_frame(std::move(again_eight));
  auto three = pool.acquire_signal_frame(3);
  EXPECT_EQ(three->_lastPackageCounter, 0);
  EXPECT_EQ(three->_channelSamples.size(), 3u);
  // Taken for any use, a kept frame (once the plain ones are gone) holds its defaults and no channels; its
  // vectors wait on their own.
  auto last_plain = pool.acquire_signal_frame();
  auto plain = pool.acquire_signal_frame();
  EXPECT_EQ(plain.get(), eight_frame);
  EXPECT_EQ(plain->_lastPackageCounter, 0);
  EXPECT_TRUE(plain->_channelSamples.empty());
  EXPECT_TRUE(pool.acquire_channel().empty());
}

// Vectors kept in frames count against the channel bound; a frame whose vectors do not all fit gives them
// up as far as they fit and waits reset, and an empty channel pool takes a vector from a kept frame.
TEST(FramePool, KeptFramesHoldTheirChannelsWithinTheChannelBound) {
  FramePool pool(4, 3);
  auto first = frame_with_channels(pool, 2, 4);
  auto second = frame_with_channels(pool, 2, 4);
  const Sample* const first_storage = first->_channelSamples[1].data();
  const Sample* const second_storage = second->_channelSamples[0].data();
  pool.release_signal_frame(std::move(first));   // kept, 2 of 3 vectors
  pool.release_signal_frame(std::move(second));  // does not fit: one vector waits, the frame reset
  EXPECT_EQ(pool.size(), 4u);

  auto waiting = pool.acquire_channel();
  EXPECT_EQ(waiting.data(), second_storage);
  EXPECT_TRUE(waiting.empty());
  auto taken = pool.acquire_channel();  // from the kept frame, emptied
  EXPECT_EQ(taken.data(), first_storage);
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), 4u);
  auto kept = pool.acquire_signal_frame(1);  // the kept frame, with its one vector left
  EXPECT_EQ(kept->_channelSamples.size(), 1u);
  EXPECT_EQ(pool.acquire_channel().capacity(), 0u);
}

TEST(FramePool, ByteBuffersComeBackEmptiedAndNewOnesHoldTheirSizeInZeros) {
  FramePool pool(0, 0, 1, 16);
  auto built = pool.acquire_flatbuffer();  // the pool starts empty: a new one
  EXPECT_EQ(built, std::vector<std::uint8_t>(16, 0));

  built.assign(100, 7);
  const auto* storage = built.data();
  pool.release_flatbuffer(std::move(built));
  pool.release_flatbuffer(std::vector<std::uint8_t>(5, 1));  // full: dropped
  auto again = pool.acquire_flatbuffer();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(pool.acquire_flatbuffer().size(), 16u);
}
