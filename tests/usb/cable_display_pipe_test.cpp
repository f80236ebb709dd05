// The pipe on the main thread over a real cable (a socketpair, or a TCP pair on loopback for the
// datagram path), with its waits on the stepped clock. The transport's callbacks arrive through the
// event loop, so the test spins it until the expected state.
#include "usb/cable_display_pipe.h"

#include "support/cable_phone.h"
#include "support/qt_test_loop.h"
#include "support/started_task.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace varnex::usb {
namespace {

using namespace testing_support;
using session::ProtocolFailure;

// Checks the display pipe's one-signal mailbox, its close path, its readiness wait and its
// datagram-path probe over real sockets. PipeTest puts a pipe on one end of a UNIX socketpair,
// keeps the other end as the phone and counts onClose reports. PathCheck joins two pipes over one
// TCP pair on loopback, so the phone side's probe can be answered by the host side. Coroutines run
// through started(), whose result slot fills when the operation completes. Each test either reads
// that slot at once, proving there was no wait, or spins the event loop and advances the stepped
// clock whenever the pipe is waiting on it.
class PipeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The application object must exist before the pipe is made, because the transport's callbacks
    // reach the pipe through its event loop.
    application();
    int ends[2];
    // ends[0] is handed to the pipe and ends[1] stays with the test as the phone, so everything
    // the pipe writes can be read back from phone_.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    phone_ = Socket(ends[1]);
    auto pipe = CableDisplayPipe::create(ends[0], clock_);
    ASSERT_TRUE(pipe.has_value());
    pipe_ = *pipe;
    // Counting reports lets tests check that every way of stopping reports exactly once.
    pipe_->onClose = [this] { ++closes_; };
  }
  void TearDown() override {
    // Closing here fails any receive still waiting. Tests that already closed the pipe get no
    // second report, as CloseFailsTheWaitingReceiveAndReportsOnce shows.
    if (pipe_) pipe_->close();
  }

  void phoneSends(const std::string& payload) {
    // Only the payload varies; the signature and key are fixed because no test here looks at them.
    ASSERT_TRUE(writeAll(phone_.get(), signalFrame({payload, "sig", "key"})));
  }

  SteppedClock clock_;
  Socket phone_;
  std::shared_ptr<CableDisplayPipe> pipe_;
  int closes_ = 0;
};

TEST_F(PipeTest, BuffersASignalThatArrivesBeforeAnyoneWaits) {
  phoneSends("early");
  // Spinning until the signal is held, before anyone calls receive, makes the test cover the
  // buffered path rather than the waiting one.
  ASSERT_TRUE(spinUntil([&] { return pipe_->holdsSignal(); }));
  const auto runner = started(pipe_->receive());
  auto& got = *runner;
  ASSERT_TRUE(got.has_value()) << "a buffered signal is returned without waiting";
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->payload, "early");
}

TEST_F(PipeTest, WaitingReceiveGetsTheNextSignalAndASecondWaiterIsRefused) {
  const auto a = started(pipe_->receive());
  // A second receive while one is pending completes at once with unavailable, and it leaves the
  // first one still waiting.
  const auto b = started(pipe_->receive());
  const auto &first = *a, &second = *b;
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error(), ProtocolFailure::unavailable);
  EXPECT_FALSE(first.has_value());
  phoneSends("next");
  ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->payload, "next");
  // Handing a signal to a waiter keeps the pipe running; compare the next test, where a second
  // signal arrives with no taker.
  EXPECT_FALSE(pipe_->stopped());
}

TEST_F(PipeTest, TwoSignalsBeforeTheFirstIsTakenStopThePipe) {
  phoneSends("one");
  phoneSends("two");
  // The second signal arrives while "one" is still buffered. That stops the pipe: onClose fires
  // once and the cable is shut toward the phone.
  ASSERT_TRUE(spinUntil([&] { return pipe_->stopped(); }));
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(closedByPeer(phone_.get()));
  // After the stop, receive fails instead of returning the buffered "one", so a stop discards the
  // mailbox.
  const auto runner = started(pipe_->receive());
  auto& got = *runner;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), ProtocolFailure::unavailable) << "the buffered signal was dropped";
}

TEST_F(PipeTest, CloseFailsTheWaitingReceiveAndReportsOnce) {
  const auto runner = started(pipe_->receive());
  auto& got = *runner;
  // Close completes the pending receive before it returns, so got is checked without spinning the
  // loop.
  pipe_->close();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), ProtocolFailure::unavailable);
  pipe_->close();
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(closedByPeer(phone_.get()));
  // After close, both sending and choosing a media path refuse with unavailable.
  EXPECT_EQ(pipe_->send({"p", "s", "k"}).error(), ProtocolFailure::unavailable);
  EXPECT_EQ(pipe_->selectDatagramMedia(false).error(), ProtocolFailure::unavailable);
}

TEST_F(PipeTest, CableClosedByThePhoneStopsThePipe) {
  // Dropping the phone's socket closes its end, and the pipe only learns of it as an end of stream
  // through the event loop.
  phone_.reset();
  ASSERT_TRUE(spinUntil([&] { return pipe_->stopped(); }));
  EXPECT_EQ(closes_, 1);
}

TEST_F(PipeTest, ReadyGivesTheLoopbackPortAndSendWritesASignalFrame) {
  const auto runner = started(pipe_->ready());
  auto& port = *runner;
  // The transport starts on its own thread; until then the pipe waits in 30 ms steps of the clock.
  ASSERT_TRUE(spinUntil([&] {
    // The clock moves only while the port is still missing, so each of the pipe's wait rounds
    // passes without real time and no step is wasted once the port has arrived.
    if (!port) clock_.advance(CableDisplayPipe::kReadyRoundSeconds);
    return port.has_value();
  }));
  ASSERT_TRUE(port->has_value());
  EXPECT_NE(**port, 0);
  const session::SignedSignal offer{"payload", "signature", "key"};
  ASSERT_TRUE(pipe_->send(offer).has_value());
  // The offer must come out on the phone's end as a single signal frame equal to what was sent.
  const auto frame = readFrame(phone_.get());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(signalOf(*frame), offer);
}

