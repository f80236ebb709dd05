#pragma once

#include "rtc/peer_connection.h"
#include "session/pairing_description.h"
#include "support/event_loop.h"
#include "support/rtc_test_peer.h"

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A viewer for end-to-end tests, on our own peer-connection layer (webrtcbin): it reads the host's
// invitation as a viewer does (a PairingDescription offer), answers it with the session's fields echoed
// unchanged, opens the file-delivery channel, talks on every channel and decodes the video. Main thread,
// except the video sink.
namespace varnex::testing_support {

class TestViewer {
 public:
  TestViewer(rtc::PeerConnectionFactory& factory, rtc::PeerConnectionConfiguration configuration)
      : peer_(factory, configuration) {}

  [[nodiscard]] TestPeer& peer() { return peer_; }
  [[nodiscard]] rtc::PeerConnection& connection() { return *peer_.connection; }

  // Reads the invitation, applies it and returns the encoded answer (control accepted when offered), or
  // nullopt when any step failed. Without trickle the answer carries the viewer's candidates.
  std::optional<std::string> answer(const std::string& invitation, double now,
                                    std::optional<bool> hideCapturedCursor = std::nullopt) {
    auto offer = session::PairingDescription::decode(invitation, session::PairingDescription::kOffer, now);
    if (!offer) return std::nullopt;
    offer_ = *offer;
    if (!peer_.apply({rtc::SdpType::offer, offer->sdp}, false)) return std::nullopt;
    auto described = peer_.create(false);
    if (!described || !peer_.apply(*described, true)) return std::nullopt;
    std::string sdp = described->sdp;
    if (!offer->trickle.value_or(false)) {
      if (!waitUntil([&] { return connection().iceGatheringState() == rtc::IceGatheringState::complete; }))
        return std::nullopt;
      sdp = connection().localDescription()->sdp;
    }
    if (rewriteAnswer) sdp = rewriteAnswer(sdp);
    session::PairingDescription answered(
        {.kind = std::string(session::PairingDescription::kAnswer),
         .hostID = offer->hostID,
         .hostName = offer->hostName,
         .sessionID = offer->sessionID,
         .expiresAt = offer->expiresAt,
         .geometry = offer->geometry,
         .control = offer->control,
         .fileTransfer = offer->fileTransfer,
         .audio = offer->audio.value_or(false),
         .microphone = std::nullopt,
         .clipboard = offer->clipboard.value_or(false),
         .trickle = offer->trickle.value_or(false),
         .hideCapturedCursor = offer->control ? hideCapturedCursor : std::nullopt,
         .sdp = std::move(sdp)});
    auto encoded = answered.encoded();
    if (!encoded) return std::nullopt;
    return *encoded;
  }

  [[nodiscard]] const std::optional<session::PairingDescription>& offer() const { return offer_; }

  // Opens a channel of the viewer's own, as a viewer opens "varnex.file-delivery.v1".
  ChannelRecorder& open(const std::string& label) {
    auto made = connection().createDataChannel(label, {});
    opened_.push_back(std::make_unique<ChannelRecorder>(*made));
    return *opened_.back();
  }

  // The channel the host opened under `label`, once it has arrived.
  ChannelRecorder* hostChannel(const std::string& label) {
    auto found = peer_.remoteChannels.find(label);
    return found == peer_.remoteChannels.end() ? nullptr : found->second.get();
  }

  // Starts decoding the host's video into the frame record.
  bool watchVideo() {
    for (auto& transceiver : connection().transceivers()) {
      if (transceiver->kind() != rtc::MediaKind::video) continue;
      transceiver->setVideoSink([this](const rtc::VideoFrameView& frame) {
        std::lock_guard lock(videoMutex_);
        ++frames_;
        width_ = frame.width;
        height_ = frame.height;
        if (onFrame) onFrame(frame);
      });
      return true;
    }
    return false;
  }
  [[nodiscard]] bool sawFrameOfSize(int width, int height) {
    std::lock_guard lock(videoMutex_);
    return frames_ > 0 && width_ == width && height_ == height;
  }
  [[nodiscard]] int frames() {
    std::lock_guard lock(videoMutex_);
    return frames_;
  }

  // Sees every decoded frame, on the decoder's thread, under the video lock; set before watchVideo.
  std::function<void(const rtc::VideoFrameView&)> onFrame;

  // Applied to the answer's description before it is encoded (a test's way to break the route).
  std::function<std::string(std::string)> rewriteAnswer;

 private:
  TestPeer peer_;
  std::optional<session::PairingDescription> offer_;
  std::vector<std::unique_ptr<ChannelRecorder>> opened_;
  std::mutex videoMutex_;
  int frames_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace varnex::testing_support
