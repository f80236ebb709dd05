// The session's data channels by label: its own control and performance channels, and the channels
// whose protocols live in other components (the display, file, clipboard and delivery channels), each
// served by one handler of the session's registry.
#include "runtime/peer_session.h"
#include "runtime/peer_session_internal.h"

#include <utility>

namespace varnex::runtime {
namespace {

// Transfer channels carry larger records than the input and display channels.
constexpr std::size_t kMaxTransferTextBytes = 16384;

}  // namespace

// Serves the control channel. Its opening can start the session's control authority, and its
// messages go to control_. Closing it ends the whole session with the browser-disconnected status,
// not just this channel.
class PeerSession::ControlHandler final : public DataChannelHandler {
 public:
  explicit ControlHandler(PeerSession& session) : session_(session) {}
  void onOpen(const std::shared_ptr<rtc::DataChannel>&) override { session_.controlChannelOpened(); }
  void onMessage(const std::shared_ptr<rtc::DataChannel>&, std::string_view payload) override {
    session_.control_->handleMessage(payload);
  }
  void onClose(const std::shared_ptr<rtc::DataChannel>&) override {
    session_.close(std::string(session_status::kBrowserDisconnected));
  }

 private:
  PeerSession& session_;
};

// Overrides only onMessage, passing the viewer's stream feedback to performance_; opening and
// closing this channel take the base handler's behaviour.
class PeerSession::PerformanceHandler final : public DataChannelHandler {
 public:
  explicit PerformanceHandler(PeerSession& session) : session_(session) {}
  void onMessage(const std::shared_ptr<rtc::DataChannel>&, std::string_view payload) override {
    session_.performance_->handleStreamFeedback(payload);
  }

 private:
  PeerSession& session_;
};

// The channels served by the environment's ChannelHandlers; without them their traffic is dropped.
class PeerSession::DisplayHandler final : public DataChannelHandler {
 public:
  explicit DisplayHandler(PeerSession& session) : session_(session) {}
  // Opening the displays channel is what sends the viewer its list of displays; no request from
  // the viewer is needed first.
  void onOpen(const std::shared_ptr<rtc::DataChannel>&) override {
    if (auto* handlers = session_.environment_.channelHandlers.get()) handlers->sendDisplayList(session_);
  }
  void onMessage(const std::shared_ptr<rtc::DataChannel>&, std::string_view payload) override {
    if (auto* handlers = session_.environment_.channelHandlers.get())
      handlers->handleDisplayMessage(session_, payload);
  }

 private:
  PeerSession& session_;
};

// File traffic goes to the environment's handlers. Its label is registered with the 16384-byte
// transfer limit, unlike the display channel.
class PeerSession::FileHandler final : public DataChannelHandler {
 public:
  explicit FileHandler(PeerSession& session) : session_(session) {}
  void onMessage(const std::shared_ptr<rtc::DataChannel>&, std::string_view payload) override {
    if (auto* handlers = session_.environment_.channelHandlers.get())
      handlers->handleFileMessage(session_, payload);
  }

 private:
  PeerSession& session_;
};

class PeerSession::ClipboardHandler final : public DataChannelHandler {
 public:
  explicit ClipboardHandler(PeerSession& session) : session_(session) {}
  void onMessage(const std::shared_ptr<rtc::DataChannel>&, std::string_view payload) override {
    if (auto* handlers = session_.environment_.channelHandlers.get())
      handlers->handleClipboardMessage(session_, payload);
  }

 private:
  PeerSession& session_;
};

// Only the one delivery channel the session accepted counts; another with the same label is ignored.
class PeerSession::DeliveryHandler final : public DataChannelHandler {
 public:
  explicit DeliveryHandler(PeerSession& session) : session_(session) {}
  // The channel's opening leads the session to ask whether files can be received, but only for the
  // channel the session accepted.
  void onOpen(const std::shared_ptr<rtc::DataChannel>& channel) override {
    if (accepted(channel)) session_.requestFileReceiveAvailability();
  }
  void onMessage(const std::shared_ptr<rtc::DataChannel>& channel, std::string_view payload) override {
    auto* handlers = session_.environment_.channelHandlers.get();
    if (handlers != nullptr && accepted(channel)) handlers->handleDeliveryMessage(session_, payload);
  }
  void onClose(const std::shared_ptr<rtc::DataChannel>& channel) override {
    if (accepted(channel)) session_.deliveryChannelClosed();
  }

