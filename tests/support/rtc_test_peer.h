#pragma once

#include "rtc/peer_connection.h"
#include "support/answer_slot.h"
#include "support/event_loop.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One side of a loopback call in tests, on any PeerConnectionFactory: records what the connection
// reports and what arrives on each channel, and runs the offer/answer steps synchronously on the event
// loop (with a timeout).
namespace varnex::testing_support {

// Records one channel's traffic. `onMessage` runs on the library's thread.
class ChannelRecorder final : public rtc::DataChannelObserver {
 public:
  explicit ChannelRecorder(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {
    channel_->registerObserver(this);
  }
  ~ChannelRecorder() { channel_->unregisterObserver(); }

  void onMessage(rtc::DataChannel& channel, const rtc::DataBuffer& message) override {
    if (screen && !screen(channel, message)) return;
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
    }
    // A test waiting for this message sleeps in the event loop: an empty job wakes it now rather than at
    // its next periodic check (a request-reply exchange of thousands of messages would wait for each).
    if (auto* loop = QCoreApplication::instance())
      QMetaObject::invokeMethod(
          loop, [] {}, Qt::QueuedConnection);
  }
  void onStateChange(rtc::DataChannel&, rtc::DataChannelState state) override { states.push_back(state); }

  [[nodiscard]] std::vector<rtc::DataBuffer> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // One message, copied alone (a test that asks for each reply of thousands would copy them all each time).
  [[nodiscard]] rtc::DataBuffer message(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return messages_.at(index);
  }
  [[nodiscard]] std::size_t messageCount() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  [[nodiscard]] rtc::DataChannel& channel() { return *channel_; }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& sharedChannel() const { return channel_; }

  // Optional screening on the library thread: return false to drop the message.
  std::function<bool(rtc::DataChannel&, const rtc::DataBuffer&)> screen;
  std::vector<rtc::DataChannelState> states;  // main thread

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
  mutable std::mutex mutex_;
  std::vector<rtc::DataBuffer> messages_;
};

class TestPeer final : public rtc::PeerConnectionObserver {
 public:
  TestPeer(rtc::PeerConnectionFactory& factory, const rtc::PeerConnectionConfiguration& configuration) {
    application();
    auto made = factory.createPeerConnection(configuration, this);
    if (made) connection = std::move(*made);
  }

  void onIceConnectionChange(rtc::IceConnectionState state) override { iceStates.push_back(state); }
  void onIceGatheringChange(rtc::IceGatheringState state) override { gatheringStates.push_back(state); }
  void onIceCandidate(const rtc::IceCandidate& candidate) override { candidates.push_back(candidate); }
  void onDataChannel(std::shared_ptr<rtc::DataChannel> channel) override {
    const auto label = channel->label();
    remoteChannels[label] = std::make_unique<ChannelRecorder>(std::move(channel));
  }

  [[nodiscard]] ChannelRecorder& open(const std::string& label, rtc::DataChannelInit init) {
    auto channel = connection->createDataChannel(label, init);
    localChannels[label] = std::make_unique<ChannelRecorder>(*channel);
    return *localChannels[label];
  }

  [[nodiscard]] std::optional<rtc::SessionDescription> create(bool offer) {
    const auto result = answerSlot<std::expected<rtc::SessionDescription, rtc::RtcError>>();
    offer ? connection->createOffer(answerInto(result)) : connection->createAnswer(answerInto(result));
    if (!waitUntil([&] { return result->has_value(); }) || !**result) return std::nullopt;
    return ***result;
  }

  [[nodiscard]] std::expected<void, rtc::RtcError> apply(const rtc::SessionDescription& description,
                                                         bool local) {
    const auto result = answerSlot<std::expected<void, rtc::RtcError>>();
    local ? connection->setLocalDescription(description, answerInto(result))
          : connection->setRemoteDescription(description, answerInto(result));
    if (!waitUntil([&] { return result->has_value(); })) {
      return std::unexpected(rtc::RtcError{rtc::RtcErrorKind::libraryFailure, "timed out"});
    }
    return **result;
  }

