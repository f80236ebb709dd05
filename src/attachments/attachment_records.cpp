/*
 * Defines the records of the attached-folder protocol (grant, item, request, reply and
 * announcement) and the text helpers they need. Each record writes itself with toJson. fromJson
 * reads every field through one JsonReader and returns nothing when a required field is missing,
 * has the wrong type or fails a require check; decode parses text and then calls fromJson.
 * Identifiers it makes, and the UUID fields it reads, are kept in upper case, so equal identifiers
 * compare as equal texts. Names are limited in bytes, cut by user-perceived characters with ICU,
 * and composed to NFC for sorting.
 */
#include "attachments/attachment_records.h"

#include "session/base64.h"
#include "session/digest.h"
#include "session/identifier.h"
#include "session/text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace varnex::attachments {
namespace {

using session::Json;
using session::JsonReader;

std::string upperUUID() { return session::asciiUppercased(session::makeLowercaseUUID()); }

// A UUID field: either case on the wire, kept in upper case so that comparing texts compares identifiers.
std::optional<std::string> readUuid(const std::optional<std::string>& text, JsonReader& r) {
  // An absent field is reported by the reader itself; a present one that is not an identifier
  // marks the reader as failed here.
  if (!text) return std::nullopt;
  if (!r.require(session::isIdentifierText(*text))) return std::nullopt;
  return session::asciiUppercased(*text);
}

// The limit counts bytes, not characters, so a two-byte character counts as 2.
bool nameWithinLimit(std::string_view name) { return !name.empty() && name.size() <= kMaxNameBytes; }

}  // namespace

std::string_view errorDescription(AttachmentFailure failure) {
  switch (failure) {
    case AttachmentFailure::revoked:
      return "This folder grant ended. Share the folder again on the mobile device.";
    case AttachmentFailure::invalid:
      return "The folder request was rejected.";
    case AttachmentFailure::unavailable:
      return "The folder is unavailable. Check its connection and keep Varnex open.";
    case AttachmentFailure::changed:
      return "The item changed locally. Refresh the folder and open it again.";
    case AttachmentFailure::capacity:
      return "This folder exceeds the current workspace limit. Choose a smaller subfolder.";
  }
  // Reached only for a value outside the enumeration.
  return "The folder request was rejected.";
}

// Cuts text after count user-perceived characters, found with ICU's character break iterator and
// the root locale, so "e" + U+0301 counts as one. "Photos" with count 3 gives "Pho". Text with
// fewer characters, or an ICU failure, comes back unchanged.
std::string firstCharacters(std::string_view text, std::size_t count) {
  UErrorCode status = U_ZERO_ERROR;
  const auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) return std::string(text);
  breaks->setText(unicode);
  std::int32_t end = breaks->first();
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t next = breaks->next();
    if (next == icu::BreakIterator::DONE) return std::string(text);
    end = next;
  }
  std::string out;
  // end is a UTF-16 index from the iterator, the same unit UnicodeString indexes by.
  unicode.tempSubString(0, end).toUTF8String(out);
  return out;
}

std::string composed(std::string_view text) {
  // Invalid UTF-8 is returned as it stands and never altered. Valid text is composed: "e" + U+0301
  // becomes U+00E9.
  if (!session::isValidUtf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const auto result = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  result.toUTF8String(out);
  return out;
}

std::optional<std::string> encode(const Json& record) {
  auto text = session::encodeJson(record);
  // Empty when the record cannot be encoded.
  if (!text) return std::nullopt;
  return std::move(*text);
}

// ---- AttachmentGrant

AttachmentGrant AttachmentGrant::make(std::string hostID, std::string sessionID, std::string_view name,
                                      double now) {
  // id, sourceID and generation are each a fresh upper-case UUID. The name is cut to
  // kGrantNameCharacters, expiry is now + kGrantLifetime, and every grant made here is read-only.
  return AttachmentGrant{upperUUID(),          upperUUID(),
                         upperUUID(),          std::move(hostID),
                         std::move(sessionID), firstCharacters(name, kGrantNameCharacters),
                         now + kGrantLifetime, true};
}

bool AttachmentGrant::valid(std::string_view host, std::string_view session, double now) const {
  // Host and session compare canonically. The expiry must lie in the future but no more than
  // kGrantAcceptedLifetime ahead: at now = 1000 and an accepted lifetime L, it must fall in (1000,
  // 1000 + L].
  return session::canonicallyEqual(hostID, host) && session::canonicallyEqual(sessionID, session) &&
         readOnly && nameWithinLimit(name) && now < expiresAt && expiresAt <= now + kGrantAcceptedLifetime;
}

bool operator==(const AttachmentGrant& a, const AttachmentGrant& b) {
  // The three UUID fields compare as exact texts, which is sound because make and readUuid keep
  // them in upper case. The expiry must be the identical number.
  return a.id == b.id && a.sourceID == b.sourceID && a.generation == b.generation &&
         session::canonicallyEqual(a.hostID, b.hostID) &&
         session::canonicallyEqual(a.sessionID, b.sessionID) && session::canonicallyEqual(a.name, b.name) &&
         a.expiresAt == b.expiresAt && a.readOnly == b.readOnly;
}

Json AttachmentGrant::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["sourceID"] = sourceID;
  out["generation"] = generation;
  out["hostID"] = hostID;
  out["sessionID"] = sessionID;
  out["name"] = name;
  out["expiresAt"] = expiresAt;
  out["readOnly"] = readOnly;
  return out;
}

