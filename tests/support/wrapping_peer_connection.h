/*
 * Decorators over the rtc peer-connection interfaces: each call goes to a wrapped object, and each
 * event from that object is relayed to the observer registered on the wrapper. The factory builds
 * the wrapper first, hands its private observer to the inner factory, and then adopts the
 * connection it made, so the wrapper routes events from the very start. Every data channel,
 * whether created locally or announced by the peer, passes through `wrap`. Subclasses override
 * `wrap` to return a `WrappingDataChannel`, whose `arrived` and `beforeClose` hooks let them watch
 * traffic; the connection's own `beforeClose` likewise runs before the inner close.
 */
#pragma once

#include "rtc/peer_connection.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A peer connection, and its data channels, that pass every call through to the ones they wrap and
// every event back to their own observers. Tests and benches derive from them to look at one kind of
// call (a close, a message's arrival) without changing what the session sees.
namespace varnex::testing_support {

class WrappingDataChannel : public rtc::DataChannel, private rtc::DataChannelObserver {
 public:
  // `inner` must be non-null; the label is read once here and kept for `label()`.
  explicit WrappingDataChannel(std::shared_ptr<rtc::DataChannel> inner)
      : inner_(std::move(inner)), label_(inner_->label()) {}
  // Detaching from the inner channel stops it calling back into this object once it is destroyed.
  ~WrappingDataChannel() override { inner_->unregisterObserver(); }

  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] bool ordered() const override { return inner_->ordered(); }
  [[nodiscard]] std::optional<std::uint16_t> maxRetransmits() const override {
    return inner_->maxRetransmits();
  }
  [[nodiscard]] rtc::DataChannelState state() const override { return inner_->state(); }
  [[nodiscard]] std::uint64_t bufferedAmount() const override { return inner_->bufferedAmount(); }
  [[nodiscard]] std::expected<void, rtc::RtcError> send(const rtc::DataBuffer& message) override {
    return inner_->send(message);
  }
  // The hook runs first, so a subclass sees the channel before the inner close has begun.
  void close() override {
    beforeClose();
    inner_->close();
  }
  // The inner channel is given this wrapper rather than the outer observer, so every event passes
  // through the private handlers below; a null observer detaches the inner side too.
  void registerObserver(rtc::DataChannelObserver* observer) override {
    outer_ = observer;
    inner_->registerObserver(observer != nullptr ? this : nullptr);
  }
  // The inner side is detached before `outer_` is cleared.
  void unregisterObserver() override {
    inner_->unregisterObserver();
    outer_ = nullptr;
  }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& inner() const { return inner_; }

 protected:
  virtual void beforeClose() {}
  // On the library's thread, before the observer hears of the message.
  virtual void arrived(const rtc::DataBuffer& /*message*/) {}

 private:
  // The outer observer is handed the wrapper as the channel, not the inner one.
  void onMessage(rtc::DataChannel&, const rtc::DataBuffer& message) override {
    arrived(message);
    outer_->onMessage(*this, message);
  }
  // State changes that arrive while no outer observer is registered are dropped.
  void onStateChange(rtc::DataChannel&, rtc::DataChannelState state) override {
    if (outer_ != nullptr) outer_->onStateChange(*this, state);
  }

  std::shared_ptr<rtc::DataChannel> inner_;
  const std::string label_;
  rtc::DataChannelObserver* outer_ = nullptr;
};

class WrappingPeerConnection : public rtc::PeerConnection, private rtc::PeerConnectionObserver {
 public:
  // `outer` is the session's observer and is not owned. `adopt` must supply the inner connection
  // before any other call is made.
  explicit WrappingPeerConnection(rtc::PeerConnectionObserver* outer) : outer_(outer) {}

  void adopt(std::unique_ptr<rtc::PeerConnection> inner) { inner_ = std::move(inner); }
  // The observer base is private, so this is the only way to reach it; the factory passes it to
  // the inner factory.
  [[nodiscard]] rtc::PeerConnectionObserver* innerObserver() { return this; }
  [[nodiscard]] rtc::PeerConnection& inner() { return *inner_; }

