#pragma once

#include "rtc/peer_connection.h"
#include "session/input_message.h"
#include "session/json.h"
#include "session/pairing_description.h"
#include "support/event_loop.h"
#include "support/rtc_test_peer.h"
#include "viewer/desktop_viewport.h"
#include "viewer/hardware_keyboard.h"
#include "viewer/trackpad_gestures.h"

#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A viewer for end-to-end tests, on our own peer-connection layer (webrtcbin): it reads the host's
// invitation as a viewer does (a PairingDescription offer), answers it with the session's fields echoed
// unchanged, opens the file-delivery channel, talks on every channel, sends input as a viewer numbers
// it, and decodes the video, keeping the latest picture. Main thread, except the video sink.
namespace varnex::testing_support {

class TestViewer {
 public:
  TestViewer(rtc::PeerConnectionFactory& factory, rtc::PeerConnectionConfiguration configuration)
      : peer_(factory, configuration) {}
  // The decoder calls the video sink on its own thread: the sink goes (waiting for a delivery under way)
  // before the picture it writes into.
  ~TestViewer() {
    if (!peer_.connection) return;
    for (auto& transceiver : connection().transceivers()) {
      if (transceiver->kind() == rtc::MediaKind::video) transceiver->setVideoSink({});
    }
  }
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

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
         .microphone = sendsMicrophone ? offer->microphone : std::nullopt,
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

  // --- Input, as a viewer sends it for the offered session ---
  // The next input message: the offer's session and geometry, the next sequence number.
  session::InputMessage input(std::string kind,
                              const std::function<void(session::InputMessage&)>& fill = {}) {
    session::InputMessage m;
    m.sessionID = offer_->sessionID;
    m.geometryRevision = offer_->geometry.revision;
    m.sequence = ++inputSequence_;
    m.kind = std::move(kind);
    if (fill) fill(m);
    // Pointer samples follow the last input that was not a heartbeat.
    if (m.kind != "heartbeat") lastReliable_ = m.sequence;
    return m;
  }
  // Sends the message as JSON text on the host's control channel.
  bool sendInput(const session::InputMessage& message) {
    auto* control = hostChannel("brevont.control.v1");
    const auto text = session::encodeJson(message.toJson());
    return control != nullptr && text && control->channel().send(rtc::DataBuffer::text(*text)).has_value();
  }
  // Sends a heartbeat on the control channel every second from now on, as a viewer keeps its input lease
  // (the host ends a session whose viewer stays silent for five seconds).
  void keepAlive() {
    heartbeats_ = std::make_unique<QTimer>();
    QObject::connect(heartbeats_.get(), &QTimer::timeout, [this] {
      if (offer_ && hostChannel("brevont.control.v1") != nullptr)
        static_cast<void>(sendInput(input("heartbeat")));
    });
    heartbeats_->start(1000);
  }
  // Sends a pointer sample as a binary packet on the host's performance channel.
  bool sendPointerSample(double x, double y) {
    auto* performance = hostChannel("varnex.performance.v1");
    const session::PointerSample sample{
        offer_->sessionID, offer_->geometry.revision, ++sampleSequence_, lastReliable_, x, y};
    const auto text = session::encodeJson(sample.toJson());
    if (performance == nullptr || !text) return false;
    return performance->channel()
        .send(rtc::DataBuffer::binaryBytes(std::vector<std::uint8_t>(text->begin(), text->end())))
        .has_value();
  }

