/*
 * Builds, validates and converts the display record. make lower-cases the id, isValid applies the
 * protocol limits, and the JSON form uses the four field names directly.
 */
#include "session/shareable_display.h"

#include "session/identifier.h"
#include "session/protocol_rules.h"
#include "session/text.h"

namespace varnex::session {

ShareableDisplay ShareableDisplay::make(std::string_view id, std::string name, std::int64_t width,
                                        std::int64_t height) {
  // fromJson keeps the id exactly as received, so only records built here are sure to hold a
  // lower-case id.
  return ShareableDisplay{lowercased(id), std::move(name), width, height};
}

bool ShareableDisplay::isValid() const {
  return isIdentifierText(id) && !name.empty() && name.size() <= kMaxNameBytes &&
         !containsControlCharacter(name) && isValidPixelSide(width) && isValidPixelSide(height);
}

Json ShareableDisplay::toJson() const {
  return Json{{"id", id}, {"name", name}, {"width", width}, {"height", height}};
}

std::optional<ShareableDisplay> ShareableDisplay::fromJson(const Json& value) {
  JsonReader r(value);
  auto id = r.requiredString("id");
  auto name = r.requiredString("name");
  auto width = r.requiredInt("width");
  auto height = r.requiredInt("height");
  // A missing key or a wrong type gives nullopt. Values are not range-checked here; that is left
  // to isValid.
  if (!r.ok()) return std::nullopt;
  return ShareableDisplay{std::move(*id), std::move(*name), *width, *height};
}

}  // namespace varnex::session
