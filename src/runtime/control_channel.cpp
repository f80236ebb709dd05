/*
 * Turns the viewer's control messages into input. Each message is gated on the session state, a
 * fixed-window rate limit and the input authority's lease. It is then routed to the input sink,
 * the performance channel's scroll playback or the session's callbacks. A rejection either gets a
 * control reply, is ignored as stale, or closes the session. Heartbeat texts also open the display
 * channel, send the capability reply and switch text focus updates on or off, with every reply
 * going through `sendControl`'s buffer and size limits.
 */
#include "runtime/control_channel.h"
#include "platform/linux/main_thread.h"

#include "session/json.h"

#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnex::runtime {
namespace {

using session::InputAction;

template <class T>
bool is(const InputAction& action) {
  return std::holds_alternative<T>(action);
}

// Actions that press, type or launch something: a trackpad gesture still running in the desktop must end
// before them, or the gesture's momentum would act on what they open or focus.
bool endsTrackpadGesture(const InputAction& action) {
  // Defined by exclusion: pointer moves, heartbeats, scrolls and release-all let a gesture run on,
  // and every other InputAction alternative ends it.
  return !is<session::PointerAction>(action) && !is<session::HeartbeatAction>(action) &&
         !is<session::ScrollAction>(action) && !is<session::ReleaseAllAction>(action);
}

bool isHeartbeatOrRelease(const InputAction& action) {
  return is<session::HeartbeatAction>(action) || is<session::ReleaseAllAction>(action);
}

}  // namespace

ControlChannel::ControlChannel(ChannelSession session, std::shared_ptr<TextChannel> channel,
                               PerformanceChannel& performance)
    : session_(std::move(session)),
      channel_(std::move(channel)),
      performance_(performance),
      rateStart_(session_.timers.uptime()) {}

ControlChannel::~ControlChannel() = default;

void ControlChannel::close(std::string_view reason) {
  if (closeSession) closeSession(reason);
}

void ControlChannel::handleMessage(std::string_view payload) {
  VARNEX_ASSERT_MAIN_THREAD();
  const auto state = session_.state();
  // Messages dropped here are not counted toward the rate limit.
  if (state.closed || !state.approved || !session_.authority) return;

  // Every message that gets this far counts, whatever becomes of it. The window is fixed: it restarts
  // one second after its start, so a steady flood cannot slide past the limit.
  const double now = session_.timers.uptime();
  // Example with a one-second window starting at 0: messages at 0.2 and 0.9 share it. A message at
  // 1.3 starts a new window at 1.3 with the count reset.
  if (now - rateStart_ >= kRateWindowSeconds) {
    rateStart_ = now;
    rateCount_ = 0;
  }
  ++rateCount_;

  std::optional<session::InputMessage> message;
  // An oversized message, or one over the limit, is never decoded, so it closes the session just
  // like malformed JSON.
  if (payload.size() <= kMaxMessageBytes && rateCount_ <= kMaxMessagesPerWindow)
    message = session::InputMessage::decode(payload);
  if (!message) {
    close(control_status::kInvalidControlMessage);
    return;
  }
  // While the shared display changes, input addressed to either display would land in the wrong place;
  // only the lease is kept alive.
  if (state.displaySwitching && message->kind != "heartbeat" && message->kind != "releaseAll") return;

  // The lease is judged on a copy and stored only on acceptance, so a rejected message leaves it
  // as it was.
  auto authority = *session_.authority;
  auto action = authority.accept(*message, now);
  if (!action) {
    fail(*message, action.error());
    return;
  }
  session_.authority = std::move(authority);
  // During a switch, an accepted heartbeat or release-all only renews the lease; neither is acted
  // on.
  if (state.displaySwitching) return;
  handle(*message, *action, state, now);
}

