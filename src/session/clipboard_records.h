#pragma once

#include "session/json.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The clipboard protocol's records: what a viewer asks on the clipboard channel, what the host answers,
// and the validated content that moves between them. A peer only ever sees one of the five failure
// sentences, never a finer reason.
namespace varnex::session {

enum class ClipboardFailure { unavailable, invalid, busy, changed, revoked };

// The one sentence a peer sees for the failure.
[[nodiscard]] std::string_view sentence(ClipboardFailure failure);

// Clipboard content that has passed every format and size rule. Only the factories make one, so a value
// always holds non-empty "text/plain" UTF-8 of at most 64 KiB, or one PNG image of at most 1 MiB and
// 1..4096 pixels a side.
class ClipboardPayload {
 public:
  static constexpr std::size_t chunkSize = 9216;  // most content bytes in one chunk request or reply
  static constexpr std::size_t maxConvertibleImageBytes = 2'097'152;

  // Decodes exactly one image of a non-PNG format (TIFF and the like) and encodes it as PNG; nullopt
  // when the bytes are not one readable image. Supplied by the pasteboard adapter, which has the decoders.
  using ImageConverter =
      std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

  [[nodiscard]] static std::expected<ClipboardPayload, ClipboardFailure> make(std::string mime,
                                                                              std::vector<std::uint8_t> data);
  // Pasteboard image bytes as a PNG payload: PNG passes through byte for byte; anything else of at most
  // 2 MiB goes through `convert`, and the result must pass `make`.
  [[nodiscard]] static std::expected<ClipboardPayload, ClipboardFailure> image(
      std::vector<std::uint8_t> bytes, const ImageConverter& convert);
  // Byte limit of a mime: 65,536 for "text/plain", 1,048,576 for "image/png", 0 for anything else.
  [[nodiscard]] static std::size_t limit(std::string_view mime);
  // 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
  [[nodiscard]] static std::string digest(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::string& mime() const { return mime_; }
  [[nodiscard]] const std::vector<std::uint8_t>& data() const { return data_; }

  friend bool operator==(const ClipboardPayload&, const ClipboardPayload&) = default;

 private:
  ClipboardPayload(std::string mime, std::vector<std::uint8_t> data)
      : mime_(std::move(mime)), data_(std::move(data)) {}
  std::string mime_;
  std::vector<std::uint8_t> data_;
};

// `id` and `transferID` are UUIDs: written in upper case, read in either case and kept in upper case, so
// that comparing the texts compares the identifiers.
struct ClipboardRequest {
  std::int64_t version = 1;
  std::string sessionID;
  std::string id;
  std::string kind;  // "cancel", "read", "begin", "readChunk", "writeChunk", "finish"
  std::optional<std::string> transferID;
  std::optional<std::string> mime;
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;  // whole content ("begin") or this chunk ("writeChunk")
  std::optional<std::int64_t> offset;
  std::optional<std::vector<std::uint8_t>> data;

  friend bool operator==(const ClipboardRequest&, const ClipboardRequest&) = default;

  // Version 1 and a fresh random id.
  [[nodiscard]] static ClipboardRequest make(std::string sessionID, std::string kind,
                                             std::optional<std::string> transferID = {},
                                             std::optional<std::string> mime = {},
                                             std::optional<std::int64_t> size = {},
                                             std::optional<std::string> sha256 = {},
                                             std::optional<std::int64_t> offset = {},
                                             std::optional<std::vector<std::uint8_t>> data = {});

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<ClipboardRequest> fromJson(const Json& value);
  [[nodiscard]] static std::optional<ClipboardRequest> decode(std::string_view text);
};

struct ClipboardReply {
  std::string id;
  std::optional<std::string> error;  // the failure sentence; present only when the request failed
  std::optional<std::string> transferID;
  std::optional<std::string> mime;
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> offset;
  std::optional<std::vector<std::uint8_t>> data;

  friend bool operator==(const ClipboardReply&, const ClipboardReply&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<ClipboardReply> fromJson(const Json& value);
  [[nodiscard]] static std::optional<ClipboardReply> decode(std::string_view text);
};

// A new random UUID in the upper-case text form the clipboard records write.
[[nodiscard]] std::string makeUppercaseUUID();

}  // namespace varnex::session
