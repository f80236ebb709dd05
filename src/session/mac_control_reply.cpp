/*
 * Builds, serialises, reads and checks the host's control replies to the viewer. Each builder
 * starts from replyOfKind and fills only the fields of its kind. toJson writes only the fields
 * that are present. fromJson checks only the shape: keys, types and known enumeration names.
 * isValid adds the rules for each kind. decode runs the byte limits, parsing, fromJson and isValid
 * in that order, and any failure drops the whole reply.
 */
#include "session/mac_control_reply.h"

#include "session/unsigned_json.h"

#include <set>

namespace varnex::session {
namespace {

std::optional<MacMediaAction> readMediaAction(const Json& value) {
  // The type test comes first, so get<std::string> is only reached for a string; a string that is
  // not one of the eight case names still gives nullopt.
  if (!value.is_string()) return std::nullopt;
  return macMediaAction(value.get<std::string>());
}

std::optional<MacControlIssue> readIssue(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return macControlIssue(value.get<std::string>());
}

// A reply of `kind` in the session, every optional field still absent.
MacControlReply replyOfKind(std::string sessionID, std::string_view kind) {
  // version keeps its struct default of 1, so every builder yields a version-1 reply.
  MacControlReply reply;
  reply.sessionID = std::move(sessionID);
  reply.kind = kind;
  return reply;
}

// Puts each item's key into a set; insert reports false the second time it sees a key. For
// example, ids "a.b", "c.d", "a.b" fail on the third item and give true. decltype does not
// evaluate items.front(), so an empty list is allowed and gives false.
template <class T, class Key>
bool hasDuplicates(const std::vector<T>& items, Key key) {
  std::set<decltype(key(items.front()))> seen;
  for (const auto& item : items) {
    if (!seen.insert(key(item)).second) return true;
  }
  return false;
}

}  // namespace

// Flags in features stay absent unless they are set, and absent flags are left out of the JSON.
// The media and applications lists are always present here, even when empty, which isValid
// requires for this kind.
MacControlReply MacControlReply::makeCapabilities(std::string sessionID, std::vector<MacMediaAction> media,
                                                  std::vector<MacApplication> applications,
                                                  bool focusTracking,
                                                  std::optional<MacApplication> frontmostApplication,
                                                  MacControlFeatures features) {
  MacControlReply reply = replyOfKind(std::move(sessionID), "capabilities");
  reply.media = std::move(media);
  reply.applications = std::move(applications);
  reply.focusTracking = focusTracking;
  reply.frontmostApplication = std::move(frontmostApplication);
  reply.workspaceNavigation = features.workspaceNavigation;
  reply.nativeDock = features.nativeDock;
  reply.fastPointer = features.fastPointer;
  reply.appShortcuts = features.appShortcuts;
  return reply;
}

// isValid only asks that both fields are present, so a sequence of 0 is accepted for an issue
// reply.
MacControlReply MacControlReply::makeIssue(std::string sessionID, std::uint64_t sequence,
                                           MacControlIssue issue) {
  MacControlReply reply = replyOfKind(std::move(sessionID), "issue");
  reply.sequence = sequence;
  reply.issue = issue;
  return reply;
}

// No builder checks its arguments; isValid rejects a sequence of 0 or a geometryRevision below 1,
// so the caller passes values of at least 1.
MacControlReply MacControlReply::makeTextFocus(std::string sessionID, std::uint64_t sequence,
                                               std::int64_t geometryRevision, TextFocusSnapshot focus) {
  MacControlReply reply = replyOfKind(std::move(sessionID), "textFocus");
  reply.sequence = sequence;
  reply.geometryRevision = geometryRevision;
  reply.focus = std::move(focus);
  return reply;
}

MacControlReply MacControlReply::makeFrontmostApplication(std::string sessionID,
                                                          std::optional<MacApplication> application) {
  // An absent application writes no frontmostApplication key, and isValid accepts that.
  MacControlReply reply = replyOfKind(std::move(sessionID), "frontmostApplication");
  reply.frontmostApplication = std::move(application);
  return reply;
}

MacControlReply MacControlReply::makeRunningApplications(std::string sessionID,
                                                         std::vector<RunningMacApplication> applications) {
  MacControlReply reply = replyOfKind(std::move(sessionID), "runningApplications");
  reply.runningApplications = std::move(applications);
  return reply;
}

Json MacControlReply::toJson() const {
  // These three keys are always written. A present but empty list is written as [] and stays
  // distinct from an absent one after a round trip.
  Json out{{"version", version}, {"sessionID", sessionID}, {"kind", kind}};
  if (media) {
    Json list = Json::array();
    for (const auto action : *media) list.push_back(rawValue(action));
    out["media"] = std::move(list);
  }
  if (applications) {
    Json list = Json::array();
    for (const auto& application : *applications) list.push_back(application.toJson());
    out["applications"] = std::move(list);
  }
  if (sequence) out["sequence"] = *sequence;
  if (issue) out["issue"] = rawValue(*issue);
  if (focusTracking) out["focusTracking"] = *focusTracking;
  if (focus) out["focus"] = focus->toJson();
  if (geometryRevision) out["geometryRevision"] = *geometryRevision;
  if (frontmostApplication) out["frontmostApplication"] = frontmostApplication->toJson();
  if (runningApplications) {
    Json list = Json::array();
    for (const auto& application : *runningApplications) list.push_back(application.toJson());
    out["runningApplications"] = std::move(list);
  }
  if (workspaceNavigation) out["workspaceNavigation"] = *workspaceNavigation;
  if (nativeDock) out["nativeDock"] = *nativeDock;
  if (fastPointer) out["fastPointer"] = *fastPointer;
  if (appShortcuts) out["appShortcuts"] = *appShortcuts;
  return out;
}

std::optional<MacControlReply> MacControlReply::fromJson(const Json& value) {
  // Every read goes through r before anything is checked. The required values are dereferenced
  // only after r.ok() confirms them.
  JsonReader r(value);
  MacControlReply reply;
  auto version = r.requiredInt("version");
  auto sessionID = r.requiredString("sessionID");
  auto kind = r.requiredString("kind");
  // The lists are read whole (no count cap here) so that a structural round trip is exact; the counts
  // are content rules of isValid, and the 64 KiB cap of decode bounds the work.
  reply.media = r.optionalList("media", readMediaAction);
  reply.applications = r.optionalList("applications", MacApplication::fromJson);
  // sequence is read as an unsigned 64-bit value to match its field type, not through optionalInt.
  reply.sequence = r.optional("sequence", readUnsigned64);
  reply.issue = r.optional("issue", readIssue);
  reply.focusTracking = r.optionalBool("focusTracking");
  reply.focus = r.optional("focus", TextFocusSnapshot::fromJson);
  reply.geometryRevision = r.optionalInt("geometryRevision");
  reply.frontmostApplication = r.optional("frontmostApplication", MacApplication::fromJson);
  reply.runningApplications = r.optionalList("runningApplications", RunningMacApplication::fromJson);
  reply.workspaceNavigation = r.optionalBool("workspaceNavigation");
  reply.nativeDock = r.optionalBool("nativeDock");
  reply.fastPointer = r.optionalBool("fastPointer");
  reply.appShortcuts = r.optionalBool("appShortcuts");
  if (!r.ok()) return std::nullopt;
  reply.version = *version;
  reply.sessionID = std::move(*sessionID);
  reply.kind = std::move(*kind);
  return reply;
}

bool MacControlReply::isValid(std::string_view expectedSessionID) const {
  // Session identifiers are the host's own lowercase UUIDs, so exact bytes are the platform's equality.
  if (version != 1 || sessionID != expectedSessionID) return false;
  // Running applications and the four feature flags are allowed only in their own kinds, whatever
  // else the kind permits.
  if (runningApplications && kind != "runningApplications") return false;
  if ((workspaceNavigation || nativeDock || fastPointer || appShortcuts) && kind != "capabilities")
    return false;

  if (kind == "capabilities") {
    // Both lists must be present. There can be at most 8 media actions and 256 applications, with
    // no action repeated. Applications are compared only by id, so two entries that share an id
    // but have different names are refused.
    if (!media || media->size() > kMaxMediaActions) return false;
    if (hasDuplicates(*media, [](MacMediaAction action) { return action; })) return false;
    if (!applications || applications->size() > kMaxApplications) return false;
    for (const auto& application : *applications) {
      if (!application.isValid()) return false;
    }
    if (hasDuplicates(*applications, [](const MacApplication& application) { return application.id; }))
      return false;
    return !frontmostApplication || frontmostApplication->isValid();
  }
  if (kind == "frontmostApplication") {
    // The running list and the flags are already excluded above, so only the remaining fields are
    // checked here.
    if (media || applications || sequence || issue || focusTracking || focus || geometryRevision)
      return false;
    return !frontmostApplication || frontmostApplication->isValid();
  }
  if (kind == "runningApplications") {
    if (!runningApplications || runningApplications->size() > kMaxRunningApplications) return false;
    for (const auto& running : *runningApplications) {
      if (!running.isValid()) return false;
    }
    if (hasDuplicates(*runningApplications,
                      [](const RunningMacApplication& running) { return running.application.id; }))
      return false;
    // A valid running list must also come with no other optional field.
    return !media && !applications && !sequence && !issue && !focusTracking && !focus && !geometryRevision &&
           !frontmostApplication;
  }
  if (kind == "issue") return sequence.has_value() && issue.has_value();
  if (kind == "textFocus") {
    // For example, sequence 1, geometryRevision 1 and a valid focus pass; a sequence of 0 fails.
    return sequence && *sequence != 0 && geometryRevision && *geometryRevision > 0 && focus &&
           focus->isValid();
  }
  // Any other kind string, including an unknown one, is refused.
  return false;
}

std::optional<MacControlReply> MacControlReply::decode(std::string_view bytes,
                                                       std::string_view expectedSessionID) {
  // The size is checked before parsing, so oversized text is never parsed.
  if (bytes.size() > kMaxBytes) return std::nullopt;
  const auto json = parseJson(bytes);
  if (!json) return std::nullopt;
  auto reply = fromJson(*json);
  if (!reply) return std::nullopt;
  // The tighter limit depends on kind, so it can only be applied after fromJson. For example, a
  // 3000-byte textFocus reply passes the 65536 limit but fails here at 2048.
  const bool small = reply->kind == "frontmostApplication" || reply->kind == "textFocus";
  if (small && bytes.size() > kMaxSmallReplyBytes) return std::nullopt;
  if (!reply->isValid(expectedSessionID)) return std::nullopt;
  return reply;
}

}  // namespace varnex::session
