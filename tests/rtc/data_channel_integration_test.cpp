// Two of our webrtcbin peers on loopback: negotiation both ways of carrying candidates, data channels
// opened by either side with their options, traffic both ways, size limits, screening on the library
// thread.
#include "rtc/webrtcbin_peer_connection.h"
#include "support/gstreamer_sanitizer.h"
#include "support/named_case.h"
#include "support/rtc_test_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace varnex::rtc {
namespace {

using testing_support::ChannelRecorder;
using testing_support::TestPeer;
using testing_support::waitUntil;

std::string textOf(std::size_t size, char seed) {
  std::string text(size, 'a');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + (static_cast<std::size_t>(seed) + i) % 26);
  return text;
}

std::vector<std::uint8_t> bytesOf(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

struct ChannelCase {
  const char* name;
  bool trickle;
  friend void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }
};

class DataChannels : public testing::TestWithParam<ChannelCase> {
 protected:
  WebrtcbinPeerConnectionFactory factory;
  TestPeer host{factory, testing_support::loopbackConfiguration()};
  TestPeer viewer{factory, testing_support::loopbackConfiguration()};
};

TEST_P(DataChannels, OpenWithTheirOptionsOnBothSidesAndCarryTextAndBinaryBothWays) {
  ASSERT_TRUE(host.connection && viewer.connection);
  auto& control = host.open("brevont.control.v1", DataChannelInit{});
  auto& performance = host.open("varnex.performance.v1", DataChannelInit{false, 0});
  const auto negotiated = testing_support::negotiate(host, viewer, GetParam().trickle);
  ASSERT_TRUE(negotiated);
  if (!GetParam().trickle) {
    EXPECT_NE(negotiated->offer.sdp.find("a=candidate:"), std::string::npos);
    EXPECT_NE(negotiated->answer.sdp.find("a=candidate:"), std::string::npos);
  }

  ASSERT_TRUE(waitUntil([&] {
    return viewer.remoteChannels.size() == 2 && control.channel().state() == DataChannelState::open &&
           performance.channel().state() == DataChannelState::open;
  }));
  // The viewer opens a channel of its own after the connection is up.
  auto& delivery = viewer.open("varnex.file-delivery.v1", DataChannelInit{});
  ASSERT_TRUE(waitUntil([&] {
    return host.remoteChannels.contains("varnex.file-delivery.v1") &&
           delivery.channel().state() == DataChannelState::open;
  }));

  struct Seen {
    std::string label;
    bool ordered;
    std::optional<std::uint16_t> maxRetransmits;
  };
  const Seen expected[] = {{"brevont.control.v1", true, std::nullopt},
                           {"varnex.performance.v1", false, std::uint16_t{0}}};
  for (const auto& seen : expected) {
    SCOPED_TRACE(seen.label);
    ASSERT_TRUE(viewer.remoteChannels.contains(seen.label));
    auto& remote = viewer.remoteChannels.at(seen.label)->channel();
    EXPECT_EQ(remote.label(), seen.label);
    EXPECT_EQ(remote.ordered(), seen.ordered);
    EXPECT_EQ(remote.maxRetransmits(), seen.maxRetransmits);
    EXPECT_EQ(remote.state(), DataChannelState::open);
  }
  auto& hostDelivery = host.remoteChannels.at("varnex.file-delivery.v1")->channel();
  EXPECT_TRUE(hostDelivery.ordered());
  EXPECT_EQ(hostDelivery.maxRetransmits(), std::nullopt);
  EXPECT_EQ(control.states, std::vector<DataChannelState>{DataChannelState::open});

  // 16 KiB text and 512-byte binary, both ways, on a host-opened and a viewer-opened channel.
  struct Path {
    ChannelRecorder& from;
    ChannelRecorder& to;
  };
  const Path paths[] = {{control, *viewer.remoteChannels.at("brevont.control.v1")},
                        {*viewer.remoteChannels.at("brevont.control.v1"), control},
                        {delivery, *host.remoteChannels.at("varnex.file-delivery.v1")},
                        {*host.remoteChannels.at("varnex.file-delivery.v1"), delivery}};
  char seed = 0;
  for (const auto& path : paths) {
    const auto text = textOf(16384, seed++);
    const auto binary = bytesOf(512, static_cast<std::uint8_t>(seed++));
    ASSERT_TRUE(path.from.channel().send(DataBuffer::text(text)));
    ASSERT_TRUE(path.from.channel().send(DataBuffer::binaryBytes(binary)));
    ASSERT_TRUE(waitUntil([&] { return path.to.messageCount() >= 2; }));
    const auto received = path.to.messages();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_FALSE(received[0].binary);
    EXPECT_EQ(received[0].textView(), text);
    EXPECT_TRUE(received[1].binary);
    EXPECT_EQ(received[1].bytes, binary);
  }

  // The unordered, no-retransmission channel carries a 512-byte binary too (loopback loses nothing).
  const auto pointer = bytesOf(512, 9);
  ASSERT_TRUE(
      viewer.remoteChannels.at("varnex.performance.v1")->channel().send(DataBuffer::binaryBytes(pointer)));
  ASSERT_TRUE(waitUntil([&] { return performance.messageCount() == 1; }));
  EXPECT_EQ(performance.messages()[0].bytes, pointer);
}

const ChannelCase kChannelCases[] = {{"Trickle", true}, {"NonTrickle", false}};
INSTANTIATE_TEST_SUITE_P(Table, DataChannels, testing::ValuesIn(kChannelCases), testing_support::NamedCase{});

