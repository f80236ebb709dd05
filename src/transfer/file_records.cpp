/*
 * Converts the file-transfer records to and from JSON and holds the manifest check. Every decoder
 * reads all of its fields through one JsonReader, which collects failures, and only after `r.ok()`
 * moves the required values out of their optionals. A missing or ill-typed required field, or a
 * malformed grant UUID, therefore makes the whole record nullopt. Messages and replies are parsed
 * from text and then built by `fromJson`. Availability decoding also caps the size and matches
 * version and session, then checks how kind, grant and export folder fit together.
 */
#include "transfer/file_records.h"

#include "session/digest.h"
#include "session/identifier.h"
#include "session/text.h"

namespace varnex::transfer {
namespace {

using session::JsonReader;

// Only the exact lower-case wire strings are recognised; "Mobile-To-Mac" or a number gives
// nullopt.
std::optional<FileTransferDirection> directionFromJson(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "mobile-to-mac") return FileTransferDirection::mobileToMac;
  if (text == "mac-to-mobile") return FileTransferDirection::macToMobile;
  return std::nullopt;
}

std::optional<FileReceiveAvailability::Kind> kindFromJson(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "available") return FileReceiveAvailability::Kind::available;
  if (text == "destination") return FileReceiveAvailability::Kind::destination;
  return std::nullopt;
}

// An optional UUID field: any letter case on the wire, kept in upper case; a malformed one fails the record.
std::optional<std::string> optionalUuid(JsonReader& r, std::string_view key) {
  auto text = r.optionalString(key);
  if (!text) return std::nullopt;
  // `require(false)` marks the reader as failed, so the enclosing record's `r.ok()` check rejects
  // it, not just this field.
  if (!r.require(session::isIdentifierText(*text))) return std::nullopt;
  return session::asciiUppercased(*text);
}

}  // namespace

std::string_view wireValue(FileTransferDirection direction) {
  switch (direction) {
    case FileTransferDirection::mobileToMac:
      return "mobile-to-mac";
    case FileTransferDirection::macToMobile:
      return "mac-to-mobile";
  }
  // Reached only for a value outside the two enumerators, such as one cast from an integer; it
  // answers like an absent direction.
  return "mobile-to-mac";
}

std::string_view sentence(TransferFailure failure) {
  switch (failure) {
    case TransferFailure::conflict:
      return "A file with this name already exists. Choose another name.";
    case TransferFailure::invalid:
    case TransferFailure::storage:
    case TransferFailure::integrity:
    case TransferFailure::revoked:
      return "The transfer could not be verified or saved. No destination file was replaced.";
  }
  // Reached only for a value outside the enumerators; it gives the general sentence, so no unknown
  // failure is shown as a conflict.
  return "The transfer could not be verified or saved. No destination file was replaced.";
}

std::string hashHex(std::span<const std::uint8_t> bytes) { return session::sha256Hex(bytes); }

// Comparing as unsigned also rejects negative sizes: -1 becomes 2^64-1, far above `maximumSize`.
// The staging-prefix rule keeps a received name from matching a receiver's ".brevont-<id>.partial"
// file.
bool FileManifest::valid() const {
  // The shared name rule: a right-to-left override can disguise "invoice\u202Efdp.exe", a zero-width
  // space can make two names look the same; joiners of emoji sequences stay.
  return session::isIdentifierText(id) && name.size() <= maximumNameBytes && session::isPlainItemName(name) &&
         !name.starts_with(kStagingPrefix) &&
         static_cast<std::uint64_t>(size) <= static_cast<std::uint64_t>(maximumSize) &&
         session::isLowercaseSha256Hex(sha256);
}

Json FileManifest::toJson() const {
  return Json{{"id", id}, {"name", name}, {"size", size}, {"sha256", sha256}};
}

// Builds a manifest of any content once all four fields are present with the right types;
// `valid()` is not applied here, and the receiver's `begin` calls it.
std::optional<FileManifest> FileManifest::fromJson(const Json& value) {
  JsonReader r(value);
  auto id = r.requiredString("id");
  auto name = r.requiredString("name");
  auto size = r.requiredInt("size");
  auto sha256 = r.requiredString("sha256");
  if (!r.ok()) return std::nullopt;
  return FileManifest{std::move(*id), std::move(*name), *size, std::move(*sha256)};
}

Json FileMessage::toJson() const {
  Json out = Json::object();
  out["version"] = version;
  out["sessionID"] = sessionID;
  if (direction) out["direction"] = wireValue(*direction);
  out["kind"] = kind;
  out["transferID"] = transferID;
  if (manifest) out["manifest"] = manifest->toJson();
  if (offset) out["offset"] = *offset;
  if (data) out["data"] = *data;
  if (sha256) out["sha256"] = *sha256;
  if (grantID) out["grantID"] = *grantID;
  return out;
}