void ControlChannel::handle(const session::InputMessage& message, const InputAction& action,
                            const InputConditions& state, double now) {
  InputSink& sink = session_.sink;
  if (state.transportInterrupted || state.choosingLocalFile) {
    // Keys typed now could reach the desktop's file dialog or land long after the viewer let go.
    performance_.stopScrollPlayback();
    sink.releaseAll();
    // Only heartbeats and release-all go further, and input has already been released by this
    // point.
    if (!isHeartbeatOrRelease(action)) return;
  }
  const bool allowsControl = session_.authority->allowsControl();

  // The running-applications heartbeat is answered only through the callback, with no receipt and
  // no interactive-input note.
  if (is<session::HeartbeatAction>(action) && message.text == kWorkspaceAppsRequest) {
    if (requestRunningApplications) requestRunningApplications(now);
    return;
  }

  if (is<session::ActivateApplicationAction>(action) || is<session::ShowDockAction>(action)) {
    // Without a checker, the action fails as dock display unavailable or application unavailable.
    std::expected<WorkspaceDecision, session::MacControlIssue> decision = std::unexpected(
        is<session::ShowDockAction>(action) ? session::MacControlIssue::dockDisplayUnavailable
                                            : session::MacControlIssue::applicationUnavailable);
    if (checkWorkspaceAction) decision = checkWorkspaceAction(action, message.sequence, now);
    if (!decision) {
      fail(message, decision.error());
      return;
    }
    switch (*decision) {
      case WorkspaceDecision::proceed:
        break;
      case WorkspaceDecision::handled:
        return;
    }
  }

  // Trackpad scrolls are queued for paced playback instead of going to the sink, and only the
  // began phase gets a receipt.
  if (const auto* trackpad = std::get_if<session::TrackpadScrollAction>(&action)) {
    if (auto scheduled = performance_.scheduleScroll(*trackpad, message.scrollIntervalMilliseconds,
                                                     session_.authority->geometryRevision(), now);
        !scheduled) {
      fail(message, scheduled.error());
      return;
    }
    if (trackpad->phase == session::TrackpadScrollPhase::began) performance_.sendInputReceipt(message, now);
    if (noteInput) noteInput(now, true);
    if (onInput) onInput(action);
    return;
  }

  if (is<session::ScrollAction>(action) || is<session::ReleaseAllAction>(action)) {
    performance_.stopScrollPlayback();
  } else if (endsTrackpadGesture(action)) {
    // Other acting actions first send the sink a cancelled trackpad phase, so the desktop's
    // gesture ends before they land.
    performance_.stopScrollPlayback();
    if (auto ended =
            sink.handle(session::TrackpadScrollAction{session::TrackpadScrollPhase::cancelled, 0, 0});
        !ended) {
      fail(message, ended.error());
      return;
    }
  }

  // `lateIssue` lets the sink report an issue after `handle` has returned.
  if (auto handled = sink.handle(action, lateIssue(message.sequence)); !handled) {
    fail(message, handled.error());
    return;
  }

  const auto* button = std::get_if<session::ButtonAction>(&action);
  // Pointer moves and button presses, but not releases, mark the viewer as holding the pointer.
  if (is<session::PointerAction>(action) || (button != nullptr && button->down)) {
    if (noteViewerPointer) noteViewerPointer(now);
  }
  performance_.sendInputReceipt(message, now);

  // Heartbeats and release-all keep the lease alive but do not count as interactive input.
  if (!isHeartbeatOrRelease(action) && noteInput) noteInput(now, true);

  if (const auto* activation = std::get_if<session::ActivateApplicationAction>(&action)) {
    if (applicationActivated) applicationActivated(activation->bundleIdentifier, message.sequence, now);
  }

  if (is<session::HeartbeatAction>(action) && message.text) heartbeatRequests(*message.text, allowsControl);

  if (onInput) onInput(action);
}

