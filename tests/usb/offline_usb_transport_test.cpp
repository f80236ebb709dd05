// The cable transport over real sockets: a socketpair (or a TCP pair on loopback for the datagram path)
// is the cable, UDP sockets on 127.0.0.1 play the local peer connection. The transport runs on its own
// I/O thread, so the test waits on sockets and on its callbacks with generous real-time bounds.
#include "usb/offline_usb_transport.h"

#include "support/cable_phone.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

namespace varnex::usb {
namespace {

using namespace testing_support;
using session::CableFrameKind;

// What the transport reported on its I/O thread.
struct Reports {
  // Drives the cable transport's framing, size limits, local-flow admission, in-flight budget and
  // datagram-path probe over real sockets. Reports gathers, under a mutex, what the transport
  // hands its signal and close callbacks on its I/O thread; waitFor blocks the test thread on the
  // condition variable for up to 10 s. Cable bundles a transport, the phone's end of the cable and
  // a shared Reports, and start() wires the callbacks. overSocketpair and overTcp build cables,
  // and acceptPeer admits one UDP socket as the local flow. Frames carry a four-byte big-endian
  // header: the length, with the top bit set for media, as the headers built here show.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<session::SignedSignal> signalsSeen;
  int closes = 0;

  template <class Condition>
  bool waitFor(Condition condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return condition(); });
  }
};

struct Cable {
  std::unique_ptr<OfflineUSBTransport> transport;
  Socket phone;
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();

  void start() {
    transport->start(
        [r = reports](session::SignedSignal signal) {
          std::lock_guard guard(r->mutex);
          r->signalsSeen.push_back(std::move(signal));
          r->changed.notify_all();
        },
        [r = reports] {
          std::lock_guard guard(r->mutex);
          ++r->closes;
          r->changed.notify_all();
        });
  }
  bool waitSignals(std::size_t count) {
    return reports->waitFor([&] { return reports->signalsSeen.size() >= count; });
  }
  bool waitClosed() {
    return reports->waitFor([&] { return reports->closes > 0; });
  }
};

Cable overSocketpair(bool started = true) {
  int ends[2];
  // The checks here are EXPECT rather than ASSERT because GoogleTest's fatal assertions compile
  // only in functions returning void.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  auto transport = OfflineUSBTransport::create(ends[0]);
  EXPECT_TRUE(transport.has_value());
  Cable cable{std::move(*transport), Socket(ends[1])};
  // With started set to false, a test can use the transport before start, as
  // SendsSignalsOnlyWhenReadyAndWithinLimits does.
  if (started) cable.start();
  return cable;
}

Cable overTcp() {
  auto [host, phone] = tcpPairOnLoopback();
  // The TCP pair on loopback gives both ends addresses, which the datagram path needs and a
  // socketpair lacks.
  auto transport = OfflineUSBTransport::create(host.release());
  EXPECT_TRUE(transport.has_value());
  Cable cable{std::move(*transport), std::move(phone)};
  cable.start();
  return cable;
}

session::SignedSignal signalOfSize(std::size_t frameBytes) {
  // {"payload":"…","publicKey":"k","signature":"s"} with the payload padded to the wanted frame size.
  const std::size_t overhead = std::string(R"({"payload":"","publicKey":"k","signature":"s"})").size();
  return {std::string(frameBytes - overhead, 'A'), "s", "k"};
}

std::uint16_t portOf(Cable& cable) {
  // loopbackPort is answered by the I/O thread, so later tests also use it as a round trip to make
  // sure earlier input has been handled. Port 0 is returned when the port is missing.
  const auto port = cable.transport->loopbackPort();
  EXPECT_TRUE(port.has_value());
  return port.value_or(0);
}

// Accepts `peer` as the local flow: its first packet reaches the cable as a media frame.
void acceptPeer(Cable& cable, Socket& peer) {
  // Only datagrams from permitted source ports are taken as the local flow.
  cable.transport->permitPorts({localPort(peer.get())});
  ASSERT_TRUE(sendTo(peer.get(), portOf(cable), bytesOf("hello")));
  const auto first = readFrame(cable.phone.get());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (session::CableFrame{CableFrameKind::media, bytesOf("hello")}));
}

