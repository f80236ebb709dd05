// The offer, the answer and the viewer's candidates.
#include "rtc/offline_usb_webrtc.h"
#include "runtime/peer_session.h"
#include "runtime/peer_session_internal.h"
#include "runtime/session_awaitables.h"
#include "runtime/workspace/host_attachment_bridge.h"
#include "session/desktop_audio_sdp.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnex::runtime {
namespace {

using session::ProtocolFailure;

// The wait for gathering, used only when candidates travel inside the offer: 100 steps of 0.1 s
// bound the sleeps to about ten seconds, plus the time each check takes.
constexpr double kCandidateWaitSeconds = 0.1;
constexpr int kCandidateWaitSteps = 100;
// Candidates that arrive before the answer is applied wait in a queue of at most this many; the
// next one after that fails with invalidInvitation instead of growing the queue.
constexpr std::size_t kMaxQueuedRemoteCandidates = 128;

// Puts a failure into the unexpected branch, so each step can co_return it directly as its result
// type.
std::unexpected<PeerSessionFailure> failure(PeerSessionFailure value) {
  return std::unexpected(std::move(value));
}

// Why a step failed, for the log: the protocol failure's name or the media layer's message, never a
// description's text.
std::string describeFailure(const PeerSessionFailure& value) {
  // Any alternative without its own branch here is logged as "cancelled", so a new failure type
  // added to the variant needs a branch to be named correctly.
  return std::visit(
      [](const auto& f) -> std::string {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, ProtocolFailure>)
          return std::string(session::caseName(f));
        else if constexpr (std::is_same_v<F, rtc::RtcError>)
          return f.message;
        else if constexpr (std::is_same_v<F, session::JsonEncodingFailure>)
          return "the record could not be encoded";
        else
          return "cancelled";
      },
      value);
}

}  // namespace

// Turns the peer's callback API into an awaitable. An RtcError becomes the step's failure, and
// success is an empty StepResult.
QCoro::Task<PeerSession::StepResult> PeerSession::setLocal(rtc::SessionDescription description) {
  // Awaited as named values: g++ 12 destroys temporaries of a co_await expression twice.
  CompletionAwaiter<std::expected<void, rtc::RtcError>> applying(
      [this, description = std::move(description)](auto callback) mutable {
        peer_->setLocalDescription(std::move(description), std::move(callback));
      });
  auto done = co_await applying;
  if (!done) co_return failure(done.error());
  co_return StepResult{};
}