  [[nodiscard]] std::expected<std::shared_ptr<rtc::RtpTransceiver>, rtc::RtcError> addTransceiver(
      rtc::MediaKind kind, rtc::TransceiverInit init) override {
    return inner_->addTransceiver(kind, std::move(init));
  }
  [[nodiscard]] std::vector<std::shared_ptr<rtc::RtpTransceiver>> transceivers() override {
    return inner_->transceivers();
  }
  [[nodiscard]] std::expected<std::shared_ptr<rtc::DataChannel>, rtc::RtcError> createDataChannel(
      const std::string& label, rtc::DataChannelInit init) override {
    // A failed creation is returned unchanged; only a created channel goes through `wrap`.
    auto made = inner_->createDataChannel(label, init);
    if (!made) return made;
    return wrap(std::move(*made));
  }
  void createOffer(rtc::DescriptionCallback done) override { inner_->createOffer(std::move(done)); }
  void createAnswer(rtc::DescriptionCallback done) override { inner_->createAnswer(std::move(done)); }
  void setLocalDescription(rtc::SessionDescription description, rtc::DoneCallback done) override {
    inner_->setLocalDescription(std::move(description), std::move(done));
  }
  void setRemoteDescription(rtc::SessionDescription description, rtc::DoneCallback done) override {
    inner_->setRemoteDescription(std::move(description), std::move(done));
  }
  [[nodiscard]] std::optional<rtc::SessionDescription> localDescription() const override {
    return inner_->localDescription();
  }
  [[nodiscard]] std::optional<rtc::SessionDescription> remoteDescription() const override {
    return inner_->remoteDescription();
  }
  void addIceCandidate(rtc::IceCandidate candidate, rtc::DoneCallback done) override {
    inner_->addIceCandidate(std::move(candidate), std::move(done));
  }
  [[nodiscard]] rtc::IceConnectionState iceConnectionState() const override {
    return inner_->iceConnectionState();
  }
  [[nodiscard]] rtc::IceGatheringState iceGatheringState() const override {
    return inner_->iceGatheringState();
  }
  void getStats(rtc::StatsCallback done) override { inner_->getStats(std::move(done)); }
  void close() override {
    // Like the channel's `close`, the hook runs before the inner connection closes.
    beforeClose();
    inner_->close();
  }

 protected:
  // Every channel, opened here or by the peer, passes through this on its way to the session.
  virtual std::shared_ptr<rtc::DataChannel> wrap(std::shared_ptr<rtc::DataChannel> channel) {
    // By default the session sees the library's own channel, unwrapped.
    return channel;
  }
  virtual void beforeClose() {}

 private:
  // These events are forwarded unchanged; only `onDataChannel` alters what it passes on.
  void onIceConnectionChange(rtc::IceConnectionState state) override { outer_->onIceConnectionChange(state); }
  void onIceGatheringChange(rtc::IceGatheringState state) override { outer_->onIceGatheringChange(state); }
  void onIceCandidate(const rtc::IceCandidate& candidate) override { outer_->onIceCandidate(candidate); }
  void onPipelineError(const rtc::RtcError& error) override { outer_->onPipelineError(error); }
  // Channels the peer opens are wrapped just like those created through `createDataChannel`.
  void onDataChannel(std::shared_ptr<rtc::DataChannel> channel) override {
    outer_->onDataChannel(wrap(std::move(channel)));
  }

  rtc::PeerConnectionObserver* outer_;
  std::unique_ptr<rtc::PeerConnection> inner_;
};

// Makes the connections of another factory, each inside the wrapper `makeWrapper` builds for its
// observer. Sources and codecs are the other factory's.
class WrappingPeerConnectionFactory : public rtc::PeerConnectionFactory {
 public:
  using MakeWrapper = std::function<std::unique_ptr<WrappingPeerConnection>(rtc::PeerConnectionObserver*)>;

  WrappingPeerConnectionFactory(std::unique_ptr<rtc::PeerConnectionFactory> inner, MakeWrapper makeWrapper)
      : inner_(std::move(inner)), makeWrapper_(std::move(makeWrapper)) {}

  // Example: the session asks with its observer. A wrapper is built for that observer, and the
  // inner factory is given the wrapper's private observer. On failure the error is returned and
  // the wrapper is discarded; on success the wrapper adopts the connection and is returned in its
  // place.
  [[nodiscard]] std::expected<std::unique_ptr<rtc::PeerConnection>, rtc::RtcError> createPeerConnection(
      const rtc::PeerConnectionConfiguration& configuration, rtc::PeerConnectionObserver* observer) override {
    // `makeWrapper_` is called once per connection, even when the inner creation then fails.
    auto wrapper = makeWrapper_(observer);
    auto made = inner_->createPeerConnection(configuration, wrapper->innerObserver());
    if (!made) return std::unexpected(made.error());
    wrapper->adopt(std::move(*made));
    return wrapper;
  }
  // Sources and codecs come straight from the inner factory, with no wrapping.
  [[nodiscard]] std::shared_ptr<rtc::VideoSource> createVideoSource() override {
    return inner_->createVideoSource();
  }
  [[nodiscard]] std::shared_ptr<rtc::AudioSource> createAudioSource() override {
    return inner_->createAudioSource();
  }
  [[nodiscard]] std::vector<rtc::RtpCodec> senderCodecs(rtc::MediaKind kind) const override {
    return inner_->senderCodecs(kind);
  }
  [[nodiscard]] rtc::PeerConnectionFactory& inner() { return *inner_; }

 private:
  std::unique_ptr<rtc::PeerConnectionFactory> inner_;
  MakeWrapper makeWrapper_;
};

}  // namespace varnex::testing_support
