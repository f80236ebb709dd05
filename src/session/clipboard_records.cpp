/*
 * Validates clipboard content and converts the clipboard protocol's requests and replies to and
 * from JSON. ClipboardPayload::make enforces the per-mime byte limit plus UTF-8 for text or one
 * bounded PNG frame for images, and image routes non-PNG bytes through a supplied converter before
 * make. Requests and replies share the helpers for their optional fields, so the two records use
 * the same field names and encodings. Decoding collects every field through one JsonReader and
 * fails as a whole if any field was missing or malformed; UUID fields are upper-cased on the way
 * in.
 */
#include "session/clipboard_records.h"

#include "session/base64.h"
#include "session/digest.h"
#include "session/identifier.h"
#include "session/png_header.h"
#include "session/text.h"

namespace varnex::session {
namespace {

constexpr std::string_view kText = "text/plain";
constexpr std::string_view kPng = "image/png";
// Images wider or taller than 4096 pixels are refused even when they fit within the byte limit.
constexpr std::uint32_t kMaxImageSide = 4096;

bool isSingleBoundedImage(std::span<const std::uint8_t> bytes) {
  const auto header = readPngHeader(bytes);
  // Animated or multi-frame PNGs fail the frames == 1 test.
  return header && header->frames == 1 && header->width <= kMaxImageSide && header->height <= kMaxImageSide;
}

// A UUID field: any letter case on the wire, kept in upper case.
std::optional<std::string> readUuid(const std::optional<std::string>& text, JsonReader& r) {
  // An absent field is not an error; present text that is not identifier text marks the whole read
  // failed through require.
  if (!text) return std::nullopt;
  if (!r.require(isIdentifierText(*text))) return std::nullopt;
  return asciiUppercased(*text);
}

std::optional<std::vector<std::uint8_t>> readBytes(const std::optional<std::string>& text, JsonReader& r) {
  if (!text) return std::nullopt;
  auto bytes = base64Decode(*text);
  // Undecodable base64 fails the whole record rather than just dropping the field.
  if (!r.require(bytes.has_value())) return std::nullopt;
  return bytes;
}

template <class Record>
void writeOptionals(const Record& record, Json& out) {
  // Absent optionals are left out of the JSON entirely rather than written as null.
  if (record.transferID) out["transferID"] = *record.transferID;
  if (record.mime) out["mime"] = *record.mime;
  if (record.size) out["size"] = *record.size;
  if (record.sha256) out["sha256"] = *record.sha256;
  if (record.offset) out["offset"] = *record.offset;
  if (record.data) out["data"] = base64Encode(*record.data);
}

template <class Record>
void readOptionals(JsonReader& r, Record& record) {
  // Each field is read even after an earlier one fails; r.ok() later reports the combined result.
  record.transferID = readUuid(r.optionalString("transferID"), r);
  record.mime = r.optionalString("mime");
  record.size = r.optionalInt("size");
  record.sha256 = r.optionalString("sha256");
  record.offset = r.optionalInt("offset");
  record.data = readBytes(r.optionalString("data"), r);
}

}  // namespace

std::string_view sentence(ClipboardFailure failure) {
  switch (failure) {
    case ClipboardFailure::unavailable:
      return "No supported text or image is available.";
    case ClipboardFailure::invalid:
      return "Clipboard content exceeds the supported format or size.";
    case ClipboardFailure::busy:
      return "Finish or cancel the current clipboard action first.";
    case ClipboardFailure::changed:
      return "The Mac clipboard changed during transfer. Send again to replace its new contents.";
    case ClipboardFailure::revoked:
      return "Clipboard access ended.";
  }
  // Reached only for a value outside the five enumerators, for example one cast from an integer.
  return "Clipboard access ended.";
}

std::size_t ClipboardPayload::limit(std::string_view mime) {
  // Any mime other than these two gets 0, which make and begin both treat as refusal.
  if (mime == kText) return 65'536;
  if (mime == kPng) return 1'048'576;
  return 0;
}

std::string ClipboardPayload::digest(std::span<const std::uint8_t> bytes) { return sha256Hex(bytes); }

std::expected<ClipboardPayload, ClipboardFailure> ClipboardPayload::make(std::string mime,
                                                                         std::vector<std::uint8_t> data) {
  // An empty payload, or any mime with limit 0, fails here before any content check.
  if (data.empty() || data.size() > limit(mime)) return std::unexpected(ClipboardFailure::invalid);
  if (mime == kText) {
    if (!isValidUtf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
      return std::unexpected(ClipboardFailure::invalid);
  } else if (!isSingleBoundedImage(data)) {
    return std::unexpected(ClipboardFailure::invalid);
  }
  return ClipboardPayload(std::move(mime), std::move(data));
}

std::expected<ClipboardPayload, ClipboardFailure> ClipboardPayload::image(std::vector<std::uint8_t> bytes,
                                                                          const ImageConverter& convert) {
  // PNG bytes are never sent to the converter, so they pass through byte for byte.
  if (startsWithPngSignature(bytes)) return make(std::string(kPng), std::move(bytes));
  // Checked before any decoder sees the bytes: foreign formats are where decoders are most fragile.
  if (bytes.size() > maxConvertibleImageBytes || !convert) return std::unexpected(ClipboardFailure::invalid);
  auto png = convert(bytes);
  if (!png) return std::unexpected(ClipboardFailure::invalid);
  return make(std::string(kPng), std::move(*png));
}

ClipboardRequest ClipboardRequest::make(std::string sessionID, std::string kind,
                                        std::optional<std::string> transferID,
                                        std::optional<std::string> mime, std::optional<std::int64_t> size,
                                        std::optional<std::string> sha256, std::optional<std::int64_t> offset,
                                        std::optional<std::vector<std::uint8_t>> data) {
  // The braces follow the field order: version 1, session, a fresh uppercase id, then the
  // arguments.
  return ClipboardRequest{1,
                          std::move(sessionID),
                          makeUppercaseUUID(),
                          std::move(kind),
                          std::move(transferID),
                          std::move(mime),
                          size,
                          std::move(sha256),
                          offset,
                          std::move(data)};
}

Json ClipboardRequest::toJson() const {
  Json out = Json::object();
  out["version"] = version;
  out["sessionID"] = sessionID;
  out["id"] = id;
  out["kind"] = kind;
  writeOptionals(*this, out);
  return out;
}

std::optional<ClipboardRequest> ClipboardRequest::fromJson(const Json& value) {
  JsonReader r(value);
  ClipboardRequest request;
  auto version = r.requiredInt("version");
  auto sessionID = r.requiredString("sessionID");
  auto id = readUuid(r.requiredString("id"), r);
  auto kind = r.requiredString("kind");
  readOptionals(r, request);
  // Every dereference below happens only after ok(), so none of the required optionals can be
  // empty here.
  if (!r.ok()) return std::nullopt;
  request.version = *version;
  request.sessionID = std::move(*sessionID);
  request.id = std::move(*id);
  request.kind = std::move(*kind);
  return request;
}

std::optional<ClipboardRequest> ClipboardRequest::decode(std::string_view text) {
  const auto json = parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

Json ClipboardReply::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  if (error) out["error"] = *error;
  writeOptionals(*this, out);
  return out;
}

std::optional<ClipboardReply> ClipboardReply::fromJson(const Json& value) {
  JsonReader r(value);
  ClipboardReply reply;
  auto id = readUuid(r.requiredString("id"), r);
  // An error field is optional and carries the failure sentence as text, not a failure code.
  reply.error = r.optionalString("error");
  readOptionals(r, reply);
  if (!r.ok()) return std::nullopt;
  reply.id = std::move(*id);
  return reply;
}

std::optional<ClipboardReply> ClipboardReply::decode(std::string_view text) {
  const auto json = parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

// Upper case so that it compares equal to ids read back through readUuid.
std::string makeUppercaseUUID() { return asciiUppercased(makeLowercaseUUID()); }

}  // namespace varnex::session
