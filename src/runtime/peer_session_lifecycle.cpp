// The session's tick, its close, and the small entry points other components call on it.
#include "runtime/peer_session.h"
#include "runtime/peer_session_internal.h"
#include "runtime/workspace/host_attachment_bridge.h"
#include "session/json.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace varnex::runtime {
void PeerSession::tick() {
  const double now = timers_.uptime();
  // A clipboard transfer still expires on a closed session: its exchange may outlive the close briefly.
  if (clipboard_) clipboard_->expire(now);
  if (closed_) return;

  if (authority_) {
    if (!authority_->revoked() && now >= authority_->deadline()) {
      authority_->revoke();
      close(std::string(session_status::kHeartbeatLost));
      return;
    }
  } else if (offer_ && environment_.wallClock() >= offer_->expiresAt) {
    close(std::string(session_status::kInvitationExpired));
    return;
  }

  if (!approved_ || !control_->sentControlCapabilities() || !authority_ || !authority_->allowsControl())
    return;
  const auto frontmost = sink_->frontmostApplication();
  const auto frontmostID = frontmost ? std::optional<std::string>(frontmost->id) : std::nullopt;
  auto& reported = control_->frontmost;
  if (reported.observed && frontmostID == reported.lastApplicationID) return;
  // Remembered only once the viewer has it: a failed send is tried again on the next tick.
  if (sendControl(session::MacControlReply::makeFrontmostApplication(id_, frontmost))) {
    reported.observed = true;
    reported.lastApplicationID = frontmostID;
  }
}

void PeerSession::close(const std::string& reason) {
  if (closed_) return;
  // The reason is one of the session's own status texts: nothing the viewer sent, nothing secret.
  if (parameters_.offlineUSBPort) {
    qCInfo(connectionRouteLog, "Wired session ended: %s", reason.c_str());
  } else {
    qCInfo(connectionRouteLog, "Session %s closed: %s", logTag().c_str(), reason.c_str());
  }
  relayCandidates_->cancel();

  if (performanceTask_) performanceTask_->request_stop();
  performanceTask_.reset();
  if (performanceChannel_) performanceChannel_->close();
  if (readingResolutionTask) readingResolutionTask->request_stop();
  readingResolutionTask.reset();
  readingWait_.reset();

  closed_ = true;
  if (authority_) authority_->revoke();
  tickTimer_.reset();
  updatePointerMonitors();  // closed: removes the monitor and gives the pointer back to the viewer
  if (audioDevice_) audioDevice_->invalidate();

  sink_->stopTextFocus();
  stopScrollPlayback();
  sink_->releaseAll();

  if (channel_) channel_->close();
  if (displayChannel_) displayChannel_->close();
  if (peer_) peer_->close();

  if (clipboard_) {
    clipboard_->revoke();
    clipboard_.reset();
  }
  if (clipboardChannel_) clipboardChannel_->close();

  if (fileSendTask) fileSendTask->request_stop();
  if (fileSender_) {
    fileSender_->cancel();
    fileSender_->close();
    fileSender_.reset();
  }

  deliveryGrant_.reset();
  deliveryExportFolder_.reset();
  if (deliveryChannel_) deliveryChannel_->close();
  if (fileChannel_) fileChannel_->close();

  if (auto bridge = std::exchange(attachmentBridge_, nullptr)) bridge->close();

  if (fileReceiver_) {
    auto receiver = std::exchange(fileReceiver_, nullptr);
    receiver->revoke();
    // The receiver finishes its own serialised work, then drops a staged file; nobody waits for it.
    [](std::shared_ptr<FileReceiverPart> closing) -> QCoro::Task<> {
      auto finishing = closing->close();
      co_await finishing;
    }(receiver);
  }

  if (environment_.activities) environment_.activities->recordNetworkUsage(*this);
  reportStatus(reason);
  report([](auto& o) { o.onClose(); });
}

std::expected<void, session::ProtocolFailure> PeerSession::enableFileReceiving(
    std::shared_ptr<FileReceiverPart> receiver) {
  if (offer_ || closed_ || !peer_ || !receiver) return std::unexpected(session::ProtocolFailure::unavailable);
  auto made = peer_->createDataChannel(std::string(kFileChannelLabel), rtc::DataChannelInit{});
  if (!made) return std::unexpected(session::ProtocolFailure::unavailable);
  fileReceiver_ = std::move(receiver);
  fileChannel_ = std::move(*made);
  attach(fileChannel_);
  return {};
}

std::expected<void, session::ProtocolFailure> PeerSession::enableClipboard(
    std::shared_ptr<ClipboardExchangePart> exchange) {
  if (offer_ || closed_ || clipboard_ || !peer_ || !exchange) {
    return std::unexpected(session::ProtocolFailure::unavailable);
  }
  auto made = peer_->createDataChannel(std::string(kClipboardChannelLabel), rtc::DataChannelInit{});
  if (!made) return std::unexpected(session::ProtocolFailure::unavailable);
  clipboard_ = std::move(exchange);
  clipboardChannel_ = std::move(*made);
  attach(clipboardChannel_);
  return {};
}

bool PeerSession::sendControl(const session::MacControlReply& reply) { return control_->sendControl(reply); }

std::shared_ptr<rtc::DataChannel> PeerSession::openDisplayChannel() {
  if (displayChannel_ || closed_ || !peer_) return displayChannel_;
  if (auto made = peer_->createDataChannel(std::string(kDisplayChannelLabel), rtc::DataChannelInit{})) {
    displayChannel_ = std::move(*made);
    attach(displayChannel_);
  }
  return displayChannel_;
}

void PeerSession::requestFileReceiveAvailability() {
  if (!approved_ || closed_ || !deliveryChannel_ ||
      deliveryChannel_->state() != rtc::DataChannelState::open) {
    return;
  }
  // The receive-availability request: only the version, the session and the kind.
  session::Json request = session::Json::object();
  request["version"] = 1;
  request["sessionID"] = id_;
  request["kind"] = "available";
  const auto text = session::encodeJson(request);
  if (!text) return;
  // Unsent, the viewer never offers a place to receive into; the delivery stays unavailable.
  if (const auto sent = deliveryChannel_->send(rtc::DataBuffer::text(*text)); !sent)
    qCWarning(connectionRouteLog, "Receive-availability request not sent: %s", sent.error().message.c_str());
}

}  // namespace varnex::runtime
