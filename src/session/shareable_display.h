#pragma once

#include "session/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace varnex::session {

// One display the viewer may pick, identified by `id`.
struct ShareableDisplay {
  static constexpr std::size_t kMaxNameBytes = 128;

  std::string id;           // the display's UUID, lower case
  std::string name;         // the display's name for the user
  std::int64_t width = 0;   // pixels
  std::int64_t height = 0;  // pixels

  friend bool operator==(const ShareableDisplay&, const ShareableDisplay&) = default;

  // Stores the id lower-cased, so displays built from the platform's upper-case UUIDs match the ids the
  // viewer echoes.
  [[nodiscard]] static ShareableDisplay make(std::string_view id, std::string name, std::int64_t width,
                                             std::int64_t height);

  // A UUID id, a name of 1 to 128 UTF-8 bytes without Cc/Cf characters, and valid pixel sides.
  [[nodiscard]] bool isValid() const;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<ShareableDisplay> fromJson(const Json& value);
};

}  // namespace varnex::session