struct ClosingCase {
  const char* name;
  Bytes bytes;
};
Bytes header(std::uint32_t word) {
  // The word is written most significant byte first: header(210'001) gives 00 03 34 51, a signal
  // one byte over the limit.
  return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}
// Each entry must close the transport: a zero length, an empty media frame, a signal of 210001
// bytes, a media frame of 8193 bytes, a signal body that is not JSON, and JSON lacking the
// signed-signal fields.
const ClosingCase kClosing[] = {
    {"ZeroLength", header(0)},
    {"EmptyMedia", header(0x8000'0000u)},
    {"Signal210001", header(210'001)},
    {"Media8193", header(0x8000'0000u | 8193)},
    {"SignalNotJson", frame(CableFrameKind::signal, bytesOf("not json"))},
    {"SignalNotASignedSignal", frame(CableFrameKind::signal, bytesOf(R"({"payload":"x"})"))},
};
class ClosingInput : public testing::TestWithParam<ClosingCase> {};
TEST_P(ClosingInput, ClosesTheTransportOnce) {
  auto cable = overSocketpair();
  ASSERT_TRUE(writeAll(cable.phone.get(), GetParam().bytes));
  ASSERT_TRUE(cable.waitClosed());
  EXPECT_TRUE(closedByPeer(cable.phone.get()));
  // Once closed, the transport reports no loopback port. A further close and a send change
  // nothing, and no signal was ever delivered.
  EXPECT_FALSE(cable.transport->loopbackPort().has_value());
  cable.transport->close();
  EXPECT_FALSE(cable.transport->sendSignal(bytesOf("{}")));
  std::lock_guard guard(cable.reports->mutex);
  EXPECT_EQ(cable.reports->closes, 1);
  EXPECT_TRUE(cable.reports->signalsSeen.empty());
}
INSTANTIATE_TEST_SUITE_P(Table, ClosingInput, testing::ValuesIn(kClosing), NamedCase{});

TEST(OfflineUSBTransport, ReadsFramesAtTheLimitsAndAHeaderSplitAcrossWrites) {
  auto cable = overSocketpair();
  auto peer = udpOnLoopback();
  acceptPeer(cable, peer);
  // 8192 bytes is the largest media payload that passes, since 8193 closes the transport.
  const Bytes media(8192, 0x42);
  ASSERT_TRUE(writeAll(cable.phone.get(), frame(CableFrameKind::media, media)));
  const auto forwarded = receiveDatagram(peer.get());
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(*forwarded, media);

  const auto big = signalOfSize(210'000);
  const auto bytes = signalFrame(big);
  // The frame is the 210000-byte signal plus its four-byte header.
  ASSERT_EQ(bytes.size(), 210'004u);
  // Splitting the frame after two bytes makes the header arrive across two reads.
  ASSERT_TRUE(writeAll(cable.phone.get(), std::span(bytes).first(2)));
  ASSERT_TRUE(writeAll(cable.phone.get(), std::span(bytes).subspan(2)));
  ASSERT_TRUE(cable.waitSignals(1));
  std::lock_guard guard(cable.reports->mutex);
  EXPECT_EQ(cable.reports->signalsSeen.front(), big);
  EXPECT_EQ(cable.reports->closes, 0);
}

TEST(OfflineUSBTransport, ReadsNothingAfterASignalUntilResumed) {
  auto cable = overSocketpair();
  auto peer = udpOnLoopback();
  acceptPeer(cable, peer);
  // The signal and a media frame go out in one write. The transport must stop reading after the
  // signal even though the media bytes are already waiting.
  Bytes stream = signalFrame(signalOfSize(300));
  const auto media = frame(CableFrameKind::media, bytesOf("behind the signal"));
  stream.insert(stream.end(), media.begin(), media.end());
  ASSERT_TRUE(writeAll(cable.phone.get(), stream));
  ASSERT_TRUE(cable.waitSignals(1));
  // The signal was the last thing read; a round trip through the I/O thread shows it read no further.
  ASSERT_TRUE(cable.transport->loopbackPort().has_value());
  // A timeout of zero only checks whether a datagram is already there; nothing may have been
  // forwarded yet.
  EXPECT_FALSE(receiveDatagram(peer.get(), 0).has_value());
  cable.transport->resumeReading();
  // After resumeReading, the media frame held behind the signal reaches the peer.
  const auto forwarded = receiveDatagram(peer.get());
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(*forwarded, bytesOf("behind the signal"));
}

TEST(OfflineUSBTransport, SendsSignalsOnlyWhenReadyAndWithinLimits) {
  auto cable = overSocketpair(/*started=*/false);
  EXPECT_FALSE(cable.transport->sendSignal(bytesOf("{}"))) << "before the cable is ready";
  EXPECT_FALSE(cable.transport->loopbackPort().has_value());
  cable.start();
  // Sizes from 1 to 210000 bytes are accepted. An empty signal and one of 210001 bytes are refused
  // without writing anything.
  EXPECT_FALSE(cable.transport->sendSignal({}));
  EXPECT_FALSE(cable.transport->sendSignal(Bytes(210'001, 'x')));
  ASSERT_TRUE(cable.transport->sendSignal(Bytes(210'000, 'x')));
  Bytes head(4);
  ASSERT_TRUE(readable(cable.phone.get()));
  ASSERT_EQ(recv(cable.phone.get(), head.data(), 4, MSG_WAITALL), 4);
  // 0x00033450 is 210000 with the top bit clear: a signal frame's header.
  EXPECT_EQ(head, (Bytes{0x00, 0x03, 0x34, 0x50}));
}

TEST(OfflineUSBTransport, AcceptsOnlyOnePermittedLocalFlowAndAnotherAfterItFails) {
  auto cable = overSocketpair();
  auto stranger = udpOnLoopback();
  auto first = udpOnLoopback();
  auto second = udpOnLoopback();
  // Two ports are permitted, but only one flow is accepted at a time.
  cable.transport->permitPorts({localPort(first.get()), localPort(second.get())});
  const auto port = portOf(cable);
  // An unpermitted port is refused: the first frame on the cable is the permitted flow's.
  ASSERT_TRUE(sendTo(stranger.get(), port, bytesOf("stranger")));
  ASSERT_TRUE(sendTo(first.get(), port, bytesOf("first")));
  auto got = readFrame(cable.phone.get());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, bytesOf("first"));
  // A second permitted flow is refused while the first is accepted.
  ASSERT_TRUE(sendTo(second.get(), port, bytesOf("second")));
  ASSERT_TRUE(sendTo(first.get(), port, bytesOf("first again")));
  got = readFrame(cable.phone.get());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, bytesOf("first again"));
  // The first flow fails (its port is gone, so delivering to it fails); then the second is accepted.
  first.reset();
  bool accepted = false;
  // Closing first's socket is noticed only when a delivery to it fails. So each attempt sends
  // cable media toward the lost flow, then offers second's packet and waits 50 ms, up to 200
  // times.
  for (int attempt = 0; attempt < 200 && !accepted; ++attempt) {
    ASSERT_TRUE(writeAll(cable.phone.get(), frame(CableFrameKind::media, bytesOf("to the lost flow"))));
    ASSERT_TRUE(sendTo(second.get(), port, bytesOf("second again")));
    if (readable(cable.phone.get(), 0.05)) {
      got = readFrame(cable.phone.get());
      accepted = got && got->payload == bytesOf("second again");
    }
  }
  EXPECT_TRUE(accepted);
}

TEST(OfflineUSBTransport, DropsMediaBeyondTheInFlightBudgetWithoutCorruptingFrames) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const int small = 4096;
  // Shrinking both socket buffers makes the cable back up after a few packets, so the transport
  // must start holding and then dropping. The setsockopt results are not checked.
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto transport = OfflineUSBTransport::create(ends[0]);
  ASSERT_TRUE(transport.has_value());
  Cable cable{std::move(*transport), Socket(ends[1])};
  cable.start();
  auto peer = udpOnLoopback();
  acceptPeer(cable, peer);
  // The phone reads nothing while 400 packets of 8000 bytes (3.2 MB) arrive from the local flow.
  const int kPackets = 400;
  for (int i = 0; i < kPackets; ++i) {
    Bytes packet(8000, static_cast<std::uint8_t>(i));
    // The first two bytes carry the packet's index, high byte first: packet 300 starts 0x01 0x2C.
    // The rest of the packet is filled with the index's low byte.
    packet[0] = static_cast<std::uint8_t>(i >> 8);
    packet[1] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(sendTo(peer.get(), portOf(cable), packet));
  }
  ASSERT_TRUE(cable.transport->loopbackPort().has_value());  // every packet handled
  int received = 0, last = -1;
  std::size_t bytes = 0;
  // The phone drains frames until nothing has arrived for half a second.
  while (readable(cable.phone.get(), 0.5)) {
    const auto got = readFrame(cable.phone.get(), 1);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->kind, CableFrameKind::media);
    ASSERT_EQ(got->payload.size(), 8000u);
    const int index = got->payload[0] << 8 | got->payload[1];
    // Strictly rising indexes with full 8000-byte payloads show that drops remove whole packets
    // and never reorder or split frames.
    EXPECT_GT(index, last);
    last = index;
    ++received;
    bytes += got->payload.size();
  }
  EXPECT_GT(received, 0);
  EXPECT_LT(received, kPackets) << "nothing was dropped";
  // Held in the transport at most the budget, plus what the small socket buffers took.
  EXPECT_LE(bytes, OfflineUSBTransport::kMaxInFlightBytes + 64 * 1024u);
}

TEST(OfflineUSBTransport, ProbeConfirmsOnExactMatchAndSwitchesMediaToDatagrams) {
  auto cable = overTcp();
  auto peer = udpOnLoopback();
  acceptPeer(cable, peer);
  ASSERT_TRUE(cable.transport->openDatagramPath());
  // Opening the path again while one exists succeeds and keeps the existing path.
  EXPECT_TRUE(cable.transport->openDatagramPath()) << "an existing path is kept";
  // path is the phone's UDP socket joined to the transport's datagram path.
  auto path = datagramPathOf(cable.phone.get());
  const std::string token(64, 'c');
  cable.transport->armProbe(token, /*responder=*/true);
  EXPECT_FALSE(cable.transport->setUseDatagrams(true)) << "before the probe is confirmed";
  // The path is open but the probe is unconfirmed; the second member turns true once the probe is
  // confirmed.
  EXPECT_EQ(cable.transport->probeState(), (OfflineUSBTransport::ProbeState{true, false}));

  // One byte off: not the probe (media, dropped while datagrams are off); no echo.
  auto probe = bytesOf(std::string(OfflineUSBTransport::kProbePrefix) + token);
  // The prefix plus the 64-character token make 86 bytes, so the prefix itself is 22.
  ASSERT_EQ(probe.size(), 86u);
  auto wrong = probe;
  wrong.back() = 'd';
  ASSERT_TRUE(writeAll(path.get(), wrong));
  ASSERT_TRUE(writeAll(path.get(), probe));
  const auto echo = receiveDatagram(path.get());
  ASSERT_TRUE(echo.has_value());
  // Only the exact probe comes back, echoed byte for byte, and it confirms the probe for the
  // responder.
  EXPECT_EQ(*echo, probe);
  EXPECT_EQ(cable.transport->probeState(), (OfflineUSBTransport::ProbeState{true, true}));
  EXPECT_FALSE(receiveDatagram(peer.get(), 0).has_value()) << "the mismatch reached the local flow";

  // Once confirmed, datagrams can be switched on. Local-flow packets then leave on the path, and
  // datagrams from the phone go to the local flow.
  ASSERT_TRUE(cable.transport->setUseDatagrams(true));
  ASSERT_TRUE(sendTo(peer.get(), portOf(cable), bytesOf("as datagram")));
  const auto out = receiveDatagram(path.get());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, bytesOf("as datagram"));
  ASSERT_TRUE(writeAll(path.get(), bytesOf("from the phone")));
  const auto in = receiveDatagram(peer.get());
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(*in, bytesOf("from the phone"));
  // Media frames that still arrive are read and dropped; the next signal is still read.
  ASSERT_TRUE(writeAll(cable.phone.get(), frame(CableFrameKind::media, bytesOf("late frame"))));
  ASSERT_TRUE(writeAll(cable.phone.get(), signalFrame(signalOfSize(100))));
  ASSERT_TRUE(cable.waitSignals(1));
  EXPECT_FALSE(receiveDatagram(peer.get(), 0).has_value());

  ASSERT_TRUE(cable.transport->setUseDatagrams(false)) << "switching off always succeeds";
  EXPECT_FALSE(cable.transport->probeState().datagramsReady) << "the path was discarded";
  // Switching off discards the path, so a later probe has nothing to go out on.
  EXPECT_FALSE(cable.transport->sendProbe());
}

TEST(OfflineUSBTransport, DatagramPathFailingWhileInUseClosesTheTransport) {
  auto cable = overTcp();
  ASSERT_TRUE(cable.transport->openDatagramPath());
  // Nobody listens on the phone's side: a send is refused by the system, which fails the path.
  cable.transport->armProbe("t", true);
  auto path = datagramPathOf(cable.phone.get());
  // The probe is answered so it is confirmed and datagram media can be switched on.
  ASSERT_TRUE(writeAll(path.get(), bytesOf(std::string(OfflineUSBTransport::kProbePrefix) + "t")));
  ASSERT_TRUE(receiveDatagram(path.get()).has_value());
  ASSERT_TRUE(cable.transport->setUseDatagrams(true));
  auto peer = udpOnLoopback();
  cable.transport->permitPorts({localPort(peer.get())});
  const auto port = portOf(cable);
  // Closing the phone's path socket leaves the transport sending datagrams to a port nobody holds.
  path.reset();
  // Media now goes as datagrams to a port nobody holds; the system's refusal fails the path.
  bool closed = false;
  // The system's refusal shows up only after some send, so the test keeps sending media, checking
  // for the cable's close every 50 ms, up to 200 times.
  for (int attempt = 0; attempt < 200 && !closed; ++attempt) {
    ASSERT_TRUE(sendTo(peer.get(), port, bytesOf("media")));
    closed = closedByPeer(cable.phone.get(), 0.05);
  }
  EXPECT_TRUE(closed);
  // A path failure while datagrams are in use closes the whole transport, including the callback
  // report.
  EXPECT_TRUE(cable.waitClosed());
}

TEST(OfflineUSBTransport, DatagramPathFailingBeforeUseOnlyDropsThePath) {
  auto cable = overTcp();
  ASSERT_TRUE(cable.transport->openDatagramPath());
  // As initiator, this side sends probes itself. With nobody on the phone's side, they are
  // refused.
  cable.transport->armProbe("t", false);
  bool dropped = false;
  for (int attempt = 0; attempt < 200 && !dropped; ++attempt) {
    EXPECT_FALSE(cable.transport->sendProbe());  // refused by the system: nobody on the phone's side
    dropped = !cable.transport->probeState().datagramsReady;
    // The short wait between attempts gives the refusal time to reach the transport.
    if (!dropped) readable(cable.phone.get(), 0.01);
  }
  EXPECT_TRUE(dropped);
  // The failure dropped only the path: the cable is open and still carries signals.
  ASSERT_TRUE(cable.transport->sendSignal(bytesOf("{}")));
  const auto got = readFrame(cable.phone.get());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, bytesOf("{}"));
}

TEST(OfflineUSBTransport, CloseTwiceReportsOnce) {
  auto cable = overSocketpair();
  cable.transport->close();
  cable.transport->close();
  ASSERT_TRUE(cable.waitClosed());
  EXPECT_TRUE(closedByPeer(cable.phone.get()));
  // After close even switching datagrams off is refused, so it succeeds only while the transport
  // is open.
  EXPECT_FALSE(cable.transport->openDatagramPath());
  EXPECT_FALSE(cable.transport->setUseDatagrams(false));
  std::lock_guard guard(cable.reports->mutex);
  EXPECT_EQ(cable.reports->closes, 1);
}

}  // namespace
}  // namespace varnex::usb
