#pragma once

#include "platform/pasteboard.h"

#include <optional>
#include <string>
#include <vector>

namespace varnex::platform {

// A clipboard in memory. A test puts content on it as another program would (`copy`), can make the
// next writes fail as a refused selection would, and reads back what was written.
struct FakePasteboard final : HostPasteboard {
  std::optional<session::ClipboardPayload> content;
  std::int64_t changes = 0;
  bool refuseWrites = false;
  int writes = 0;

  void copy(session::ClipboardPayload payload) {
    content = std::move(payload);
    ++changes;
  }

  std::expected<session::ClipboardPayload, session::ClipboardFailure> readItem() override {
    if (!content) return std::unexpected(session::ClipboardFailure::unavailable);
    return *content;
  }
  std::int64_t changeCount() override { return changes; }
  std::expected<void, session::ClipboardFailure> writeItem(std::string_view mime,
                                                           std::span<const std::uint8_t> data,
                                                           std::int64_t expectedChangeCount) override {
    if (changes != expectedChangeCount) return std::unexpected(session::ClipboardFailure::changed);
    auto payload = session::ClipboardPayload::make(mime == "image/png" ? "image/png" : "text/plain",
                                                   std::vector<std::uint8_t>(data.begin(), data.end()));
    if (!payload || refuseWrites) return std::unexpected(session::ClipboardFailure::unavailable);
    ++writes;
    copy(std::move(*payload));
    return {};
  }
};

}  // namespace varnex::platform
