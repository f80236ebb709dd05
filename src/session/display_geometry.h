#pragma once

#include "session/json.h"
#include "session/protocol_rules.h"

#include <cstdint>
#include <optional>

namespace varnex::session {

// The revision and pixel size of the display being streamed. Input messages and pointer samples name
// the revision, so input meant for an older geometry is refused.
struct DisplayGeometry {
  std::int64_t revision = 1;  // at least 1 wherever it is checked
  std::int64_t width = 0;     // pixels
  std::int64_t height = 0;    // pixels

  friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;

  // A revision of at least 1 and both sides valid pixel sides (1 to 8192).
  [[nodiscard]] bool isValid() const {
    return revision >= 1 && isValidPixelSide(width) && isValidPixelSide(height);
  }

  [[nodiscard]] Json toJson() const {
    return Json{{"revision", revision}, {"width", width}, {"height", height}};
  }
  // Keys and integer types only; the range checks belong to the record that carries the geometry.
  [[nodiscard]] static std::optional<DisplayGeometry> fromJson(const Json& value) {
    JsonReader r(value);
    auto rev = r.requiredInt("revision");
    auto w = r.requiredInt("width");
    auto h = r.requiredInt("height");
    if (!r.ok()) return std::nullopt;
    return DisplayGeometry{*rev, *w, *h};
  }
};

}  // namespace varnex::session