// Only the three UUID fields are checked as identifiers here; every field is read before ok() so
// each failure is recorded.
std::optional<AttachmentGrant> AttachmentGrant::fromJson(const Json& value) {
  JsonReader r(value);
  auto id = readUuid(r.requiredString("id"), r);
  auto sourceID = readUuid(r.requiredString("sourceID"), r);
  auto generation = readUuid(r.requiredString("generation"), r);
  auto hostID = r.requiredString("hostID");
  auto sessionID = r.requiredString("sessionID");
  auto name = r.requiredString("name");
  auto expiresAt = r.requiredDouble("expiresAt");
  auto readOnly = r.requiredBool("readOnly");
  if (!r.ok()) return std::nullopt;
  return AttachmentGrant{std::move(*id),
                         std::move(*sourceID),
                         std::move(*generation),
                         std::move(*hostID),
                         std::move(*sessionID),
                         std::move(*name),
                         *expiresAt,
                         *readOnly};
}

// ---- AttachmentItem

bool AttachmentItem::valid() const {
  // An item's id is either the root identifier or an identifier issued by the store.
  const bool idOk = id == kRootID || session::isIdentifierText(id);
  const bool nameOk = nameWithinLimit(name) && name != "." && name != ".." &&
                      name.find_first_of("/\\") == std::string::npos &&
                      !session::containsControlCharacters(name);
  // Read as unsigned, so a negative size is out of range too.
  const bool sizeOk = static_cast<std::uint64_t>(size) <= static_cast<std::uint64_t>(kMaxItemSize) &&
                      (!directory || size == 0);
  // Modification time must be finite and smaller in magnitude than kMaxModifiedMagnitude.
  const bool modifiedOk = std::isfinite(modified) && std::fabs(modified) < kMaxModifiedMagnitude;
  return idOk && nameOk && sizeOk && modifiedOk && session::isLowercaseSha256Hex(etag);
}

Json AttachmentItem::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["directory"] = directory;
  out["size"] = size;
  out["modified"] = modified;
  out["etag"] = etag;
  return out;
}

// Checks presence and types only; the limits in valid() are not applied here.
std::optional<AttachmentItem> AttachmentItem::fromJson(const Json& value) {
  JsonReader r(value);
  auto id = r.requiredString("id");
  auto name = r.requiredString("name");
  auto directory = r.requiredBool("directory");
  auto size = r.requiredInt("size");
  auto modified = r.requiredDouble("modified");
  auto etag = r.requiredString("etag");
  if (!r.ok()) return std::nullopt;
  return AttachmentItem{std::move(*id), std::move(*name), *directory, *size, *modified, std::move(*etag)};
}

// ---- AttachmentRequest

AttachmentRequest AttachmentRequest::make(AttachmentGrant grant, std::string kind, std::string itemID,
                                          std::optional<std::int64_t> page,
                                          std::optional<std::int64_t> offset,
                                          std::optional<std::int64_t> length,
                                          std::optional<std::string> etag) {
  // Version 1 and a fresh upper-case request id; the optional fields are passed through as given.
  return AttachmentRequest{1,    upperUUID(), std::move(grant), std::move(kind), std::move(itemID),
                           page, offset,      length,           std::move(etag)};
}