void ControlChannel::heartbeatRequests(const std::string& text, bool allowsControl) {
  InputSink& sink = session_.sink;
  if (text == kMacControlsRequest) {
    // A view-only viewer still gets the display list; only the controls are withheld.
    if (openDisplayChannel) openDisplayChannel();
    // Capabilities go out once per channel. On success, frontmost tracking restarts from the
    // reply's application, or from none.
    if (allowsControl && !sentControlCapabilities_) {
      const auto reply = sink.capabilities(session_.id);
      // Until a reply gets through, every such heartbeat tries again.
      sentControlCapabilities_ = sendControl(reply);
      if (sentControlCapabilities_) {
        frontmost.observed = true;
        frontmost.lastApplicationID.reset();
        if (reply.frontmostApplication) frontmost.lastApplicationID = reply.frontmostApplication->id;
      }
    }
    return;
  }
  if (!allowsControl) return;
  if (text == kTextFocusRequest) {
    // A repeated request is ignored until focus is turned off. The callback's liveness watch keeps
    // it from reaching a destroyed channel.
    if (textFocusRequested_) return;
    textFocusRequested_ = true;
    sink.startTextFocus([this, alive = liveness_.watch()](const session::TextFocusSnapshot& focus) {
      if (alive) sendTextFocus(focus);
    });
  } else if (text == kTextFocusOffRequest) {
    textFocusRequested_ = false;
    sink.stopTextFocus();
  }
}

void ControlChannel::fail(const session::InputMessage& message, const InputFailure& failure) {
  if (const auto* issue = std::get_if<session::MacControlIssue>(&failure)) {
    // An activeAppChanged issue is answered with the current frontmost application instead of the
    // issue itself.
    if (*issue == session::MacControlIssue::activeAppChanged) {
      (void)sendControl(session::MacControlReply::makeFrontmostApplication(
          session_.id, session_.sink.frontmostApplication()));
    } else {
      (void)sendControl(session::MacControlReply::makeIssue(session_.id, message.sequence, *issue));
    }
    return;
  }
  // Another session's or another display's input is stale, not hostile: the viewer catches up by itself.
  // Everything else means the viewer and the host no longer agree on the lease.
  if (std::get<session::ProtocolFailure>(failure) == session::ProtocolFailure::wrongSession) return;
  close(control_status::kAuthorityChanged);
}

InputSink::Completion ControlChannel::lateIssue(std::uint64_t sequence) {
  return [this, alive = liveness_.watch(), sequence](session::MacControlIssue issue) {
    if (!alive) return;
    if (session_.state().closed) return;
    const auto& authority = session_.authority;
    // A late issue is dropped once the channel is gone, the session is closed, or the lease is
    // revoked or past its deadline. The negated comparison also treats a NaN deadline as passed.
    if (!authority || authority->revoked() || !(authority->deadline() > session_.timers.uptime())) return;
    (void)sendControl(session::MacControlReply::makeIssue(session_.id, sequence, issue));
  };
}

bool ControlChannel::sendControl(const session::MacControlReply& reply) {
  // False means nothing was sent, and heartbeatRequests relies on that to retry the capability
  // reply.
  if (session_.state().closed || !channel_ || !channel_->isOpen()) return false;
  if (channel_->bufferedAmount() > kMaxBufferedBytes) return false;
  const auto text = session::encodeJson(reply.toJson());
  if (!text || text->size() > session::MacControlReply::kMaxBytes) return false;
  return channel_->sendText(*text);
}

void ControlChannel::sendTextFocus(const session::TextFocusSnapshot& focus) {
  const auto state = session_.state();
  if (state.closed || !state.approved || !textFocusRequested_ || !state.displayRevision) return;
  const auto& authority = session_.authority;
  const double now = session_.timers.uptime();
  if (!authority || !authority->allowsControl() || authority->revoked() || !std::isfinite(now) ||
      !(now < authority->deadline()))
    return;
  // The sequence advances for each snapshot that passes the checks, even if the send then fails.
  ++textFocusSequence_;
  (void)sendControl(session::MacControlReply::makeTextFocus(session_.id, textFocusSequence_,
                                                            *state.displayRevision, focus));
}

}  // namespace varnex::runtime