// Prepares the media options, opens the attachment channel when needed, and creates and applies
// the offer. Unless trickling, it then waits for inline candidates, and finally encodes a
// PairingDescription. Every failure is logged through notStarted and returned. The description is
// kept in offer_, which approve later checks the answer against.
QCoro::Task<PeerSession::OfferResult> PeerSession::makeOffer(std::string hostID, std::string name,
                                                             session::DisplayGeometry geometry, bool control,
                                                             bool trickle, std::stop_token stop) {
  // Each resume after a co_await uses this, so the strong reference keeps the members alive even
  // if the owner released the session while a wait was suspended.
  const auto self = shared_from_this();  // the waits below must not outlive the session
  const auto notStarted = [this](PeerSessionFailure why) {
    qCInfo(connectionRouteLog, "Session %s: no offer made (%s)", logTag().c_str(),
           describeFailure(why).c_str());
    return failure(std::move(why));
  };
  // A closed session, or one without a peer connection, makes no offer. The geometry is recorded
  // only after this check.
  if (closed_ || !peer_) co_return notStarted(ProtocolFailure::unavailable);
  activeGeometry_ = geometry;

  // A failure of the playout-delay switch leaves the extension as it was.
  if (videoTransceiver_) {
    // The extension is negotiated when the cable hint allows it, or when control is offered with
    // trickling. The same condition, negated, later decides whether removePlayoutDelay strips it
    // from the SDP.
    const auto switched = rtc::OfflineUSBWebRTC::setPlayoutNegotiation(
        allowsCablePlayoutHint() || (control && trickle), *videoTransceiver_);
    if (!switched)
      qCWarning(connectionRouteLog, "Playout-delay switch refused: %s", switched.error().message.c_str());
  }
  // With control, desktop audio is not synchronised with the video.
  if (control && desktopAudioTransceiver_) {
    // Giving desktop audio a stream id of its own (the session id followed by "-audio") takes it
    // out of the video's stream. A refusal only logs, and the offer goes on.
    const auto separated = desktopAudioTransceiver_->setStreamIds({id_ + "-audio"});
    if (!separated)
      qCWarning(connectionRouteLog, "Desktop audio's own stream refused: %s",
                separated.error().message.c_str());
  }

  // Made only for sessions without an extended display size, and only when no attachment channel
  // exists yet. If createDataChannel fails, the offer continues without one.
  if (!parameters_.extendedDisplaySize && !attachmentChannel_) {
    if (auto made = peer_->createDataChannel(std::string(kAttachmentChannelLabel), rtc::DataChannelInit{})) {
      attachmentChannel_ = std::move(*made);
      // The bridge serves the channel through the registry: the session screens its traffic with the
      // channel's own limits (folder pages and read replies are far larger than control messages).
      attachmentBridge_ =
          HostAttachmentBridge::create(attachmentChannel_, hostID, id_, timers_, environment_.wallClock);
      // The hooks capture a weak reference, so they never keep the session alive. Once it is gone,
      // workspace reports and refusals are dropped.
      attachmentBridge_->setWorkspaceHook([weak = weak_from_this()](const auto& url, const auto& folder) {
        if (auto session = weak.lock()) session->report([&](auto& o) { o.onWorkspace(url, folder); });
      });
      attachmentBridge_->setRefusalHook([weak = weak_from_this()] {
        if (auto session = weak.lock()) session->report([](auto& o) { o.onWorkspaceRefused(); });
      });
      // Registration comes before attach, so the handler and its limits are in place when the
      // channel is attached.
      registerChannelHandler(std::string(kAttachmentChannelLabel), attachmentBridge_,
                             HostAttachmentBridge::kMaxInboundBytes, HostAttachmentBridge::kMaxUnhandled);
      attach(attachmentChannel_);
    }
  }

  CompletionAwaiter<std::expected<rtc::SessionDescription, rtc::RtcError>> offering(
      [this](auto callback) { peer_->createOffer(std::move(callback)); });
  auto offered = co_await offering;
  if (!offered) co_return notStarted(offered.error());
  // The SDP is edited in order: first the playout delay is stripped when it is not negotiated,
  // then stereo Opus is enabled on the sending side when desktop audio is shared. The result keeps
  // the offer's type.
  std::string sdp = std::move(offered->sdp);
  if (!allowsCablePlayoutHint() && !(trickle && control))
    sdp = rtc::OfflineUSBWebRTC::removePlayoutDelay(sdp);
  if (parameters_.sharesDesktopAudio)
    sdp = session::DesktopAudioSDP::enableStereoOpus(sdp, /*receiving=*/false);
  rtc::SessionDescription local{offered->type, std::move(sdp)};
  auto settingLocal = setLocal(std::move(local));
  // The edited SDP, not the created one, becomes the local description, so the description read
  // back below carries the same edits.
  if (auto set = co_await settingLocal; !set) co_return notStarted(set.error());

  // Each step checks closure, then the gathering state, then sleeps 0.1 s and honours stop. A
  // gathering that never completes falls through after 100 steps and is caught by the candidate
  // check below.
  if (!trickle) {
    // Candidates travel inside the description: give gathering up to about ten seconds.
    for (int sleeps = 0; sleeps < kCandidateWaitSteps; ++sleeps) {
      if (closed_) co_return notStarted(ProtocolFailure::unavailable);
      if (peer_->iceGatheringState() == rtc::IceGatheringState::complete) break;
      UptimeSleep pause(timers_, kCandidateWaitSeconds);
      co_await pause;
      if (stop.stop_requested()) co_return notStarted(OperationCancelled{});
    }
  }

  // A session closed during the last sleep, a missing local description, or an inline offer with
  // no "a=candidate:" line are all reported as networkSetupTimedOut.
  if (closed_) co_return notStarted(ProtocolFailure::networkSetupTimedOut);
  const auto gathered = peer_->localDescription();
  if (!gathered) co_return notStarted(ProtocolFailure::networkSetupTimedOut);
  if (!trickle && !gathered->sdp.contains("a=candidate:"))
    co_return notStarted(ProtocolFailure::networkSetupTimedOut);
  // An extended-display session may offer video only: control, file receiving, clipboard or
  // microphone each make it unavailable.
  if (parameters_.extendedDisplaySize && (control || fileReceiver_ || clipboard_ || parameters_.microphone)) {
    co_return notStarted(ProtocolFailure::unavailable);
  }

  // Direct-only sessions drop relay candidates first; then the description passes through
  // relayCandidates_'s filter before it goes into the offer.
  std::string described = gathered->sdp;
  if (parameters_.directOnly) described = session::SignalCandidate::strippingRelayCandidates(described);
  described = relayCandidates_->filterDescription(described);

  // The offer expires kOfferLifetime after the current wall-clock time. Capability flags reflect
  // the members present now; for example, fileTransfer is true exactly when fileReceiver_ is set.
  offer_.emplace(session::PairingDescription::Fields{
      .kind = std::string(session::PairingDescription::kOffer),
      .hostID = std::move(hostID),
      .hostName = std::move(name),
      .sessionID = id_,
      .expiresAt = environment_.wallClock() + session::PairingDescription::kOfferLifetime,
      .geometry = geometry,
      .control = control,
      .fileTransfer = fileReceiver_ != nullptr,
      .audio = parameters_.sharesDesktopAudio,
      .microphone = parameters_.microphone,
      .clipboard = clipboard_ != nullptr,
      .trickle = trickle,
      .hideCapturedCursor = std::nullopt,
      .sdp = std::move(described)});
  reportStatus(session_status::kInvitationReady);
  qCInfo(connectionRouteLog, "Session %s started: offer made (%s, %s)", logTag().c_str(),
         control ? "control offered" : "view only", trickle ? "candidates follow" : "candidates inline");
  // The encoded text is what the caller hands to the viewer; an encoding failure is returned like
  // the other failures.
  auto encoded = offer_->encoded();
  if (!encoded) co_return notStarted(encoded.error());
  co_return std::move(*encoded);
}

