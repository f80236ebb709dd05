// The fake the session's unit tests drive: completions wait for the test, the remote side is simulated,
// and it refuses what the real connection refuses.
#include "rtc/fake/fake_peer_connection.h"
#include "support/gstreamer_sanitizer.h"

#include <gtest/gtest.h>

namespace varnex::rtc {
namespace {

struct Events final : PeerConnectionObserver {
  void onIceConnectionChange(IceConnectionState state) override { states.push_back(state); }
  void onDataChannel(std::shared_ptr<DataChannel> channel) override {
    channels.push_back(std::move(channel));
  }
  std::vector<IceConnectionState> states;
  std::vector<std::shared_ptr<DataChannel>> channels;
};

struct Messages final : DataChannelObserver {
  void onMessage(DataChannel&, const DataBuffer& message) override { received.push_back(message); }
  void onStateChange(DataChannel&, DataChannelState state) override { states.push_back(state); }
  std::vector<DataBuffer> received;
  std::vector<DataChannelState> states;
};

TEST(FakePeerConnection, CompletionsWaitForTheTestAndFollowTheRealRules) {
  FakePeerConnectionFactory factory;
  Events events;
  auto made = factory.createPeerConnection(PeerConnectionConfiguration{}, &events);
  ASSERT_TRUE(made);
  auto& connection = static_cast<FakePeerConnection&>(**made);

  std::optional<std::expected<void, RtcError>> candidate;
  connection.addIceCandidate(IceCandidate{"candidate:1 1 udp 1 127.0.0.1 1 typ host", "0", 0},
                             [&](auto result) { candidate = result; });
  std::optional<std::expected<SessionDescription, RtcError>> offer;
  connection.createOffer([&](auto result) { offer = result; });
  EXPECT_FALSE(candidate.has_value());
  EXPECT_EQ(connection.pendingCount(), 2u);
  connection.runPending();
  ASSERT_TRUE(candidate && offer);
  EXPECT_EQ(candidate->error().kind, RtcErrorKind::invalidState);  // no remote description yet
  EXPECT_EQ((*offer)->sdp, connection.offerSdp);

  connection.simulateIceConnectionState(IceConnectionState::disconnected);
  EXPECT_EQ(events.states, std::vector{IceConnectionState::disconnected});
  connection.close();
  std::optional<std::expected<SessionDescription, RtcError>> late;
  connection.createOffer([&](auto result) { late = result; });
  connection.runPending();
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

TEST(FakeDataChannel, KeepsEarlyMessagesRefusesOversizeAndReportsStates) {
  FakePeerConnectionFactory factory;
  Events events;
  auto made = factory.createPeerConnection(PeerConnectionConfiguration{}, &events);
  auto& connection = static_cast<FakePeerConnection&>(**made);
  auto remote = connection.simulateRemoteDataChannel("varnex.file-delivery.v1", DataChannelInit{});
  ASSERT_EQ(events.channels.size(), 1u);
  remote->simulateMessage(DataBuffer::text("early"));

  Messages messages;
  remote->registerObserver(&messages);
  ASSERT_EQ(messages.received.size(), 1u);
  EXPECT_EQ(messages.received[0].textView(), "early");

  EXPECT_EQ(remote->send(DataBuffer::text(std::string(kMaxDataChannelMessageBytes + 1, 'x'))).error().kind,
            RtcErrorKind::messageTooLarge);
  EXPECT_TRUE(remote->send(DataBuffer::text("reply")));
  EXPECT_EQ(remote->sent.size(), 1u);
  remote->close();
  EXPECT_EQ(remote->state(), DataChannelState::closing);
  remote->simulateState(DataChannelState::closed);
  EXPECT_EQ(messages.states, std::vector{DataChannelState::closed});
  EXPECT_EQ(remote->send(DataBuffer::text("late")).error().kind, RtcErrorKind::invalidState);
}

}  // namespace
}  // namespace varnex::rtc