TEST_F(PipeTest, ReadyWhileStoppedIsUnavailable) {
  pipe_->close();
  const auto runner = started(pipe_->ready());
  auto& port = *runner;
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(port->error(), ProtocolFailure::unavailable);
}

TEST_F(PipeTest, PermitsMediaOnlyFromAnOfferWithLoopbackCandidates) {
  // An offer whose only candidate is a LAN address is refused with networkSetupTimedOut and
  // permits nothing.
  EXPECT_EQ(pipe_->permitMedia("v=0\r\na=candidate:1 1 udp 1 192.168.1.2 5000 typ host\r\n").error(),
            ProtocolFailure::networkSetupTimedOut);
  auto peer = udpOnLoopback();
  const auto port = localPort(peer.get());
  ASSERT_TRUE(
      pipe_->permitMedia("v=0\r\na=candidate:1 1 udp 1 127.0.0.1 " + std::to_string(port) + " typ host\r\n"));
  const auto runner = started(pipe_->ready());
  auto& bridge = *runner;
  ASSERT_TRUE(spinUntil([&] {
    if (!bridge) clock_.advance(CableDisplayPipe::kReadyRoundSeconds);
    return bridge.has_value();
  }));
  ASSERT_TRUE(bridge->has_value());
  // The peer's first datagram to the bridge port comes out on the cable as a media frame.
  ASSERT_TRUE(sendTo(peer.get(), **bridge, bytesOf("rtp")));
  const auto frame = readFrame(phone_.get());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, session::CableFrameKind::media);
}

TEST_F(PipeTest, DatagramMediaCannotBeSelectedBeforeTheProbe) {
  // Datagram media needs a confirmed probe first. Choosing cable media (false) needs nothing.
  EXPECT_EQ(pipe_->selectDatagramMedia(true).error(), ProtocolFailure::unavailable);
  EXPECT_TRUE(pipe_->selectDatagramMedia(false).has_value());
  EXPECT_FALSE(pipe_->prepareDatagramMedia()) << "a socketpair has no addresses for datagrams";
}

// Host (responder) and phone (initiator) pipes on the two ends of one TCP connection on loopback.
class PathCheck : public testing::Test {
 protected:
  void SetUp() override {
    application();
    auto [host, phone] = tcpPairOnLoopback();
    host_ = *CableDisplayPipe::create(host.release(), clock_);
    // Each pipe takes over one end of the TCP pair through release(). The expected results are
    // dereferenced without a check, so a failed create stops the fixture here.
    phone_ = *CableDisplayPipe::create(phone.release(), clock_);
  }
  void TearDown() override {
    host_->close();
    phone_->close();
  }
  // Runs the initiator's check; with `echo`, lets the first probe's echo arrive (real I/O) before the
  // clock moves 60 ms at a time.
  std::optional<std::expected<bool, ProtocolFailure>> check(bool echo, int* rounds) {
    const auto runner = started(phone_->probeDatagramMedia(token_));
    auto& result = *runner;
    if (echo) {
      // With an echoing responder, the first probe's echo travels over real sockets, so the test
      // spins until it is confirmed before any round is allowed to expire.
      EXPECT_TRUE(spinUntil([&] { return phone_->probeState().probeConfirmed; }));
    }
    // The bound is twice kProbeRounds so that a probe which never settles still returns, with an
    // empty result. rounds ends as the number of clock steps it took to finish.
    for (*rounds = 0; *rounds < 2 * CableDisplayPipe::kProbeRounds && !result; ++*rounds)
      clock_.advance(CableDisplayPipe::kProbeRoundSeconds);
    return result;
  }

  SteppedClock clock_;
  std::shared_ptr<CableDisplayPipe> host_, phone_;
  // Both sides must use this same 64-character token, because the probe matches only on exact
  // bytes.
  std::string token_ = std::string(64, 'e');
};

TEST_F(PathCheck, SucceedsAgainstAnEchoingResponder) {
  ASSERT_TRUE(host_->prepareDatagramMedia());
  // The host answers probes as the responder for the shared token.
  host_->answerDatagramProbe(token_);
  ASSERT_TRUE(phone_->prepareDatagramMedia());
  int rounds = 0;
  const auto result = check(true, &rounds);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_TRUE(**result);
  // The echo has to settle the check within the normal number of rounds, not the doubled safety
  // bound.
  EXPECT_LE(rounds, CableDisplayPipe::kProbeRounds);
  // The responder also counts itself confirmed once it matches the probe, which is what lets both
  // sides switch media to datagrams.
  EXPECT_TRUE(host_->probeState().probeConfirmed);
  EXPECT_TRUE(host_->selectDatagramMedia(true).has_value());
  EXPECT_TRUE(phone_->selectDatagramMedia(true).has_value());
}

TEST_F(PathCheck, FailsAfterFiveProbesWithoutAResponder) {
  ASSERT_TRUE(phone_->prepareDatagramMedia());
  int rounds = 0;
  const auto result = check(false, &rounds);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_FALSE(**result);
  // With no responder, the check gives up false after exactly kProbeRounds clock steps.
  EXPECT_EQ(rounds, CableDisplayPipe::kProbeRounds);
}

}  // namespace
}  // namespace varnex::usb