// Accepts one answer per offer: it decodes the answer, validates it against offer_, and marks
// approval. It then applies the remote SDP, decides microphone reception, replays queued
// candidates and starts the relay fallback. Decode and validation failures leave the session open;
// failures from the loopback rewrite onward close it with kAnswerRejected.
QCoro::Task<PeerSession::StepResult> PeerSession::approve(std::string answerText) {
  const auto self = shared_from_this();
  const auto refused = [this](PeerSessionFailure why) {
    qCInfo(connectionRouteLog, "Session %s: the viewer's answer was refused (%s)", logTag().c_str(),
           describeFailure(why).c_str());
    return failure(std::move(why));
  };
  // Refuses a second answer, an answer with no offer to match, and any closed session.
  if (closed_ || approved_ || !offer_ || !peer_) co_return refused(ProtocolFailure::unavailable);
  auto answer = session::PairingDescription::decode(answerText, session::PairingDescription::kAnswer,
                                                    environment_.wallClock());
  if (!answer) co_return refused(answer.error());
  if (auto valid = answer->validateAnswer(*offer_, environment_.wallClock()); !valid) {
    co_return refused(valid.error());
  }

  initialCursorPreference_ = answer->hideCapturedCursor;
  // Set before the awaits below, so another approve is refused even while this one is suspended.
  approved_ = true;
  if (environment_.activities) {
    performanceTask_.emplace();
    environment_.activities->startPerformanceTask(*this, performanceTask_->get_token());
  }

  std::string remote;
  // With an offline USB port, loopbackDescription rewrites the answer's SDP for that port and no
  // relay stripping is done. Otherwise direct-only sessions strip relay candidates from the
  // answer, as they did from the offer.
  if (parameters_.offlineUSBPort) {
    auto bridged = session::loopbackDescription(answer->sdp, *parameters_.offlineUSBPort);
    if (!bridged) {
      close(std::string(session_status::kAnswerRejected));
      co_return refused(bridged.error());
    }
    remote = std::move(*bridged);
  } else {
    remote = parameters_.directOnly ? session::SignalCandidate::strippingRelayCandidates(answer->sdp)
                                    : answer->sdp;
  }

  CompletionAwaiter<std::expected<void, rtc::RtcError>> applying(
      [this, remote = std::move(remote)](auto callback) mutable {
        peer_->setRemoteDescription({rtc::SdpType::answer, std::move(remote)}, std::move(callback));
      });
  auto applied = co_await applying;
  if (!applied) {
    close(std::string(session_status::kAnswerRejected));
    co_return refused(applied.error());
  }

  // Checked only when the session offers the microphone and the answer's flag matches. The break
  // means only the first audio transceiver counts. Its negotiated direction must be sendRecv or
  // recvOnly; a missing direction leaves reception false.
  if (parameters_.microphone && answer->microphone == parameters_.microphone) {
    for (const auto& transceiver : peer_->transceivers()) {
      if (transceiver->kind() != rtc::MediaKind::audio) continue;
      const auto current = transceiver->currentDirection();
      canReceiveMicrophone_ = current && (*current == rtc::TransceiverDirection::sendRecv ||
                                          *current == rtc::TransceiverDirection::recvOnly);
      break;
    }
  }

  // The exchange empties remoteCandidates_ before the replay, and the candidates are then applied
  // in arrival order. The first failure closes the session and abandons the rest.
  auto queued = std::exchange(remoteCandidates_, {});
  for (auto& candidate : queued) {
    auto adding = applyRemoteCandidate(std::move(candidate));
    if (auto added = co_await adding; !added) {
      close(std::string(session_status::kAnswerRejected));
      co_return refused(added.error());
    }
  }

  std::weak_ptr<PeerSession> weak = weak_from_this();
  // Both callbacks hold weak references. Readiness reads false once the session is gone, and
  // released candidates then go nowhere.
  relayCandidates_->startFallback(
      [weak] {
        auto session = weak.lock();
        return session && session->controlChannelReady();
      },
      [weak](const session::SignalCandidate& candidate) {
        if (auto session = weak.lock()) session->emitCandidate(candidate);
      });
  qCInfo(connectionRouteLog, "Session %s: the viewer's answer was approved (%s)", logTag().c_str(),
         answer->control ? "with control" : "view only");
  co_return StepResult{};
}

