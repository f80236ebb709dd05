/*
 * Validates, serialises and parses display-channel messages. decode is the receiving path: it
 * bounds the size, parses JSON, lets fromJson check only keys and types, then has isValid apply
 * the per-kind rules against the session id. make is the sending path's constructor. isValid first
 * rejects flags set on a kind they do not belong to, then checks which of displayID, displays,
 * geometry and note each kind requires or forbids. The longest of these checks, the list, is left
 * to isValidList.
 */
#include "session/display_control_message.h"

#include "session/identifier.h"
#include "session/protocol_rules.h"
#include "session/text.h"
#include "session/unsigned_json.h"

#include <set>

namespace varnex::session {
namespace {

// Exact text match of an id against the list; used for both the streamed display and the adaptive
// one.
bool listsID(const std::vector<ShareableDisplay>& displays, const std::string& id) {
  for (const auto& display : displays) {
    if (display.id == id) return true;
  }
  return false;
}

// A list needs both displays and geometry and no note, at most kMaxDisplays entries, each valid.
// The set refuses a second entry with an id already seen, even when the two entries are otherwise
// equal.
bool isValidList(const DisplayControlMessage& m) {
  if (!m.displays || !m.geometry || m.note) return false;
  const auto& displays = *m.displays;
  if (displays.size() > DisplayControlMessage::kMaxDisplays) return false;
  std::set<std::string_view> ids;
  for (const auto& display : displays) {
    if (!display.isValid() || !ids.insert(display.id).second) return false;
  }
  if (!m.geometry->isValid()) return false;
  // Listed ids are compared as exact text: a differently cased id names no listed display.
  if (m.displayID && !listsID(displays, *m.displayID)) return false;
  if (m.adaptiveDisplayID && !listsID(displays, *m.adaptiveDisplayID)) return false;
  return true;
}

}  // namespace

DisplayControlMessage DisplayControlMessage::make(DisplayControlMessage fields) {
  // Version is forced to 1 whatever the caller set, so a built message always passes isValid's
  // version check.
  fields.version = 1;
  if (fields.displayID) fields.displayID = lowercased(*fields.displayID);
  return fields;
}

bool DisplayControlMessage::isValid(std::string_view expectedSessionID) const {
  // Session identifiers are compared as exact text; the host's own are lowercase UUIDs.
  if (version != 1 || sessionID != expectedSessionID || !isIdentifierText(sessionID)) return false;
  // sequence is unsigned, so 0 is the only value below 1; the upper end is kept strictly below
  // kSequenceBound.
  if (sequence < 1 || sequence >= static_cast<std::uint64_t>(kSequenceBound)) return false;

  // Fields that belong to one kind.
  if (adaptiveSize && kind != "adaptive") return false;
  // Each of these flags belongs to "list" only: adaptiveAvailable on a "refresh" message rejects
  // the whole message, even when its value is false.
  if ((adaptiveAvailable || extendedDisplayAvailable || supportsCapturedCursorPreference ||
       macPointerActive) &&
      kind != "list")
    return false;
  if (hideCapturedCursor && kind != "refresh") return false;
  // hideCapturedCursor is tested for presence, not value: a refresh with hideCapturedCursor false
  // and automaticPointerHandoff true passes, but without hideCapturedCursor it fails.
  if (automaticPointerHandoff && (kind != "refresh" || !hideCapturedCursor)) return false;
  // An absent adaptiveAvailable also differs from true, so adaptiveDisplayID needs
  // adaptiveAvailable both present and true.
  if (adaptiveDisplayID && (kind != "list" || adaptiveAvailable != true)) return false;

  // Refresh carries no display fields at all; its only extras are the cursor flags checked above.
  if (kind == "refresh") return !displayID && !displays && !geometry && !note;
  if (kind == "request" || kind == "switching") {
    return displayID && !displays && !geometry && !note && isIdentifierText(*displayID);
  }
  if (kind == "adaptive")
    return adaptiveSize && !displayID && !displays && !geometry && !note && adaptiveSize->isValid();
  if (kind == "list") return isValidList(*this);
  if (kind == "changed") {
    return displayID && geometry && !displays && !note && isIdentifierText(*displayID) && geometry->isValid();
  }
  // A rejected message may carry a displayID; its note is limited in bytes, not characters.
  if (kind == "rejected") return !displays && !geometry && (!note || note->size() <= kMaxNoteBytes);
  // Any other kind, including a known kind written in a different case, is invalid.
  return false;
}

Json DisplayControlMessage::toJson() const {
  // Optional fields are written only when present, so an absent field stays absent through
  // fromJson and operator== still matches.
  Json out{{"version", version}, {"sessionID", sessionID}, {"kind", kind}, {"sequence", sequence}};
  if (displayID) out["displayID"] = *displayID;
  if (displays) {
    Json list = Json::array();
    for (const auto& display : *displays) list.push_back(display.toJson());
    out["displays"] = std::move(list);
  }
  if (geometry) out["geometry"] = geometry->toJson();
  if (note) out["note"] = *note;
  if (adaptiveSize) out["adaptiveSize"] = adaptiveSize->toJson();
  if (adaptiveAvailable) out["adaptiveAvailable"] = *adaptiveAvailable;
  if (adaptiveDisplayID) out["adaptiveDisplayID"] = *adaptiveDisplayID;
  if (extendedDisplayAvailable) out["extendedDisplayAvailable"] = *extendedDisplayAvailable;
  if (supportsCapturedCursorPreference)
    out["supportsCapturedCursorPreference"] = *supportsCapturedCursorPreference;
  if (hideCapturedCursor) out["hideCapturedCursor"] = *hideCapturedCursor;
  if (automaticPointerHandoff) out["automaticPointerHandoff"] = *automaticPointerHandoff;
  if (macPointerActive) out["macPointerActive"] = *macPointerActive;
  return out;
}

std::optional<DisplayControlMessage> DisplayControlMessage::fromJson(const Json& value) {
  JsonReader r(value);
  DisplayControlMessage m;
  // Every field is read before r.ok() is tested. The reader collects failures, so a missing
  // required key and a wrongly typed optional key both end in nullopt.
  auto version = r.requiredInt("version");
  auto sessionID = r.requiredString("sessionID");
  auto kind = r.requiredString("kind");
  auto sequence = r.required("sequence", readUnsigned64);
  m.displayID = r.optionalString("displayID");
  // Counted by isValid; the 64 KiB cap of decode bounds the work here.
  m.displays = r.optionalList("displays", ShareableDisplay::fromJson);
  m.geometry = r.optional("geometry", DisplayGeometry::fromJson);
  m.note = r.optionalString("note");
  m.adaptiveSize = r.optional("adaptiveSize", AdaptiveDesktopSize::fromJson);
  m.adaptiveAvailable = r.optionalBool("adaptiveAvailable");
  m.adaptiveDisplayID = r.optionalString("adaptiveDisplayID");
  m.extendedDisplayAvailable = r.optionalBool("extendedDisplayAvailable");
  m.supportsCapturedCursorPreference = r.optionalBool("supportsCapturedCursorPreference");
  m.hideCapturedCursor = r.optionalBool("hideCapturedCursor");
  m.automaticPointerHandoff = r.optionalBool("automaticPointerHandoff");
  m.macPointerActive = r.optionalBool("macPointerActive");
  if (!r.ok()) return std::nullopt;
  m.version = *version;
  m.sessionID = std::move(*sessionID);
  m.kind = std::move(*kind);
  m.sequence = *sequence;
  return m;
}

std::optional<DisplayControlMessage> DisplayControlMessage::decode(std::string_view data,
                                                                   std::string_view expectedSessionID) {
  // The size check comes first, so oversized input never reaches the JSON parser.
  if (data.size() > kMaxBytes) return std::nullopt;
  const auto json = parseJson(data);
  if (!json) return std::nullopt;
  auto message = fromJson(*json);
  if (!message || !message->isValid(expectedSessionID)) return std::nullopt;
  return message;
}

}  // namespace varnex::session