  // --- Input made by the viewer models, as a tablet with a keyboard and a touch trackpad makes it ---
  // Sends the key messages the hardware keyboard model makes of one HID usage event; how many, or
  // nullopt when the model had nothing for the key or a send failed.
  std::optional<std::size_t> sendHardwareKey(int usage, bool down, const std::set<std::string>& modifiers) {
    const auto actions = keyboard_.process(usage, down, modifiers);
    if (!actions) return std::nullopt;
    for (const auto& action : *actions) {
      if (!sendInput(input("key", [&](session::InputMessage& m) {
            m.code = action.code;
            m.down = action.down;
          })))
        return std::nullopt;
    }
    return actions->size();
  }
  // Shows the offered display fitted in a viewer screen of `screen` points, the pointer in the middle.
  void showDesktop(viewer::Size screen) {
    screen_.emplace(viewer::Size{static_cast<double>(offer_->geometry.width),
                                 static_cast<double>(offer_->geometry.height)},
                    screen, viewer::DesktopScaleMode::fit, 1, viewer::Point{0.5, 0.5});
    pointer_ = {screen.width / 2, screen.height / 2};
  }
  // Moves `finger` on the trackpad: what leaves its slop moves the pointer, held on the visible desktop,
  // and is sent as a pointer message. 0 when nothing moved, nullopt when the send failed.
  std::optional<std::size_t> trackpadMove(viewer::TrackpadPrimaryContact& finger, viewer::Point to) {
    const auto delta = finger.move(to);
    if (!delta) return 0;
    const auto at = screen_->remoteDragPoint(pointer_ + *delta);
    if (!at) return 0;
    pointer_ = {screen_->frame().minX() + at->x * screen_->content().width,
                screen_->frame().minY() + at->y * screen_->content().height};
    const bool sent = sendInput(input("pointer", [&](session::InputMessage& m) {
      m.x = at->x;
      m.y = at->y;
    }));
    return sent ? std::optional<std::size_t>(1) : std::nullopt;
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
        keepPicture(frame);
      });
      return true;
    }
    return false;
  }
  [[nodiscard]] bool sawFrameOfSize(int width, int height) {
    std::lock_guard lock(videoMutex_);
    return frames_ > 0 && width_ == width && height_ == height;
  }
  // The latest picture's width and height; 0 x 0 before the first.
  [[nodiscard]] std::pair<int, int> frameSize() {
    std::lock_guard lock(videoMutex_);
    return {frames_ > 0 ? width_ : 0, frames_ > 0 ? height_ : 0};
  }
  [[nodiscard]] int frames() {
    std::lock_guard lock(videoMutex_);
    return frames_;
  }
  // The colour (0xRRGGBB) of the latest decoded picture at a fraction of its width and height; nothing
  // before the first picture.
  [[nodiscard]] std::optional<std::uint32_t> colourAt(double x, double y) {
    std::lock_guard lock(videoMutex_);
    if (luma_.empty()) return std::nullopt;
    const int px = std::clamp(static_cast<int>(x * width_), 0, width_ - 1);
    const int py = std::clamp(static_cast<int>(y * height_), 0, height_ - 1);
    return rgbAt(px, py);
  }
  // The latest decoded picture as 0xRRGGBB pixels, row by row; nothing before the first picture.
  struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
  };
  [[nodiscard]] std::optional<Picture> picture() {
    std::lock_guard lock(videoMutex_);
    if (luma_.empty()) return std::nullopt;
    Picture out{width_, height_, {}};
    out.pixels.reserve(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
    for (int py = 0; py < height_; ++py)
      for (int px = 0; px < width_; ++px) out.pixels.push_back(rgbAt(px, py));
    return out;
  }

  // Applied to the answer's description before it is encoded (a test's way to break the route).
  std::function<std::string(std::string)> rewriteAnswer;
  // The answer takes up the offered microphone (the test then sends audio on its audio transceiver).
  bool sendsMicrophone = false;

 private:
  TestPeer peer_;
  std::optional<session::PairingDescription> offer_;
  std::vector<std::unique_ptr<ChannelRecorder>> opened_;
  // One pixel of the kept planes, converted from the decoder's limited-range BT.601. Under `videoMutex_`.
  [[nodiscard]] std::uint32_t rgbAt(int px, int py) const {
    const int chromaWidth = (width_ + 1) / 2;
    const double luma = 1.164 * (luma_[static_cast<std::size_t>(py * width_ + px)] - 16);
    const auto chromaIndex = static_cast<std::size_t>((py / 2) * chromaWidth + px / 2);
    const double u = chromaU_[chromaIndex] - 128;
    const double v = chromaV_[chromaIndex] - 128;
    auto channel = [](double value) {
      return static_cast<std::uint32_t>(std::clamp(value + 0.5, 0.0, 255.0));
    };
    return channel(luma + 1.596 * v) << 16 | channel(luma - 0.392 * u - 0.813 * v) << 8 |
           channel(luma + 2.017 * u);
  }
  // Video sink thread, under `videoMutex_`.
  void keepPicture(const rtc::VideoFrameView& frame) {
    if (frame.format != rtc::PixelFormat::i420) return;
    const int chromaWidth = (frame.width + 1) / 2;
    const int chromaHeight = (frame.height + 1) / 2;
    auto copyPlane = [](std::vector<std::uint8_t>& out, const std::uint8_t* plane, int stride, int width,
                        int height) {
      out.resize(static_cast<std::size_t>(width * height));
      for (int row = 0; row < height; ++row)
        std::copy_n(plane + static_cast<std::ptrdiff_t>(row) * stride, width,
                    out.begin() + static_cast<std::ptrdiff_t>(row) * width);
    };
    copyPlane(luma_, frame.planes[0], frame.strides[0], frame.width, frame.height);
    copyPlane(chromaU_, frame.planes[1], frame.strides[1], chromaWidth, chromaHeight);
    copyPlane(chromaV_, frame.planes[2], frame.strides[2], chromaWidth, chromaHeight);
  }

  viewer::HardwareKeyboardState keyboard_;
  std::optional<viewer::DesktopViewport> screen_;
  viewer::Point pointer_;  // on the viewer's screen
  std::uint64_t inputSequence_ = 0;
  std::uint64_t sampleSequence_ = 0;
  std::uint64_t lastReliable_ = 0;
  std::mutex videoMutex_;
  std::vector<std::uint8_t> luma_;
  std::vector<std::uint8_t> chromaU_;
  std::vector<std::uint8_t> chromaV_;
  int frames_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<QTimer> heartbeats_;
};

}  // namespace varnex::testing_support
