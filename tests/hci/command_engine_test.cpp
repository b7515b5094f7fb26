// The command engine's own answers: what it keeps from the controller.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <vector>

#include "hci/command_engine.hpp"

namespace hci {
namespace {

TEST(HciCommandEngine, ReadLocalExtendedFeaturesIsAnsweredWithoutReachingTheController) {
  constexpr std::uint16_t READ_LOCAL_EXTENDED_FEATURES = 0x1004;  // OGF 0x04, OCF 0x0004
  asio::io_context io;
  std::vector<Bytes> sent;
  CommandEngine engine(
      io.get_executor(),
      [&](Bytes packet) {
        sent.push_back(std::move(packet));
        return true;
      },
      std::chrono::seconds(1));
  // Return parameters: status, page number, maximum page number, the page's eight feature octets.
  const struct {
    Bytes params;
    Bytes reply;
  } cases[] = {
      {{0x00}, {0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0x02}, {0x00, 0x02, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{}, {0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},  // no page number: page 0
  };
  for (const auto& c : cases) {
    auto reply = asio::co_spawn(io, engine.command(READ_LOCAL_EXTENDED_FEATURES, c.params), asio::use_future);
    io.run();
    io.restart();
    EXPECT_EQ(reply.get(), c.reply);
  }
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace hci
