#pragma once

#include "app/display_catalogue.h"
#include "session/display_geometry.h"
#include "session/shareable_display.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The rules of the display list: which displays are offered and shown, which one the picker selects,
// when a session must stop because its display went away, and the sizes announced for a display.
// Plain functions over values, so every rule is testable without a window.
namespace varnex::app {

inline constexpr char kAdaptiveScreenName[] = "Varnex Adaptive";

// The virtual displays the list treats apart: the adaptive-display model's own, the one made for the
// current session, and those being retired.
struct VirtualDisplays {
  std::optional<std::uint32_t> modelDisplayID;    // the adaptive-display model's standing display
  std::optional<std::uint32_t> sessionDisplayID;  // the screen of the session's virtual display
  std::set<std::uint32_t> retiringIDs;            // being taken down; kept out of every list
  [[nodiscard]] bool isAdaptive(std::uint32_t id) const {
    return id == modelDisplayID || id == sessionDisplayID;
  }
};

// "Varnex Adaptive" for our virtual displays, else the display's name, else "Display".
[[nodiscard]] QString screenName(const ListedDisplay& display, const VirtualDisplays& virtuals);
// The screen name, " · ", then "width × height".
[[nodiscard]] QString displayTitle(const ListedDisplay& display, const VirtualDisplays& virtuals);

// The online displays of a listing, in the listed order.
[[nodiscard]] std::vector<ListedDisplay> onlineDisplays(const std::vector<ListedDisplay>& listing);

// The displays a viewer may switch to and the picker lists: those with an identifier that is not
// blocked, leaving out the session's virtual display and the retiring ones. Order kept.
[[nodiscard]] std::vector<ListedDisplay> shareableDisplays(const std::vector<ListedDisplay>& displays,
                                                           const std::set<std::string>& blocked,
                                                           const VirtualDisplays& virtuals);

// The records offered to a viewer: sorted by display ID, displays without an identifier left out.
[[nodiscard]] std::vector<session::ShareableDisplay> makeShareableDisplays(
    std::vector<ListedDisplay> displays, const VirtualDisplays& virtuals);

// The picker entry to select: the pending display, else the first with the stored default identifier,
// else the main display, else the first entry; -1 for an empty picker.
[[nodiscard]] int preferredPickerIndex(const std::vector<ListedDisplay>& picker,
                                       std::optional<std::uint32_t> pendingDisplayID,
                                       const std::optional<std::string>& defaultIdentifier);

// Whether the shared display is no longer allowed. `allowedIDs` are the IDs of the offered displays;
// a retiring virtual display that is still online, identified and not blocked still counts as allowed.
struct StopInputs {
  std::optional<ListedDisplay> selectedDisplay;
  std::optional<std::uint32_t> switchingToDisplayID;
  std::set<std::uint32_t> allowedIDs;
  std::set<std::uint32_t> retiringIDs;
  std::set<std::string> blocked;
};
[[nodiscard]] bool activeDisplayNoLongerAllowed(const StopInputs& in,
                                                const std::function<bool(std::uint32_t)>& isOnline);

// The rows of the display-access sheet: the displays except the session's virtual one and retiring
// ones, then the session's virtual screen, all sorted by display ID; only displays with an identifier.
[[nodiscard]] std::vector<ListedDisplay> accessSheetRows(const std::vector<ListedDisplay>& displays,
                                                         const std::optional<ListedDisplay>& sessionScreen,
                                                         const VirtualDisplays& virtuals);

// The blocked list after the sheet is saved: the unticked rows in row order, then every earlier blocked
// identifier that was not a row, in its earlier order. A display that is unplugged or off while the
// user saves keeps its mark; only the user's own untick or tick changes one.
[[nodiscard]] std::vector<std::string> blockedAfterSave(const std::vector<std::string>& rowIdentifiers,
                                                        const std::vector<bool>& ticked,
                                                        const std::vector<std::string>& blockedBefore);

// The pixel size announced for a display: width at most 1920 and even; height scaled by the same
// factor, even and at least 2. None for a display that reports no width or height, which cannot be
// shared.
[[nodiscard]] std::optional<session::DisplayGeometry> cappedModeSize(const ListedDisplay& display,
                                                                     std::int64_t revision);

// The geometry first published for a display: the session's active one when known, else the capped
// size at revision 1, so the viewer's first picture keeps the display's shape.
[[nodiscard]] std::optional<session::DisplayGeometry> firstPublishedGeometry(
    const std::optional<session::DisplayGeometry>& active, const ListedDisplay& display);

}  // namespace varnex::app