Json AttachmentRequest::toJson() const {
  Json out = Json::object();
  out["version"] = version;
  out["id"] = id;
  out["grant"] = grant.toJson();
  out["kind"] = kind;
  out["itemID"] = itemID;
  // Optional fields are left out when absent instead of being written as null.
  if (page) out["page"] = *page;
  if (offset) out["offset"] = *offset;
  if (length) out["length"] = *length;
  if (etag) out["etag"] = *etag;
  return out;
}

std::optional<AttachmentRequest> AttachmentRequest::fromJson(const Json& value) {
  JsonReader r(value);
  auto version = r.requiredInt("version");
  auto id = readUuid(r.requiredString("id"), r);
  // The nested grant is read with AttachmentGrant::fromJson, so its UUID fields are upper-cased
  // too.
  auto grant = r.required("grant", AttachmentGrant::fromJson);
  auto kind = r.requiredString("kind");
  auto itemID = r.requiredString("itemID");
  auto page = r.optionalInt("page");
  auto offset = r.optionalInt("offset");
  auto length = r.optionalInt("length");
  auto etag = r.optionalString("etag");
  if (!r.ok()) return std::nullopt;
  return AttachmentRequest{
      *version, std::move(*id), std::move(*grant), std::move(*kind), std::move(*itemID), page,
      offset,   length,         std::move(etag)};
}

std::optional<AttachmentRequest> AttachmentRequest::decode(std::string_view text) {
  const auto json = session::parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

// ---- AttachmentReply

AttachmentReply AttachmentReply::to(std::string id) {
  // Every optional field starts empty; the store fills in item, items, nextPage, data, sha256 or
  // error.
  AttachmentReply reply;
  reply.id = std::move(id);
  return reply;
}

std::string AttachmentReply::sha256Hex(std::span<const std::uint8_t> data) {
  return session::sha256Hex(data);
}

Json AttachmentReply::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  if (item) out["item"] = item->toJson();
  if (items) {
    Json list = Json::array();
    for (const auto& entry : *items) list.push_back(entry.toJson());
    out["items"] = std::move(list);
  }
  if (nextPage) out["nextPage"] = *nextPage;
  // Bytes travel as base64 text.
  if (data) out["data"] = session::base64Encode(*data);
  if (sha256) out["sha256"] = *sha256;
  if (error) out["error"] = *error;
  return out;
}

std::optional<AttachmentReply> AttachmentReply::fromJson(const Json& value) {
  JsonReader r(value);
  AttachmentReply reply;
  auto id = readUuid(r.requiredString("id"), r);
  reply.item = r.optional("item", AttachmentItem::fromJson);
  reply.items = r.optionalList("items", AttachmentItem::fromJson);
  reply.nextPage = r.optionalInt("nextPage");
  // A data field that is not valid base64 marks the reader as failed, so the whole reply is
  // rejected.
  if (auto text = r.optionalString("data")) {
    reply.data = session::base64Decode(*text);
    r.require(reply.data.has_value());
  }
  reply.sha256 = r.optionalString("sha256");
  reply.error = r.optionalString("error");
  if (!r.ok()) return std::nullopt;
  // The id is taken only after every field passed.
  reply.id = std::move(*id);
  return reply;
}

std::optional<AttachmentReply> AttachmentReply::decode(std::string_view text) {
  const auto json = session::parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

// ---- AttachmentAnnouncement

Json AttachmentAnnouncement::toJson() const {
  Json out = Json::object();
  out["kind"] = kind;
  if (grant) out["grant"] = grant->toJson();
  return out;
}

std::optional<AttachmentAnnouncement> AttachmentAnnouncement::fromJson(const Json& value) {
  JsonReader r(value);
  auto kind = r.requiredString("kind");
  // kind is required; the grant is optional, and when present it must parse.
  auto grant = r.optional("grant", AttachmentGrant::fromJson);
  if (!r.ok()) return std::nullopt;
  return AttachmentAnnouncement{std::move(*kind), std::move(grant)};
}

std::optional<AttachmentAnnouncement> AttachmentAnnouncement::decode(std::string_view text) {
  const auto json = session::parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

}  // namespace varnex::attachments
