#pragma once

#include "session/json.h"
#include "session/mac_control.h"
#include "session/text_focus.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::session {

// The optional feature flags of a capabilities reply.
struct MacControlFeatures {
  std::optional<bool> workspaceNavigation = std::nullopt;
  std::optional<bool> nativeDock = std::nullopt;
  std::optional<bool> fastPointer = std::nullopt;
  std::optional<bool> appShortcuts = std::nullopt;
};

// One message from the host to the viewer on the control channel: capabilities, an issue, the text
// focus, the frontmost application or the running applications. Build it with one of the builders;
// each sets version 1 and leaves every field it does not name absent.
struct MacControlReply {
  static constexpr std::size_t kMaxBytes = 65'536;
  // The frequent small replies have a tighter limit.
  static constexpr std::size_t kMaxSmallReplyBytes = 2'048;
  static constexpr std::size_t kMaxMediaActions = 8;
  static constexpr std::size_t kMaxApplications = 256;
  static constexpr std::size_t kMaxRunningApplications = 96;

  std::int64_t version = 1;
  std::string sessionID;
  std::string kind;  // "capabilities", "issue", "textFocus", "frontmostApplication", "runningApplications"
  std::optional<std::vector<MacMediaAction>> media;
  std::optional<std::vector<MacApplication>> applications;
  // "issue": the failed input message's sequence; "textFocus": this focus reply's number, from 1.
  std::optional<std::uint64_t> sequence;
  std::optional<MacControlIssue> issue;
  std::optional<bool> focusTracking;
  std::optional<TextFocusSnapshot> focus;
  std::optional<std::int64_t> geometryRevision;  // the geometry the focus rectangles refer to
  std::optional<MacApplication> frontmostApplication;
  std::optional<std::vector<RunningMacApplication>> runningApplications;
  std::optional<bool> workspaceNavigation;  // capability flags
  std::optional<bool> nativeDock;
  std::optional<bool> fastPointer;
  std::optional<bool> appShortcuts;

  friend bool operator==(const MacControlReply&, const MacControlReply&) = default;

  [[nodiscard]] static MacControlReply makeCapabilities(std::string sessionID,
                                                        std::vector<MacMediaAction> media,
                                                        std::vector<MacApplication> applications,
                                                        bool focusTracking,
                                                        std::optional<MacApplication> frontmostApplication,
                                                        MacControlFeatures features = {});
  [[nodiscard]] static MacControlReply makeIssue(std::string sessionID, std::uint64_t sequence,
                                                 MacControlIssue issue);
  [[nodiscard]] static MacControlReply makeTextFocus(std::string sessionID, std::uint64_t sequence,
                                                     std::int64_t geometryRevision, TextFocusSnapshot focus);
  // An absent application means no valid application is in front.
  [[nodiscard]] static MacControlReply makeFrontmostApplication(std::string sessionID,
                                                                std::optional<MacApplication> application);
  [[nodiscard]] static MacControlReply makeRunningApplications(
      std::string sessionID, std::vector<RunningMacApplication> applications);

  [[nodiscard]] Json toJson() const;
  // Structure only: required keys, types, known enumeration values.
  [[nodiscard]] static std::optional<MacControlReply> fromJson(const Json& value);
  // The content rules of a reply for the expected session, without the byte limits (which need the
  // received text).
  [[nodiscard]] bool isValid(std::string_view expectedSessionID) const;
  // The viewer's reading side: the byte limits, then structure, then the content rules. Any failure
  // gives nullopt and the reply is dropped whole.
  [[nodiscard]] static std::optional<MacControlReply> decode(std::string_view bytes,
                                                             std::string_view expectedSessionID);
};

}  // namespace varnex::session
