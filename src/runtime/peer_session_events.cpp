// What the session does with the peer connection's events: ICE states, local candidates
// and channels the viewer opens. The layer delivers all of them on the main thread.
#include "runtime/peer_session.h"
#include "runtime/peer_session_internal.h"
#include "runtime/session_awaitables.h"
#include "session/tailscale_route.h"

#include <algorithm>
#include <utility>

namespace varnex::runtime {
namespace {

// Bulk transfers yield to a viewer who is typing or pointing.
constexpr double kRecentInputSeconds = 0.25;
constexpr double kInteractivePaceSeconds = 0.030;

}  // namespace

void PeerSession::onIceConnectionChange(rtc::IceConnectionState state) { iceConnectionChanged(state); }

void PeerSession::iceConnectionChanged(rtc::IceConnectionState state) {
  if (closed_) return;
  // The tunnel addresses are read again on each ICE state change while the session is open, before
  // the state is acted on.
  if (environment_.tunnelAddresses) tunnelAddresses_ = environment_.tunnelAddresses();
  qCInfo(connectionRouteLog, "ICE state %d; control channel open %d", static_cast<int>(state),
         controlChannelReady() ? 1 : 0);
  switch (state) {
    // Failure or closure of the transport ends the session; close() does nothing on a session that
    // is already closed.
    case rtc::IceConnectionState::failed:
    case rtc::IceConnectionState::closed:
      close(std::string(session_status::kConnectionLost));
      return;
    case rtc::IceConnectionState::disconnected:
      // For a direct-first session that is approved, the relay candidates held back until now are
      // handed to emitCandidate, so the viewer can still reach the desktop through a relay.
      if (directFirst_ && approved_) {
        relayCandidates_->releaseRelay(
            [this](const session::SignalCandidate& candidate) { emitCandidate(candidate); });
      }
      // Scroll playback is stopped and every held input is released, so nothing stays pressed
      // while the link is down.
      transportInterrupted_ = true;
      stopScrollPlayback();
      sink_->releaseAll();
      reportStatus(session_status::kNetworkInterrupted);
      return;
    case rtc::IceConnectionState::connected:
    case rtc::IceConnectionState::completed:
      logRoute();
      // Only a recovery from disconnected reports a restored connection; a first connect just logs
      // the route.
      if (!transportInterrupted_) return;
      stopScrollPlayback();
      sink_->releaseAll();
      transportInterrupted_ = false;
      reportStatus(session_status::kConnectionRestored);
      return;
    // These states need no action yet.
    case rtc::IceConnectionState::newState:
    case rtc::IceConnectionState::checking:
      return;
  }
}

void PeerSession::logRoute() {
  if (routeLogged_ || !peer_) return;
  // Set before the stats arrive, so a later connected or completed state never asks again, even if
  // the report never comes.
  routeLogged_ = true;
  // The weak pointer lets a report that arrives after the session is gone or closed be ignored.
  peer_->getStats([weak = weak_from_this()](rtc::StatsReport report) {
    const auto session = weak.lock();
    if (!session || session->closed_) return;
    // The pair's candidate kinds and transport say which road the session took; the addresses stay out.
    const rtc::StatsObject* pair = nullptr;
    // The first transport object whose selected pair the report contains gives the pair; without
    // one, both ends log as unknown.
    for (const auto& object : report.objects) {
      if (object.type != "transport") continue;
      if (const auto id = object.text("selectedCandidatePairId")) pair = report.find(*id);
      if (pair != nullptr) break;
    }
    const auto kind = [&](const char* key) -> std::string {
      const rtc::StatsObject* candidate = nullptr;
      if (pair != nullptr) {
        if (const auto id = pair->text(key)) candidate = report.find(*id);
      }
      // For example, a host candidate over udp locally and a relay over tcp remotely log as
      // "host/udp to relay/tcp"; a missing protocol counts as udp.
      if (candidate == nullptr) return "unknown";
      return candidate->text("candidateType").value_or("unknown") + "/" +
             candidate->text("protocol").value_or("udp");
    };
    qCInfo(connectionRouteLog, "Session %s connected: route %s to %s%s", session->logTag().c_str(),
           kind("localCandidateId").c_str(), kind("remoteCandidateId").c_str(),
           session->parameters_.offlineUSBPort ? " over the cable" : "");
  });
}

void PeerSession::onIceCandidate(const rtc::IceCandidate& candidate) {
  localCandidateGenerated(session::SignalCandidate{
      .sdp = candidate.sdp, .mid = candidate.mid, .line = candidate.mlineIndex, .usbDisplay = std::nullopt});
}

void PeerSession::localCandidateGenerated(session::SignalCandidate candidate) {
  // Invalid candidates are dropped, and relay candidates are dropped too when the session is
  // direct-only.
  if (closed_ || !candidate.isValid()) return;
  if (parameters_.directOnly && candidate.isRelay()) return;
  if (usbDisplay_) {
    const auto usbAddresses =
        environment_.usbInterfaceAddresses ? environment_.usbInterfaceAddresses() : std::set<std::string>{};
    candidate = session::USBDisplayRoute::filterCandidates(usbAddresses, candidate);
  }
  // relayCandidates_ decides when the candidate reaches the viewer; the weak pointer covers a
  // release that comes after the session is gone.
  relayCandidates_->submit(candidate, [weak = weak_from_this()](const session::SignalCandidate& released) {
    if (auto session = weak.lock()) session->emitCandidate(released);
  });
}

void PeerSession::onDataChannel(std::shared_ptr<rtc::DataChannel> channel) { acceptDataChannel(channel); }

void PeerSession::onPipelineError(const rtc::RtcError& error) {
  if (closed_) return;
  qCWarning(connectionRouteLog, "Media pipeline error: %s", error.message.c_str());
  // Pipeline errors are logged and passed to the observers only while the session is open.
  report([&](auto& o) { o.onPipelineError(error.message); });
}

void PeerSession::acceptDataChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
  // The channel is refused and closed when the session is closed, not approved or an extended
  // display, when a delivery channel is already held, or when the label is wrong.
  if (closed_ || !approved_ || parameters_.extendedDisplaySize || deliveryChannel_ ||
      channel->label() != kDeliveryChannelLabel) {
    channel->close();
    return;
  }
  deliveryChannel_ = channel;
  // Without a factory there is no file sender, but the channel is still attached.
  if (environment_.makeFileSender) fileSender_ = environment_.makeFileSender(channel, id_);
  if (fileSender_) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    fileSender_->setHooks(
        [weak](const HostFileTransferState& state) {
          if (auto session = weak.lock()) session->report([&](auto& o) { o.onFileTransfer(state); });
        },
        [weak] { return paceDelivery(weak); });
  }
  attach(channel);
  // This sends nothing until the delivery channel is open.
  requestFileReceiveAvailability();
}

// Holds the session only while it reads the pacing state, never while it sleeps.
QCoro::Task<> PeerSession::paceDelivery(std::weak_ptr<PeerSession> weak) {
  double delay = 0;
  session::Clock* timers = nullptr;
  if (auto session = weak.lock()) {
    timers = &session->timers_;
    const double now = timers->uptime();
    const double base =
        now - session->lastInputForBulkPacing < kRecentInputSeconds ? kInteractivePaceSeconds : 0.0;
    // For example, input 0.1 s ago with a bulk delay of 0.01 gives a 0.030 s pause, while input 1
    // s ago with a bulk delay of 0 gives no pause.
    delay = std::max(base, session->bulkTransferDelaySeconds);
  }
  // A session that is gone, or a delay of zero, returns at once without sleeping.
  if (timers == nullptr || delay <= 0) co_return;
  UptimeSleep pause(*timers, delay);
  co_await pause;
}

}  // namespace varnex::runtime
