#pragma once

#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp_transceiver.h"
#include "runtime/peer_session.h"
#include "session/playout_delay_sdp.h"

#include <algorithm>
#include <expected>
#include <memory>

// Pieces shared by the session's source files; not for other users.
namespace varnex::runtime {

// The session's observer of one of its data channels. The screening hook runs on the media library's
// thread; `session` stays valid there because the session unregisters every tap before it goes.
class PeerSession::ChannelTap final : public rtc::DataChannelObserver {
 public:
  ChannelTap(PeerSession& session, std::shared_ptr<rtc::DataChannel> channel)
      : session_(session), weakSession_(session.weak_from_this()), channel_(channel), strong_(std::move(channel)) {}

  void onMessage(rtc::DataChannel& channel, const rtc::DataBuffer& message) override {
    session_.receiveChannelMessage(*this, channel, message);
  }
  void onStateChange(rtc::DataChannel& channel, rtc::DataChannelState state) override {
    // Main thread (the layer posts state changes).
    auto self = weakSession_.lock();
    auto held = channel_.lock();
    if (self && held) self->channelStateChanged(channel.label(), held, state);
  }

  [[nodiscard]] const std::weak_ptr<PeerSession>& session() const { return weakSession_; }
  [[nodiscard]] const std::weak_ptr<rtc::DataChannel>& channel() const { return channel_; }
  void detach() { strong_->unregisterObserver(); }

 private:
  PeerSession& session_;
  std::weak_ptr<PeerSession> weakSession_;
  std::weak_ptr<rtc::DataChannel> channel_;
  std::shared_ptr<rtc::DataChannel> strong_;  // kept so the tap can always unregister itself
};

// The wired session's network: the loopback adapter only, no ICE servers, one bundle, no TCP.
inline void configureOfflineUSB(rtc::PeerConnectionConfiguration& configuration) {
  configuration.localAddresses = {"127.0.0.1"};
  configuration.iceServers.clear();
  configuration.bundlePolicy = rtc::BundlePolicy::maxBundle;
  configuration.tcpCandidates = false;
}

// Offers the playout-delay header extension send-only, or keeps it out of the offer. Nothing changes
// when the transceiver does not list it; a refusal is passed on.
inline std::expected<void, rtc::RtcError> setPlayoutNegotiation(bool on, rtc::RtpTransceiver& transceiver) {
  auto extensions = transceiver.headerExtensionsToNegotiate();
  const auto entry = std::ranges::find_if(extensions, [](const rtc::RtpHeaderExtension& extension) {
    return extension.uri == session::kPlayoutDelayURI;
  });
  if (entry == extensions.end()) return {};
  entry->direction = on ? rtc::TransceiverDirection::sendOnly : rtc::TransceiverDirection::stopped;
  return transceiver.setHeaderExtensionsToNegotiate(std::move(extensions));
}

}  // namespace varnex::runtime
