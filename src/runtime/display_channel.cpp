/*
 * Serves one session's display-control channel. The controller hands it the shareable displays and
 * the outcome of each switch. It stamps every outgoing message with the session ID and a state
 * sequence and sends it as JSON text. It screens the viewer's "request", "adaptive" and "refresh"
 * messages before passing them on. A switch runs from beginDisplaySwitch or an accepted "adaptive"
 * message until displayChanged, displaySwitchFailed or rejectDisplayRequest clears
 * displaySwitching_; while it runs, new display requests are ignored but "refresh" is still
 * served. Active display IDs are stored lowercased, so each incoming ID is lowercased before it is
 * compared.
 */
#include "runtime/display_channel.h"

#include "session/json.h"
#include "session/text.h"

#include <algorithm>
#include <cmath>

namespace varnex::runtime {

std::string cutNote(std::string_view note, std::size_t maxBytes) {
  // A note within the limit is returned whole, so note[end] below is only read with end smaller
  // than note.size().
  if (note.size() <= maxBytes) return std::string(note);
  // Example: for "aéb" (bytes 61 C3 A9 62) and maxBytes 3, note[3] is 0x62, a lead byte, so end
  // stays 3 and "aé" is kept; with maxBytes 2, note[2] is 0xA9, a continuation byte, so end backs
  // up to 1 and only "a" is kept.
  std::size_t end = maxBytes;
  // Back over continuation bytes (10xxxxxx) to the first byte of the character the limit falls in.
  while (end > 0 && (static_cast<unsigned char>(note[end]) & 0xC0) == 0x80) --end;
  return std::string(note.substr(0, end));
}

DisplayChannel::DisplayChannel(ChannelSession session, std::shared_ptr<TextChannel> channel)
    : session_(std::move(session)), channel_(std::move(channel)) {}

bool DisplayChannel::isShareable(const std::string& id) const {
  return std::ranges::any_of(displays_, [&](const session::ShareableDisplay& d) { return d.id == id; });
}

bool DisplayChannel::fittedDisplayActive() const {
  // fittedDisplayID is set by the controller and may be in any case, so it is lowercased to match
  // activeDisplayID_, which setShareableDisplays stored lowercased; false when either is unset.
  return fittedDisplayID && activeDisplayID_ && session::lowercased(*fittedDisplayID) == *activeDisplayID_;
}

void DisplayChannel::storeGeometry(const session::DisplayGeometry& geometry) {
  // The geometry is stored before the callback runs, so an onActiveGeometry handler that reads
  // activeGeometry() already sees the new value.
  activeGeometry_ = geometry;
  if (onActiveGeometry) onActiveGeometry(geometry);
}

void DisplayChannel::send(session::DisplayControlMessage message) {
  // Messages are dropped, not queued, when the session is closed, the channel is missing or
  // closed, or more than kMaxBuffered (16 384) bytes already wait in it.
  if (session_.state().closed || !channel_ || !channel_->isOpen() ||
      channel_->bufferedAmount() > kMaxBuffered)
    return;
  message.sessionID = session_.id;
  // Each message carries the state sequence as it stands now, which is why callers bump
  // stateSequence_ before they build the message they send.
  message.sequence = stateSequence_;
  const auto text = session::encodeJson(session::DisplayControlMessage::make(std::move(message)).toJson());
  // A failed encoding or a text over the protocol's size limit is dropped silently as well.
  if (!text || text->size() > session::DisplayControlMessage::kMaxBytes) return;
  if (!channel_->sendText(*text)) {
    // A channel that closed in between: the viewer asks again with "refresh" once it is back.
  }
}

void DisplayChannel::sendDisplayList() {
  // Without an active display and geometry there is nothing to announce, so onOpen and "refresh"
  // send nothing before the first accepted setShareableDisplays.
  if (!session_.state().approved || !activeDisplayID_ || !activeGeometry_) return;
  ++stateSequence_;
  session::DisplayControlMessage m;
  m.kind = "list";
  m.displayID = *activeDisplayID_;
  m.displays = displays_;
  m.geometry = *activeGeometry_;
  // adaptiveAvailable is always present. It is true only when onAdaptiveDisplayRequest is
  // installed and takesAdaptiveDisplayRequests, if installed, agrees.
  m.adaptiveAvailable = adaptiveRequestsTaken();
  // The viewer refuses a list naming a fitted display while fitted displays are unavailable.
  if (*m.adaptiveAvailable && fittedDisplayID && isShareable(*fittedDisplayID))
    m.adaptiveDisplayID = fittedDisplayID;
  if (extendedDisplayAvailable) m.extendedDisplayAvailable = extendedDisplayAvailable();  // none: absent
  if (onCursorPreference) m.supportsCapturedCursorPreference = true;
  // macPointerActive is sent only while the automatic handoff is on, and as false when its
  // callback is not installed.
  if (automaticPointerHandoff && automaticPointerHandoff())
    m.macPointerActive = macPointerActive ? macPointerActive() : false;
  send(std::move(m));
}

bool DisplayChannel::setShareableDisplays(std::vector<session::ShareableDisplay> displays,
                                          std::string activeID, session::DisplayGeometry geometry) {
  // All checks run before anything is stored, so a refused list leaves the former list, active
  // display and geometry as they were.
  if (session_.state().closed || displays.empty() ||
      displays.size() > session::DisplayControlMessage::kMaxDisplays)
    return false;
  if (!std::ranges::all_of(displays, &session::ShareableDisplay::isValid)) return false;
  // The ID is lowercased before the membership check, so it matches only an entry whose id is that
  // lowercase text.
  activeID = session::lowercased(activeID);
  if (std::ranges::none_of(displays, [&](const auto& d) { return d.id == activeID; })) return false;
  displays_ = std::move(displays);
  activeDisplayID_ = std::move(activeID);
  storeGeometry(geometry);
  // sendDisplayList bumps stateSequence_ and sends only when the session is approved.
  sendDisplayList();
  return true;
}

void DisplayChannel::beginDisplaySwitch(const std::string& displayID) {
  // The switching flag is set and input frozen before the sink lets go of held input and stops
  // text focus. The "switching" message goes out before the controller is asked, so the viewer
  // hears of the switch before any answer.
  displaySwitching_ = true;
  if (freezeInput) freezeInput();
  session_.sink.releaseAll();
  session_.sink.stopTextFocus();
  ++stateSequence_;
  session::DisplayControlMessage m;
  m.kind = "switching";
  m.displayID = displayID;
  send(std::move(m));
  if (onDisplayRequest) onDisplayRequest(displayID);
}

void DisplayChannel::rejectDisplayRequest(std::string_view note) {
  if (session_.state().closed) return;
  // Clears both the waiting Dock request and the switching flag, so this call can end a running
  // switch. It also serves for refusals when no switch runs.
  pendingDock_.reset();
  displaySwitching_ = false;
  ++stateSequence_;
  session::DisplayControlMessage m;
  m.kind = "rejected";
  m.note = cutNote(note);
  send(std::move(m));
}

void DisplayChannel::setPendingDock(std::string displayID, std::uint64_t sequence) {
  pendingDock_ = PendingDock{std::move(displayID), sequence};
}

bool DisplayChannel::displayChanged(const std::string& rawID, std::uint32_t displayNumber,
                                    const session::DisplayGeometry& geometry,
                                    std::vector<session::ShareableDisplay> displays) {
  const std::string displayID = session::lowercased(rawID);
  // Only a running switch can complete; a stray or repeated call returns false without touching
  // state.
  if (!displaySwitching_ || session_.state().closed) return false;
  if (std::ranges::none_of(displays, [&](const auto& d) { return d.id == displayID; })) return false;
  // Input cannot follow to that display. The controller answers the viewer (it restores the former
  // display, which rejects the request once); a rejection here as well would tell the viewer twice.
  if (controlOffered() && !session_.sink.moveToDisplay(displayNumber)) return false;
  // now is read once and used both for the new authority and for the Dock deadline check below.
  const double now = session_.timers.uptime();
  storeGeometry(geometry);
  // A new control authority for the new geometry's revision replaces the former one, so the Dock
  // check below reads this one.
  session_.authority.emplace(session_.id, geometry.revision, controlOffered(), now);
  displaySwitching_ = false;
  if (freezeInput) freezeInput();
  // This also re-sends the list, one more stateSequence_ step, before the "changed" message below,
  // so the viewer gets the new list first.
  if (!setShareableDisplays(std::move(displays), displayID, geometry)) {
    // An invalid list is neither stored nor announced, and the active display stays the one it names.
  }
  ++stateSequence_;
  session::DisplayControlMessage m;
  m.kind = "changed";
  m.displayID = displayID;
  m.geometry = geometry;
  send(std::move(m));
  if (pendingDock_) {
    // The pending Dock is copied and cleared before the checks, so it runs at most once. It is
    // dropped when the switch landed on another display or control is not allowed now.
    const PendingDock dock = *pendingDock_;
    pendingDock_.reset();
    const auto state = session_.state();
    const auto& authority = *session_.authority;
    if (dock.displayID == displayID && !state.transportInterrupted && !state.choosingLocalFile &&
        authority.allowsControl() && !authority.revoked() && authority.deadline() > now &&
        revealPendingDock) {
      revealPendingDock(dock.sequence);
    }
  }
  return true;
}

bool DisplayChannel::displaySwitchFailed(const std::string& rawID, std::uint32_t displayNumber,
                                         const session::DisplayGeometry& geometry,
                                         std::vector<session::ShareableDisplay> displays) {
  const std::string displayID = session::lowercased(rawID);
  // A failure is reported only while the former display is still the active one: its ID and its
  // geometry's revision, width and height must all match what is stored.
  if (session_.state().closed || activeDisplayID_ != displayID) return false;
  if (!activeGeometry_ || activeGeometry_->revision != geometry.revision ||
      activeGeometry_->width != geometry.width || activeGeometry_->height != geometry.height)
    return false;
  if (std::ranges::none_of(displays, [&](const auto& d) { return d.id == displayID; })) return false;
  if (controlOffered() && !session_.sink.moveToDisplay(displayNumber)) return false;
  if (!setShareableDisplays(std::move(displays), displayID, geometry)) {
    // The former display stays active; only the list is not refreshed.
  }
  // Ends the switch by clearing displaySwitching_ and the pending Dock, and sends "rejected" after
  // the refreshed list.
  rejectDisplayRequest(display_notes::kSwitchFailed);
  return true;
}

void DisplayChannel::handleMessage(std::string_view payload) {
  const auto state = session_.state();
  if (state.closed || !state.approved) return;
  const auto message = session::DisplayControlMessage::decode(payload, session_.id);
  if (!message) return;
  if (message->kind != "request" && message->kind != "adaptive" && message->kind != "refresh") return;
  // Sequences must rise strictly, so a replayed or older message is ignored. requestSequence_
  // advances only once the authority checks below pass, so a message dropped by them does not use
  // up its sequence.
  if (message->sequence <= requestSequence_) return;
  const double now = session_.timers.uptime();
  const auto& authority = session_.authority;
  if (!authority || authority->revoked() || !(authority->deadline() > now) || state.transportInterrupted)
    return;
  requestSequence_ = message->sequence;

  if (message->kind == "refresh") {
    // A change in the local pointer state caused by the preference is answered at once; otherwise
    // lists sent for "refresh" are spaced by kRefreshSpacing (0.25 s).
    const bool pointerWas = macPointerActive && macPointerActive();
    if (message->hideCapturedCursor && controlOffered() && onCursorPreference) {
      onCursorPreference(*message->hideCapturedCursor,
                         message->automaticPointerHandoff.value_or(false) && !extendedDisplaySession);
    }
    const bool pointerNow = macPointerActive && macPointerActive();
    if (pointerNow != pointerWas || now - lastRefresh_ >= kRefreshSpacing) {
      lastRefresh_ = now;
      sendDisplayList();
    }
    return;
  }
  if (displaySwitching_) return;  // one switch at a time; the viewer waits for its answer
  const double sinceLast = now - lastRequest_;
  // lastRequest_ moves on every request, accepted or refused, so a viewer that keeps retrying
  // keeps being refused. Requests at 0.0, 0.2 and 0.5 s give gaps of 0.2 and 0.3 s, both under
  // kRequestSpacing (0.35 s), so the last two are rejected.
  lastRequest_ = now;

  if (message->kind == "adaptive") {
    // An adaptive request needs a full kAdaptiveSpacing (1 s) since the previous request of either
    // kind. adaptiveRequestsTaken has already confirmed that onAdaptiveDisplayRequest is
    // installed. Unlike beginDisplaySwitch, no "switching" message is sent and stateSequence_ is
    // not bumped.
    if (sinceLast >= kAdaptiveSpacing && message->adaptiveSize && adaptiveRequestsTaken()) {
      displaySwitching_ = true;
      if (freezeInput) freezeInput();
      session_.sink.releaseAll();
      session_.sink.stopTextFocus();
      onAdaptiveDisplayRequest(*message->adaptiveSize);
    } else {
      rejectDisplayRequest(display_notes::kEnableDeviceSized);
    }
    return;
  }
  if (extendedDisplaySession || sinceLast < kRequestSpacing || !message->displayID) {
    rejectDisplayRequest(display_notes::kNotAvailable);
    return;
  }
  const std::string wanted = session::lowercased(*message->displayID);
  // A request for the display already shown is refused rather than started as a switch.
  if (activeDisplayID_ && wanted == *activeDisplayID_) {
    rejectDisplayRequest(display_notes::kAlreadySelected);
  } else if (isShareable(wanted)) {
    beginDisplaySwitch(wanted);
  } else {
    rejectDisplayRequest(display_notes::kNotAvailable);
  }
}

}  // namespace varnex::runtime