class ConnectedChannel : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.connection && viewer.connection);
    control = &host.open("brevont.control.v1", DataChannelInit{});
    displays = &host.open("varnex.displays.v1", DataChannelInit{});
    ASSERT_TRUE(testing_support::negotiate(host, viewer, true));
    ASSERT_TRUE(waitUntil([&] {
      return viewer.remoteChannels.size() == 2 && control->channel().state() == DataChannelState::open &&
             displays->channel().state() == DataChannelState::open;
    }));
  }

  WebrtcbinPeerConnectionFactory factory;
  TestPeer host{factory, testing_support::loopbackConfiguration()};
  TestPeer viewer{factory, testing_support::loopbackConfiguration()};
  ChannelRecorder* control = nullptr;
  ChannelRecorder* displays = nullptr;
};

TEST_F(ConnectedChannel, RefusesMessagesAbove64KiBAndStaysUsable) {
  auto& remote = *viewer.remoteChannels.at("brevont.control.v1");
  const auto tooLarge = control->channel().send(DataBuffer::text(textOf(kMaxDataChannelMessageBytes + 1, 1)));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().kind, RtcErrorKind::messageTooLarge);
  const auto tooLargeBinary =
      control->channel().send(DataBuffer::binaryBytes(bytesOf(kMaxDataChannelMessageBytes + 4096, 1)));
  ASSERT_FALSE(tooLargeBinary);
  EXPECT_EQ(tooLargeBinary.error().kind, RtcErrorKind::messageTooLarge);

  // Exactly the limit still travels, and so does what follows.
  const auto atLimit = textOf(kMaxDataChannelMessageBytes, 2);
  ASSERT_TRUE(control->channel().send(DataBuffer::text(atLimit)));
  ASSERT_TRUE(control->channel().send(DataBuffer::text("after")));
  ASSERT_TRUE(waitUntil([&] { return remote.messageCount() == 2; }));
  EXPECT_EQ(remote.messages()[0].textView(), atLimit);
  EXPECT_EQ(remote.messages()[1].textView(), "after");
  EXPECT_EQ(control->channel().state(), DataChannelState::open);
}

TEST_F(ConnectedChannel, ScreeningHookClosesItsChannelOnTheLibraryThread) {
  // What the session does: an oversized text closes the channel it came on, from inside the hook.
  auto& remoteDisplays = *viewer.remoteChannels.at("varnex.displays.v1");
  auto& remoteControl = *viewer.remoteChannels.at("brevont.control.v1");
  std::atomic<bool> closedFromHook{false};
  remoteDisplays.screen = [&](DataChannel& channel, const DataBuffer& message) {
    if (message.bytes.size() <= 4096) return true;
    channel.close();
    closedFromHook = true;
    return false;
  };
  ASSERT_TRUE(displays->channel().send(DataBuffer::text(textOf(4097, 3))));
  ASSERT_TRUE(waitUntil([&] {
    return closedFromHook && displays->channel().state() == DataChannelState::closed &&
           remoteDisplays.channel().state() == DataChannelState::closed;
  }));
  EXPECT_EQ(displays->states.back(), DataChannelState::closed);
  EXPECT_EQ(remoteDisplays.messageCount(), 0u);
  const auto refused = displays->channel().send(DataBuffer::text("late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RtcErrorKind::invalidState);

  // The other channel of the connection is untouched.
  ASSERT_TRUE(control->channel().send(DataBuffer::text("still here")));
  ASSERT_TRUE(waitUntil([&] { return remoteControl.messageCount() == 1; }));
  EXPECT_EQ(remoteControl.messages()[0].textView(), "still here");
}

TEST_F(ConnectedChannel, NothingArrivesAfterTheConnectionIsDestroyed) {
  // Events already posted by the library must find nothing once the connection is gone.
  ASSERT_TRUE(control->channel().send(DataBuffer::text("in flight")));
  viewer.remoteChannels.clear();
  viewer.connection.reset();
  host.connection->close();
  const auto before = host.iceStates.size();
  testing_support::drainEvents();
  EXPECT_EQ(host.iceStates.size(), before);
  EXPECT_EQ(host.connection->iceConnectionState(), IceConnectionState::closed);
  EXPECT_FALSE(control->channel().send(DataBuffer::text("after close")));
}

TEST_F(ConnectedChannel, ClosingTheConnectionClosesThePeersChannels) {
  auto& remoteControl = *viewer.remoteChannels.at("brevont.control.v1");
  auto& remoteDisplays = *viewer.remoteChannels.at("varnex.displays.v1");
  const auto closedHere = [](const ChannelRecorder& channel) {
    return !channel.states.empty() && channel.states.back() == DataChannelState::closed;
  };
  host.connection->close();
  // The stream resets went out before the pipeline stopped: the peer's channels close and tell their
  // observers now, not when its transport gives up many seconds later.
  EXPECT_TRUE(waitUntil([&] { return closedHere(remoteControl) && closedHere(remoteDisplays); },
                        std::chrono::seconds(3)));
}

TEST_F(ConnectedChannel, APeerThatIsGoneHoldsTheCloseUpOnlyBriefly) {
  viewer.remoteChannels.clear();
  viewer.connection.reset();  // it answers no stream reset
  const auto started = std::chrono::steady_clock::now();
  host.connection->close();
  const auto took = std::chrono::steady_clock::now() - started;
  // The waits for the peer are bounded (half a second in all); a loaded machine adds to that.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2500);
  EXPECT_EQ(host.connection->iceConnectionState(), IceConnectionState::closed);
}

}  // namespace
}  // namespace varnex::rtc
