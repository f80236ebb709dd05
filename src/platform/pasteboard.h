#pragma once

#include "session/clipboard_records.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace varnex::platform {

// The desktop's clipboard as the clipboard exchange uses it: read the current item, tell whether it
// changed, and write one item unless somebody else changed it meanwhile. Main thread only.
class HostPasteboard {
 public:
  virtual ~HostPasteboard() = default;

  // The current item: an image (PNG passed through, other image formats re-encoded as PNG) before text.
  // `unavailable` when neither is there; content that fails the payload rules fails as they say.
  [[nodiscard]] virtual std::expected<session::ClipboardPayload, session::ClipboardFailure> readItem() = 0;
  // Grows by at least one whenever the clipboard gets a new owner or new content, ours included.
  [[nodiscard]] virtual std::int64_t changeCount() = 0;
  // Puts one item on the clipboard: "image/png" as a PNG image, any other type as UTF-8 text. `changed`,
  // touching nothing, when the count is no longer `expectedChangeCount`; `unavailable` when the item
  // cannot be prepared or the clipboard refuses it. The item is complete before the clipboard is taken,
  // so a refused write leaves the previous content in place.
  [[nodiscard]] virtual std::expected<void, session::ClipboardFailure> writeItem(
      std::string_view mime, std::span<const std::uint8_t> data, std::int64_t expectedChangeCount) = 0;
};

// The X11 CLIPBOARD selection of the program's display. Needs a QGuiApplication on the X11 platform;
// without one every operation fails as unavailable.
[[nodiscard]] std::unique_ptr<HostPasteboard> createSystemPasteboard();

}  // namespace varnex::platform
