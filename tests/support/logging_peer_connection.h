#pragma once

#include "rtc/peer_connection.h"
#include "runtime/fake/fake_session_parts.h"

#include <memory>
#include <string>
#include <utility>

// A peer-connection factory that wraps any other (the fake or webrtcbin) and writes every close of a
// connection or of one of its data channels into an EventLog, so a test can read a teardown's order
// across the connection and the session's other parts. Everything else passes straight through.
namespace varnex::testing_support {

class LoggingDataChannel final : public rtc::DataChannel, private rtc::DataChannelObserver {
 public:
  LoggingDataChannel(std::shared_ptr<rtc::DataChannel> inner, std::shared_ptr<runtime::EventLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  ~LoggingDataChannel() override { inner_->unregisterObserver(); }

  [[nodiscard]] std::string label() const override { return inner_->label(); }
  [[nodiscard]] bool ordered() const override { return inner_->ordered(); }
  [[nodiscard]] std::optional<std::uint16_t> maxRetransmits() const override {
    return inner_->maxRetransmits();
  }
  [[nodiscard]] rtc::DataChannelState state() const override { return inner_->state(); }
  [[nodiscard]] std::uint64_t bufferedAmount() const override { return inner_->bufferedAmount(); }
  [[nodiscard]] std::expected<void, rtc::RtcError> send(const rtc::DataBuffer& message) override {
    return inner_->send(message);
  }
  void close() override {
    log_->add("channel.close " + inner_->label());
    inner_->close();
  }
  void registerObserver(rtc::DataChannelObserver* observer) override {
    outer_ = observer;
    inner_->registerObserver(observer != nullptr ? this : nullptr);
  }
  void unregisterObserver() override {
    inner_->unregisterObserver();
    outer_ = nullptr;
  }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& inner() const { return inner_; }

 private:
  void onMessage(rtc::DataChannel&, const rtc::DataBuffer& message) override {
    outer_->onMessage(*this, message);
  }
  void onStateChange(rtc::DataChannel&, rtc::DataChannelState state) override {
    if (outer_ != nullptr) outer_->onStateChange(*this, state);
  }

  std::shared_ptr<rtc::DataChannel> inner_;
  std::shared_ptr<runtime::EventLog> log_;
  rtc::DataChannelObserver* outer_ = nullptr;
};

class LoggingPeerConnection final : public rtc::PeerConnection, private rtc::PeerConnectionObserver {
 public:
  LoggingPeerConnection(std::shared_ptr<runtime::EventLog> log, rtc::PeerConnectionObserver* outer)
      : log_(std::move(log)), outer_(outer) {}

  void adopt(std::unique_ptr<rtc::PeerConnection> inner) { inner_ = std::move(inner); }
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
    auto made = inner_->createDataChannel(label, init);
    if (!made) return made;
    return std::make_shared<LoggingDataChannel>(std::move(*made), log_);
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
    log_->add("peer.close");
    inner_->close();
  }

 private:
  void onIceConnectionChange(rtc::IceConnectionState state) override { outer_->onIceConnectionChange(state); }
  void onIceGatheringChange(rtc::IceGatheringState state) override { outer_->onIceGatheringChange(state); }
  void onIceCandidate(const rtc::IceCandidate& candidate) override { outer_->onIceCandidate(candidate); }
  void onPipelineError(const rtc::RtcError& error) override { outer_->onPipelineError(error); }
  void onDataChannel(std::shared_ptr<rtc::DataChannel> channel) override {
    outer_->onDataChannel(std::make_shared<LoggingDataChannel>(std::move(channel), log_));
  }

  std::shared_ptr<runtime::EventLog> log_;
  rtc::PeerConnectionObserver* outer_;
  std::unique_ptr<rtc::PeerConnection> inner_;
};

class LoggingPeerConnectionFactory final : public rtc::PeerConnectionFactory {
 public:
  LoggingPeerConnectionFactory(std::unique_ptr<rtc::PeerConnectionFactory> inner,
                               std::shared_ptr<runtime::EventLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  [[nodiscard]] std::expected<std::unique_ptr<rtc::PeerConnection>, rtc::RtcError> createPeerConnection(
      const rtc::PeerConnectionConfiguration& configuration, rtc::PeerConnectionObserver* observer) override {
    auto wrapper = std::make_unique<LoggingPeerConnection>(log_, observer);
    auto made = inner_->createPeerConnection(configuration, wrapper->innerObserver());
    if (!made) return std::unexpected(made.error());
    wrapper->adopt(std::move(*made));
    return wrapper;
  }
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
  std::shared_ptr<runtime::EventLog> log_;
};

}  // namespace varnex::testing_support