// The strong reference keeps the session alive through the awaited apply.
QCoro::Task<PeerSession::StepResult> PeerSession::addRemoteCandidate(session::SignalCandidate candidate) {
  const auto self = shared_from_this();
  auto adding = applyRemoteCandidate(std::move(candidate));
  co_return co_await adding;
}

// An invalid candidate, or a closed session or one without a peer, fails with invalidInvitation. A
// relay candidate in a direct-only session is dropped as success. Before any remote description
// exists, candidates wait in remoteCandidates_ for approve to replay them.
QCoro::Task<PeerSession::StepResult> PeerSession::applyRemoteCandidate(session::SignalCandidate candidate) {
  if (closed_ || !peer_ || !candidate.isValid()) co_return failure(ProtocolFailure::invalidInvitation);
  if (parameters_.directOnly && candidate.isRelay()) co_return StepResult{};
  if (!peer_->remoteDescription()) {
    if (remoteCandidates_.size() >= kMaxQueuedRemoteCandidates)
      co_return failure(ProtocolFailure::invalidInvitation);
    remoteCandidates_.push_back(std::move(candidate));
    co_return StepResult{};
  }
  // The lambda borrows candidate by reference; it stays valid because the coroutine frame holds it
  // until the await completes.
  CompletionAwaiter<std::expected<void, rtc::RtcError>> adding([this, &candidate](auto callback) {
    peer_->addIceCandidate({candidate.sdp, candidate.mid, candidate.line}, std::move(callback));
  });
  auto added = co_await adding;
  if (!added) co_return failure(added.error());
  // Only after the peer accepted the candidate is it also passed to the USB route, and only while
  // a USB display exists.
  if (usbDisplay_) usbRoute_.addRemoteCandidate(candidate);
  co_return StepResult{};
}

}  // namespace varnex::runtime
