/*
 * Checks how a streaming context detects a link that stopped answering, drops it and asks for a
 * reconnect. Two routes lead there: data silence, which sends probes, and failed results reported
 * for the command channel. Both end in the same forced disconnect, which happens once until the
 * stream is stopped and started again. Tests move time by advancing the fixture's clock, while
 * probes and disconnects finish in the background and are awaited.
 */
#include <gtest/gtest.h>

#include "tests/decode_state/data_ctx_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

struct LivenessFixture : DataCtxFixture {
  LivenessFixture() { streaming(true); }
  // One liveness check; true when it sent a probe. The probe has finished when this returns.
  bool check(double silence) {
    const int before = link->probes.load();
    ctx->_check_liveness_probe(silence);
    // When no probe was sent the flag is already clear, so a refused check passes straight
    // through; otherwise the wait keeps the next check from meeting a probe still in flight.
    EXPECT_TRUE(eventually([&] { return !ctx->_liveness_probe_in_flight.load(); }));
    return link->probes.load() > before;
  }
};

TEST(DecodeStateLiveness, ProbeAfterTenSecondsOfSilence) {
  JournalCapture journal;
  LivenessFixture f;
  // The limit is inclusive: 9.9 s sends nothing, 10.0 s does.
  EXPECT_FALSE(f.check(9.9));
  EXPECT_EQ(f.link->probes.load(), 0);
  EXPECT_TRUE(f.check(10.0));
  EXPECT_EQ(journal.count_containing("Liveness probe ok for C0:FF:EE:00:00:01 (link alive, no data)"), 1u);
}

TEST(DecodeStateLiveness, SuccessfulProbeBacksOffThirtySeconds) {
  LivenessFixture f;
  ASSERT_TRUE(f.check(10.0));
  f.clock->advance(29.9);
  // 500 s is far past the silence limit, so only the back-off can refuse here, at 29.9 s of 30.
  EXPECT_FALSE(f.check(500.0));
  f.clock->advance(0.1);
  EXPECT_TRUE(f.check(500.0));
}

TEST(DecodeStateLiveness, TwoFailedProbesForceOneDisconnectPerStream) {
  JournalCapture journal;
  LivenessFixture f;
  f.link->probe_answers = false;
  ASSERT_TRUE(f.check(10.0));
  EXPECT_EQ(journal.count_containing("Liveness probe failed (1/2) for C0:FF:EE:00:00:01: no data and ATT not responding"),
            1u);
  // A failed probe is retried after 2 s, not 30: refused at 1.9, sent at 2.0.
  f.clock->advance(1.9);
  EXPECT_FALSE(f.check(12.0));
  f.clock->advance(0.1);
  ASSERT_TRUE(f.check(12.0));
  EXPECT_EQ(journal.count_containing("Liveness probe failed (2/2)"), 1u);
  EXPECT_TRUE(eventually([&] { return f.reconnects.load() == 1; }));
  EXPECT_EQ(f.link->disconnects.load(), 1);
  EXPECT_EQ(journal.count_containing("Half-dead link detected for C0:FF:EE:00:00:01 (data silence + probe failures), "
                                     "force disconnect and reconnect"),
            1u);
  // The forced disconnect leaves this count at 2; the command channel's count goes back to 0 when
  // it fires.
  EXPECT_EQ(f.ctx->_liveness_probe_failures.load(), 2);

  // Until the next stream start neither path disconnects again.
  f.clock->advance(100.0);
  // Silence and waiting time are both past their limits, so the disconnect already made is what
  // holds the probe back.
  EXPECT_FALSE(f.check(100.0));
  for (int i = 0; i < 3; ++i) f.ctx->note_command_channel_result(false);
  run_blocking(f.link->protocol_loop(), f.ctx->_force_half_dead_disconnect("recovery stuck after reconnect"));
  EXPECT_EQ(f.link->disconnects.load(), 1);
  EXPECT_EQ(journal.count_containing("Half-dead link detected"), 1u);

  // A stop and a start clear the flag, so the same call that did nothing above disconnects again.
  run_blocking(f.link->command_loop(), f.ctx->stop_streaming());
  run_blocking(f.link->command_loop(), f.ctx->start_streaming());
  EXPECT_FALSE(f.ctx->_half_dead_disconnecting.load());
  run_blocking(f.link->protocol_loop(), f.ctx->_force_half_dead_disconnect("recovery stuck after reconnect"));
  EXPECT_EQ(f.link->disconnects.load(), 2);
}

TEST(DecodeStateLiveness, FailedDisconnectStillRequestsTheReconnect) {
  JournalCapture journal;
  LivenessFixture f;
  f.link->disconnect_fails = true;
  run_blocking(f.link->protocol_loop(), f.ctx->_force_half_dead_disconnect("recovery stuck after reconnect"));
  EXPECT_EQ(journal.count_containing("Force disconnect failed for C0:FF:EE:00:00:01: link busy"), 1u);
  EXPECT_EQ(f.reconnects.load(), 1);
}

TEST(DecodeStateLiveness, CommandChannelCountOfThreeWithItsStreamingGate) {
  JournalCapture journal;
  LivenessFixture f;
  f.streaming(false);
  // Without streaming the third failure is counted and logged but disconnects nothing, so the
  // count stays at 3.
  for (int i = 0; i < 3; ++i) f.ctx->note_command_channel_result(false);
  EXPECT_EQ(journal.count_containing("Command channel failure ("), 3u);
  EXPECT_EQ(journal.count_containing(
                "Command channel failure (3/3) for C0:FF:EE:00:00:01: data flowing but ATT not responding"),
            1u);
  EXPECT_EQ(f.ctx->_cmd_channel_failures.load(), 3);

  f.streaming(true);
  f.ctx->note_command_channel_result(false);  // the fourth, while streaming, fires at once
  EXPECT_EQ(f.ctx->_cmd_channel_failures.load(), 0);
  EXPECT_TRUE(eventually([&] { return f.reconnects.load() == 1; }));
  EXPECT_EQ(f.link->disconnects.load(), 1);
  EXPECT_EQ(journal.count_containing("(command channel not responding)"), 1u);
}

TEST(DecodeStateLiveness, CommandChannelSuccessResetsAndClosedLoopKeepsTheCount) {
  JournalCapture journal;
  LivenessFixture f;
  f.ctx->note_command_channel_result(false);
  f.ctx->note_command_channel_result(false);
  const auto warnings = journal.lines().size();
  f.ctx->note_command_channel_result(true);
  EXPECT_EQ(f.ctx->_cmd_channel_failures.load(), 0);
  EXPECT_EQ(journal.lines().size(), warnings);

  // With the protocol loop stopped the disconnect cannot run, so the third failure leaves the
  // count at 3 instead of spending it.
  f.link->protocol.stop();
  for (int i = 0; i < 3; ++i) f.ctx->note_command_channel_result(false);
  EXPECT_EQ(f.ctx->_cmd_channel_failures.load(), 3);
  EXPECT_EQ(f.link->disconnects.load(), 0);
}

}  // namespace
}  // namespace sensor::test
