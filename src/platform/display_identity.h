#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::platform {

// A name-based (version 5, SHA-1) UUID in lower case, in this program's own namespace: the same bytes
// always give the same identifier, so a display keeps its identifier across restarts.
[[nodiscard]] std::string nameBasedDisplayUuid(std::span<const std::uint8_t> name);
[[nodiscard]] std::string nameBasedDisplayUuid(std::string_view name);

// What names one display: its EDID (empty when it has none) and its output's name (the monitor's own
// name for a monitor without an output).
struct DisplayIdentitySource {
  std::vector<std::uint8_t> edid;
  std::string outputName;
};

// The identifier of each display, in order: the UUID of its EDID, else of its output's name. Identical
// panels can carry identical EDIDs (many leave the serial number at 0); each of those adds its output's
// name, so an identifier always names exactly one display.
[[nodiscard]] std::vector<std::string> displayIdentifiers(std::span<const DisplayIdentitySource> sources);

// The product name from an EDID's display-name descriptor (tag 0xFC), trimmed; none when the EDID is
// shorter than its base block, has no such descriptor or the name is empty.
[[nodiscard]] std::optional<std::string> edidProductName(std::span<const std::uint8_t> edid);

// Whether an output's name is a built-in panel's connector (eDP, LVDS, DSI, as the kernel and the X
// drivers name them: "eDP-1", "LVDS1"); the desktop's own brightness control drives only those.
[[nodiscard]] bool isBuiltInPanelOutput(std::string_view outputName);

}  // namespace varnex::platform
