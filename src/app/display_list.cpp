/*
 * Turns a display listing into what the window offers and shows. The online displays are filtered
 * into the shareable set, with blocked and virtual ones dropped, and then into viewer records
 * sorted by ID. Beside that path it picks the picker's entry, decides whether a running session's
 * display is still allowed, builds the access sheet's rows and the blocked list they save, and
 * derives announced sizes. Every function reads its inputs and returns a fresh value, sharing no
 * state.
 */
#include "app/display_list.h"

#include <algorithm>

namespace varnex::app {

QString screenName(const ListedDisplay& display, const VirtualDisplays& virtuals) {
  // The adaptive check comes first, so a virtual display is always titled as ours whatever name
  // the display server reports for it.
  if (virtuals.isAdaptive(display.displayID)) return QString::fromUtf8(kAdaptiveScreenName);
  if (!display.screenName.empty()) return QString::fromStdString(display.screenName);
  return QStringLiteral("Display");
}

QString displayTitle(const ListedDisplay& display, const VirtualDisplays& virtuals) {
  return screenName(display, virtuals) + QStringLiteral(" · ") + QString::number(display.width) +
         QStringLiteral(" × ") + QString::number(display.height);
}

std::vector<ListedDisplay> onlineDisplays(const std::vector<ListedDisplay>& listing) {
  std::vector<ListedDisplay> online;
  // The member pointer serves as the predicate, so the `online` flag alone decides and the listed
  // order is kept.
  std::ranges::copy_if(listing, std::back_inserter(online), &ListedDisplay::online);
  return online;
}

std::vector<ListedDisplay> shareableDisplays(const std::vector<ListedDisplay>& displays,
                                             const std::set<std::string>& blocked,
                                             const VirtualDisplays& virtuals) {
  std::vector<ListedDisplay> shareable;
  for (const ListedDisplay& d : displays) {
    if (!d.identifier || blocked.contains(*d.identifier)) continue;
    // An empty `sessionDisplayID` never equals an ID, so with no session display only the retiring
    // ones are skipped.
    if (d.displayID == virtuals.sessionDisplayID || virtuals.retiringIDs.contains(d.displayID)) continue;
    shareable.push_back(d);
  }
  return shareable;
}

std::vector<session::ShareableDisplay> makeShareableDisplays(std::vector<ListedDisplay> displays,
                                                             const VirtualDisplays& virtuals) {
  // The sort works on the by-value copy, and its stability keeps listed order among equal IDs.
  std::ranges::stable_sort(displays, {}, &ListedDisplay::displayID);
  std::vector<session::ShareableDisplay> records;
  for (const ListedDisplay& d : displays) {
    if (!d.identifier) continue;
    records.push_back(session::ShareableDisplay::make(*d.identifier, displayTitle(d, virtuals).toStdString(),
                                                      d.width, d.height));
  }
  return records;
}

int preferredPickerIndex(const std::vector<ListedDisplay>& picker,
                         std::optional<std::uint32_t> pendingDisplayID,
                         const std::optional<std::string>& defaultIdentifier) {
  // Gives the position of the first entry that matches, or -1 when none does.
  const auto indexOf = [&](auto&& matches) {
    const auto found = std::ranges::find_if(picker, matches);
    return found == picker.end() ? -1 : int(found - picker.begin());
  };
  if (pendingDisplayID) {
    if (const int i = indexOf([&](const ListedDisplay& d) { return d.displayID == *pendingDisplayID; });
        i >= 0)
      return i;
  }
  if (defaultIdentifier) {
    // Compares optionals, so a display without an identifier never matches the stored default.
    if (const int i = indexOf([&](const ListedDisplay& d) { return d.identifier == defaultIdentifier; });
        i >= 0)
      return i;
  }
  if (const int i = indexOf(&ListedDisplay::main); i >= 0) return i;
  return picker.empty() ? -1 : 0;
}

bool activeDisplayNoLongerAllowed(const StopInputs& in, const std::function<bool(std::uint32_t)>& isOnline) {
  // `isOnline` asks the display server, and the short-circuit asks it only for a selected display
  // that is both outside the allowed set and retiring.
  if (in.selectedDisplay && !in.allowedIDs.contains(in.selectedDisplay->displayID)) {
    const ListedDisplay& selected = *in.selectedDisplay;
    const bool retiringButUsable = in.retiringIDs.contains(selected.displayID) &&
                                   isOnline(selected.displayID) && selected.identifier &&
                                   !in.blocked.contains(*selected.identifier);
    if (!retiringButUsable) return true;
  }
  // A pending switch to a display that is no longer offered stops the session even when the
  // current one is still fine.
  return in.switchingToDisplayID && !in.allowedIDs.contains(*in.switchingToDisplayID);
}

std::vector<ListedDisplay> accessSheetRows(const std::vector<ListedDisplay>& displays,
                                           const std::optional<ListedDisplay>& sessionScreen,
                                           const VirtualDisplays& virtuals) {
  std::vector<ListedDisplay> rows;
  for (const ListedDisplay& d : displays) {
    if (d.displayID == virtuals.sessionDisplayID || virtuals.retiringIDs.contains(d.displayID)) continue;
    rows.push_back(d);
  }
  if (sessionScreen) rows.push_back(*sessionScreen);
  // Runs after the session screen is appended, so that screen is dropped too when it has no
  // identifier.
  std::erase_if(rows, [](const ListedDisplay& d) { return !d.identifier; });
  std::ranges::stable_sort(rows, {}, &ListedDisplay::displayID);
  return rows;
}

std::vector<std::string> blockedAfterSave(const std::vector<std::string>& rowIdentifiers,
                                          const std::vector<bool>& ticked,
                                          const std::vector<std::string>& blockedBefore) {
  std::vector<std::string> blocked;
  // Rows are paired with ticks only up to the shorter of the two lists, and a row identifier
  // already blocked is not added twice.
  for (std::size_t i = 0; i < rowIdentifiers.size() && i < ticked.size(); ++i) {
    if (!ticked[i] && std::ranges::find(blocked, rowIdentifiers[i]) == blocked.end())
      blocked.push_back(rowIdentifiers[i]);
  }
  for (const std::string& id : blockedBefore) {
    const bool wasRow = std::ranges::find(rowIdentifiers, id) != rowIdentifiers.end();
    if (!wasRow && std::ranges::find(blocked, id) == blocked.end()) blocked.push_back(id);
  }
  return blocked;
}

std::optional<session::DisplayGeometry> cappedModeSize(const ListedDisplay& display, std::int64_t revision) {
  if (display.width <= 0 || display.height <= 0) return std::nullopt;
  const std::int64_t width = display.width;
  const std::int64_t height = display.height;
  // Worked example: a 2560×1440 display caps to width 1920 and height 1440·1920/2560 = 1080. A
  // 1365×768 one gives width 1364 and height 767, made even as 766.
  const std::int64_t cappedWidth = std::min<std::int64_t>(width, 1920) / 2 * 2;
  if (cappedWidth < 2) return std::nullopt;  // a 1-pixel-wide display has no even width to announce
  // Multiplying before dividing in 64 bits keeps precision and cannot overflow for int dimensions.
  const std::int64_t scaledHeight = height * cappedWidth / width / 2 * 2;
  // A very wide, short display, for example 1920×1, scales to height 0, so the floor of 2 keeps
  // the height valid.
  return session::DisplayGeometry{revision, cappedWidth, std::max<std::int64_t>(scaledHeight, 2)};
}

std::optional<session::DisplayGeometry> firstPublishedGeometry(
    const std::optional<session::DisplayGeometry>& active, const ListedDisplay& display) {
  if (active) return active;
  return cappedModeSize(display, 1);
}

}  // namespace varnex::app