// Neither the version nor the kind is checked here; `FileReceiver::handle` refuses versions other
// than 1 and unknown kinds. An absent offset stays nullopt, and `chunk` then finds it unequal to
// the current offset.
std::optional<FileMessage> FileMessage::fromJson(const Json& value) {
  JsonReader r(value);
  FileMessage message;
  auto version = r.requiredInt("version");
  auto sessionID = r.requiredString("sessionID");
  message.direction = r.optional("direction", directionFromJson);
  auto kind = r.requiredString("kind");
  auto transferID = r.requiredString("transferID");
  message.manifest = r.optional("manifest", FileManifest::fromJson);
  message.offset = r.optionalInt("offset");
  message.data = r.optionalString("data");
  message.sha256 = r.optionalString("sha256");
  // Only the grant is format-checked; `data` and `sha256` are accepted as any string and judged
  // later by the receiver.
  message.grantID = optionalUuid(r, "grantID");
  if (!r.ok()) return std::nullopt;
  message.version = *version;
  message.sessionID = std::move(*sessionID);
  message.kind = std::move(*kind);
  message.transferID = std::move(*transferID);
  return message;
}

// No length cap is applied here; `FileReceiver::consume` refuses text over `maximumBytes` before
// calling this.
std::optional<FileMessage> FileMessage::decode(std::string_view text) {
  const auto json = session::parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

Json FileReply::toJson() const {
  Json out = Json::object();
  out["transferID"] = transferID;
  if (direction) out["direction"] = wireValue(*direction);
  out["status"] = status;
  // Always written, even when 0, because `fromJson` requires it.
  out["offset"] = offset;
  if (error) out["error"] = *error;
  return out;
}

std::optional<FileReply> FileReply::fromJson(const Json& value) {
  JsonReader r(value);
  FileReply reply;
  auto transferID = r.requiredString("transferID");
  reply.direction = r.optional("direction", directionFromJson);
  auto status = r.requiredString("status");
  auto offset = r.requiredInt("offset");
  reply.error = r.optionalString("error");
  if (!r.ok()) return std::nullopt;
  reply.transferID = std::move(*transferID);
  reply.status = std::move(*status);
  reply.offset = *offset;
  return reply;
}

std::optional<FileReply> FileReply::decode(std::string_view text) {
  const auto json = session::parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

Json FileReceiveAvailability::toJson() const {
  Json out = Json::object();
  out["version"] = version;
  out["sessionID"] = sessionID;
  // Any kind other than `available` is written as "destination".
  out["kind"] = kind == Kind::available ? "available" : "destination";
  if (grantID) out["grantID"] = *grantID;
  if (supportsPause) out["supportsPause"] = *supportsPause;
  if (exportFolder) out["exportFolder"] = *exportFolder;
  return out;
}

std::optional<FileReceiveAvailability> FileReceiveAvailability::decode(std::string_view text,
                                                                       std::string_view sessionID) {
  // Checked before parsing, so a 513-byte text never reaches the JSON parser.
  if (text.size() > maximumBytes) return std::nullopt;
  const auto json = session::parseJson(text);
  if (!json) return std::nullopt;
  JsonReader r(*json);
  FileReceiveAvailability record;
  auto version = r.requiredInt("version");
  auto session = r.requiredString("sessionID");
  auto kind = r.required("kind", kindFromJson);
  record.grantID = optionalUuid(r, "grantID");
  record.supportsPause = r.optionalBool("supportsPause");
  record.exportFolder = r.optionalString("exportFolder");
  // The dereferences are reached only once `r.ok()` holds, thanks to short-circuit evaluation. A
  // record for another session or version is dropped like a malformed one.
  if (!r.ok() || *version != 1 || *session != sessionID) return std::nullopt;
  record.sessionID = std::move(*session);
  record.kind = *kind;
  // An `available` record must not carry a grant, while a `destination` record without an export
  // folder may omit one.
  if (record.kind == Kind::available && record.grantID) return std::nullopt;
  // An export folder is kept only on a `destination` record with a grant, is 1 to 96 bytes and has
  // no control character; a 97-byte folder rejects the whole record.
  if (record.exportFolder) {
    const auto& folder = *record.exportFolder;
    if (record.kind != Kind::destination || !record.grantID || folder.empty() ||
        folder.size() > maximumExportFolderBytes || session::containsControlCharacter(folder))
      return std::nullopt;
  }
  return record;
}

}  // namespace varnex::transfer