  [[nodiscard]] std::expected<void, rtc::RtcError> addCandidate(const rtc::IceCandidate& candidate) {
    const auto result = answerSlot<std::expected<void, rtc::RtcError>>();
    connection->addIceCandidate(candidate, answerInto(result));
    if (!waitUntil([&] { return result->has_value(); })) {
      return std::unexpected(rtc::RtcError{rtc::RtcErrorKind::libraryFailure, "timed out"});
    }
    return **result;
  }

  [[nodiscard]] bool connected() const {
    return connection && (connection->iceConnectionState() == rtc::IceConnectionState::connected ||
                          connection->iceConnectionState() == rtc::IceConnectionState::completed);
  }

  std::unique_ptr<rtc::PeerConnection> connection;
  std::vector<rtc::IceConnectionState> iceStates;
  std::vector<rtc::IceGatheringState> gatheringStates;
  std::vector<rtc::IceCandidate> candidates;
  std::map<std::string, std::unique_ptr<ChannelRecorder>> localChannels;
  std::map<std::string, std::unique_ptr<ChannelRecorder>> remoteChannels;
};

// Offer from `offerer`, answer from `answerer`. With `trickle`, candidates travel separately as they
// come; without, each side waits for gathering to complete and sends a description that holds them.
// Returns the offer and answer as sent, or nullopt when a step failed.
struct Negotiated {
  rtc::SessionDescription offer;
  rtc::SessionDescription answer;
};

inline std::optional<Negotiated> negotiate(TestPeer& offerer, TestPeer& answerer, bool trickle) {
  auto describedAfterGathering = [](TestPeer& peer,
                                    rtc::SessionDescription sent) -> std::optional<rtc::SessionDescription> {
    if (!waitUntil(
            [&] { return peer.connection->iceGatheringState() == rtc::IceGatheringState::complete; })) {
      return std::nullopt;
    }
    auto full = peer.connection->localDescription();
    if (!full) return std::nullopt;
    return rtc::SessionDescription{sent.type, full->sdp};
  };

  auto offer = offerer.create(true);
  if (!offer || !offerer.apply(*offer, true)) return std::nullopt;
  if (!trickle) {
    offer = describedAfterGathering(offerer, *offer);
    if (!offer) return std::nullopt;
  }
  if (!answerer.apply(*offer, false)) return std::nullopt;
  auto answer = answerer.create(false);
  if (!answer || !answerer.apply(*answer, true)) return std::nullopt;
  if (!trickle) {
    answer = describedAfterGathering(answerer, *answer);
    if (!answer) return std::nullopt;
  }
  if (!offerer.apply(*answer, false)) return std::nullopt;
  if (trickle) {
    // Candidates gathered so far, then the rest as they come, until both sides connect.
    std::size_t sentFromOfferer = 0;
    std::size_t sentFromAnswerer = 0;
    const bool connected = waitUntil([&] {
      while (sentFromOfferer < offerer.candidates.size()) {
        if (!answerer.addCandidate(offerer.candidates[sentFromOfferer++])) return false;
      }
      while (sentFromAnswerer < answerer.candidates.size()) {
        if (!offerer.addCandidate(answerer.candidates[sentFromAnswerer++])) return false;
      }
      return offerer.connected() && answerer.connected();
    });
    if (!connected) return std::nullopt;
  } else if (!waitUntil([&] { return offerer.connected() && answerer.connected(); })) {
    return std::nullopt;
  }
  return Negotiated{*offer, *answer};
}

// The USB-only configuration's network part, which is also all a test machine may use: loopback.
inline rtc::PeerConnectionConfiguration loopbackConfiguration() {
  rtc::PeerConnectionConfiguration configuration;
  configuration.localAddresses = {"127.0.0.1"};
  return configuration;
}

}  // namespace varnex::testing_support