 private:
  // Checking deliveryChannel_ first keeps a null channel from matching a null slot.
  // dispatchChannelMessage passes channel.lock(), which is null once the channel is gone; without
  // that check, null == null would count as accepted.
  [[nodiscard]] bool accepted(const std::shared_ptr<rtc::DataChannel>& channel) const {
    return session_.deliveryChannel_ && session_.deliveryChannel_ == channel;
  }
  PeerSession& session_;
};

// Each label gets a handler bound to this session. Only the file and clipboard channels pass
// kMaxTransferTextBytes (16384); the other four omit the limit and take add's default.
void PeerSession::registerOwnChannels() {
  channels_.add(std::string(kControlChannelLabel), std::make_shared<ControlHandler>(*this));
  channels_.add(std::string(kPerformanceChannelLabel), std::make_shared<PerformanceHandler>(*this));
  channels_.add(std::string(kDisplayChannelLabel), std::make_shared<DisplayHandler>(*this));
  channels_.add(std::string(kFileChannelLabel), std::make_shared<FileHandler>(*this), kMaxTransferTextBytes);
  channels_.add(std::string(kClipboardChannelLabel), std::make_shared<ClipboardHandler>(*this),
                kMaxTransferTextBytes);
  channels_.add(std::string(kDeliveryChannelLabel), std::make_shared<DeliveryHandler>(*this));
}

// Lets other parts of the program attach a handler for their own label through the same registry,
// with their own text limit and maxUnhandled value.
void PeerSession::registerChannelHandler(std::string label, std::shared_ptr<DataChannelHandler> handler,
                                         std::size_t maxTextBytes, std::size_t maxUnhandled) {
  channels_.add(std::move(label), std::move(handler), maxTextBytes, maxUnhandled);
}

// Once the session is closed_, no handler hears any state change. An unknown label is ignored.
// Only open and closed are passed on; connecting and closing are deliberately dropped.
void PeerSession::channelStateChanged(const std::string& label,
                                      const std::shared_ptr<rtc::DataChannel>& channel,
                                      rtc::DataChannelState state) {
  if (closed_) return;
  DataChannelHandler* handler = channels_.find(label);
  if (handler == nullptr) return;
  switch (state) {
    case rtc::DataChannelState::open:
      handler->onOpen(channel);
      return;
    case rtc::DataChannelState::closed:
      handler->onClose(channel);
      return;
    case rtc::DataChannelState::connecting:
    case rtc::DataChannelState::closing:
      return;
  }
}

// Unlike state changes, this does not check closed_. The handler receives channel.lock(), which is
// null if the channel has already been destroyed.
void PeerSession::dispatchChannelMessage(const std::string& label, const std::string& payload,
                                         const std::weak_ptr<rtc::DataChannel>& channel) {
  if (DataChannelHandler* handler = channels_.find(label)) handler->onMessage(channel.lock(), payload);
}

// All three of approval, an active geometry and an offer must be present. If any is missing, no
// authority is created, no key frame is requested and no status is reported.
void PeerSession::controlChannelOpened() {
  if (!approved_ || !activeGeometry_ || !offer_) return;
  // The authority records the geometry revision in force and the current uptime, so later checks
  // can compare against both.
  authority_.emplace(id_, activeGeometry_->revision, offer_->control, timers_.uptime());
  // The transport is up now: the viewer's first decodable picture is a key frame encoded from here on,
  // not the one the encoder made before the answer, which never reached the viewer.
  if (videoSource_) videoSource_->requestKeyFrame();
  // For example, an offer with control false reports kConnectedViewOnly.
  reportStatus(offer_->control ? session_status::kConnectedWithControl : session_status::kConnectedViewOnly);
}

// Clears the delivery grant and export folder before stopping work, so nothing started afterwards
// can use them.
void PeerSession::deliveryChannelClosed() {
  deliveryGrant_.reset();
  deliveryExportFolder_.reset();
  if (fileSendTask) fileSendTask->request_stop();
  // The sender is cancelled before it is closed, so any transfer in progress is abandoned rather
  // than finished.
  if (fileSender_) {
    fileSender_->cancel();
    fileSender_->close();
  }
  // Observers always learn that delivery is unavailable, even if no transfer was running.
  HostFileTransferState unavailable;
  unavailable.status = std::string(session_status::kDeliveryUnavailable);
  report([&](auto& o) { o.onFileTransfer(unavailable); });
}

}  // namespace varnex::runtime
