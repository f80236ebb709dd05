/*
 * Maps the Mac control enums to and from their wire strings and user-facing text, and checks and
 * (de)serialises application records. Parsing goes through rawValue: each parse function walks a
 * list of enumerators and returns the one whose raw string equals the input exactly, so rawValue
 * and its parser must change together. fromJson only checks JSON shape; callers use isValid for
 * content rules. eventData packs a media action and a press state into one integer.
 */
#include "session/mac_control.h"

#include "session/identifier.h"
#include "session/text.h"

namespace varnex::session {

// Each switch below names every enumerator, and the return after it is reached only for a value
// outside them, such as an integer cast to the enum.
std::string_view rawValue(MacMediaAction action) {
  switch (action) {
    case MacMediaAction::brightnessDown:
      return "brightnessDown";
    case MacMediaAction::brightnessUp:
      return "brightnessUp";
    case MacMediaAction::previous:
      return "previous";
    case MacMediaAction::playPause:
      return "playPause";
    case MacMediaAction::next:
      return "next";
    case MacMediaAction::mute:
      return "mute";
    case MacMediaAction::volumeDown:
      return "volumeDown";
    case MacMediaAction::volumeUp:
      return "volumeUp";
  }
  return "";
}

// Exact, case-sensitive comparison: "PlayPause" does not parse.
std::optional<MacMediaAction> macMediaAction(std::string_view raw) {
  for (const auto action : kAllMacMediaActions) {
    if (rawValue(action) == raw) return action;
  }
  return std::nullopt;
}

// The numbers are fixed per action and used by eventData; changing one changes the event sent.
int keyType(MacMediaAction action) {
  switch (action) {
    case MacMediaAction::brightnessDown:
      return 3;
    case MacMediaAction::brightnessUp:
      return 2;
    case MacMediaAction::previous:
      return 18;
    case MacMediaAction::playPause:
      return 16;
    case MacMediaAction::next:
      return 17;
    case MacMediaAction::mute:
      return 7;
    case MacMediaAction::volumeDown:
      return 1;
    case MacMediaAction::volumeUp:
      return 0;
  }
  return 0;
}

// The key type goes above bit 16 and the press state in the low bits, so playPause pressed gives
// 16 * 65536 + 0xA00 = 1051136, and released gives 1051392.
std::int64_t eventData(MacMediaAction action, bool pressed) {
  return std::int64_t{keyType(action)} * 65'536 + (pressed ? 0xA00 : 0xB00);
}

// At least three and at most 255 characters, so "a.b" is the shortest that can pass.
bool MacApplication::isValidBundleIdentifier(std::string_view identifier) {
  if (identifier.size() < 3 || identifier.size() > 255) return false;
  // At least one dot, none at either end and none doubled: "com.example" passes, "com..example"
  // and "example." fail.
  if (identifier.find('.') == std::string_view::npos) return false;
  if (identifier.front() == '.' || identifier.back() == '.') return false;
  if (identifier.find("..") != std::string_view::npos) return false;
  // Only ASCII letters, digits, '-' and '.'; an underscore, a space or any non-ASCII byte fails.
  for (const char c : identifier) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// The name limit counts bytes, so 128 multi-byte characters can exceed it.
bool MacApplication::isValid() const {
  return isValidBundleIdentifier(id) && !name.empty() && name.size() <= 128 &&
         !containsControlCharacter(name);
}

Json MacApplication::toJson() const { return Json{{"id", id}, {"name", name}}; }

// Any strings are accepted here; an empty name or a malformed id is refused only by isValid.
std::optional<MacApplication> MacApplication::fromJson(const Json& value) {
  JsonReader r(value);
  auto id = r.requiredString("id");
  auto name = r.requiredString("name");
  if (!r.ok()) return std::nullopt;
  return MacApplication{std::move(*id), std::move(*name)};
}

bool RunningMacApplication::isValid() const {
  // A displayID is optional, but when present it must pass isIdentifierText.
  return application.isValid() && (!displayID || isIdentifierText(*displayID));
}

Json RunningMacApplication::toJson() const {
  Json out{{"application", application.toJson()}};
  // The key is left out entirely when there is no display, and never written as null.
  if (displayID) out["displayID"] = *displayID;
  return out;
}

std::optional<RunningMacApplication> RunningMacApplication::fromJson(const Json& value) {
  JsonReader r(value);
  auto application = r.required("application", MacApplication::fromJson);
  // A missing key or a JSON null both read as no display; any other non-string value fails the
  // record.
  auto displayID = r.optionalString("displayID");
  if (!r.ok()) return std::nullopt;
  return RunningMacApplication{std::move(*application), std::move(displayID)};
}

std::string_view rawValue(MacControlIssue issue) {
  switch (issue) {
    case MacControlIssue::displayBrightnessUnavailable:
      return "displayBrightnessUnavailable";
    case MacControlIssue::applicationUnavailable:
      return "applicationUnavailable";
    case MacControlIssue::applicationActivationFailed:
      return "applicationActivationFailed";
    case MacControlIssue::dockDisplayUnavailable:
      return "dockDisplayUnavailable";
    case MacControlIssue::actionUnavailable:
      return "actionUnavailable";
    case MacControlIssue::activeAppChanged:
      return "activeAppChanged";
  }
  return "";
}

// The list is written out here, so a new issue must be added both to it and to rawValue.
std::optional<MacControlIssue> macControlIssue(std::string_view raw) {
  for (const auto issue :
       {MacControlIssue::displayBrightnessUnavailable, MacControlIssue::applicationUnavailable,
        MacControlIssue::applicationActivationFailed, MacControlIssue::dockDisplayUnavailable,
        MacControlIssue::actionUnavailable, MacControlIssue::activeAppChanged}) {
    if (rawValue(issue) == raw) return issue;
  }
  return std::nullopt;
}

// The text shown to the user for each issue; it does not travel on the wire.
std::string_view message(MacControlIssue issue) {
  switch (issue) {
    case MacControlIssue::displayBrightnessUnavailable:
      return "Brightness keys are available for a built-in Mac display. This display needs its own "
             "brightness "
             "controls.";
    case MacControlIssue::applicationUnavailable:
      return "This app is no longer available on this Mac. Choose another app in Customize.";
    case MacControlIssue::applicationActivationFailed:
      return "macOS could not bring this app forward. Try opening it from the Mac Dock.";
    case MacControlIssue::dockDisplayUnavailable:
      return "The display that shows the Mac Dock is unavailable to this session. Check display access in "
             "Varnex "
             "Host.";
    case MacControlIssue::actionUnavailable:
      return "This Mac could not perform that action.";
    case MacControlIssue::activeAppChanged:
      return "The active Mac app changed. Try the updated toolbar.";
  }
  return "";
}

std::string_view rawValue(TrackpadHoldAction action) {
  switch (action) {
    case TrackpadHoldAction::lookUp:
      return "lookUp";
    case TrackpadHoldAction::quickLook:
      return "quickLook";
    case TrackpadHoldAction::rightClick:
      return "rightClick";
    case TrackpadHoldAction::drag:
      return "drag";
    case TrackpadHoldAction::none:
      return "none";
  }
  return "";
}

// Parses the same strings rawValue(TrackpadHoldAction) writes, including "none" for the off
// setting.
std::optional<TrackpadHoldAction> trackpadHoldAction(std::string_view raw) {
  for (const auto action : kAllTrackpadHoldActions) {
    if (rawValue(action) == raw) return action;
  }
  return std::nullopt;
}

// Display titles, separate from the raw values, so a title can change without touching the wire
// format.
std::string_view title(TrackpadHoldAction action) {
  switch (action) {
    case TrackpadHoldAction::lookUp:
      return "Look Up";
    case TrackpadHoldAction::quickLook:
      return "Quick Look";
    case TrackpadHoldAction::rightClick:
      return "Right click";
    case TrackpadHoldAction::drag:
      return "Click and drag";
    case TrackpadHoldAction::none:
      return "Off";
  }
  return "";
}

}  // namespace varnex::session
