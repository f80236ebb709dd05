#pragma once

#include "session/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The attached-folder protocol's records. A device shares one of its folders for reading: it issues an
// `AttachmentGrant`, announces it in an `AttachmentAnnouncement`, and answers each `AttachmentRequest`
// ("stat", "list", "read") with one `AttachmentReply`. One JSON record per text message.
//
// Decoding checks only the shape of a record; the value checks (`AttachmentGrant::valid`,
// `AttachmentItem::valid`) are separate and the receiver calls them.
namespace varnex::attachments {

enum class AttachmentFailure { revoked, invalid, unavailable, changed, capacity };

// The one sentence a reader sees for the failure; only this text travels, in a reply's `error`.
[[nodiscard]] std::string_view errorDescription(AttachmentFailure failure);

inline constexpr double kGrantLifetime = 900;             // seconds of wall-clock time
inline constexpr double kGrantAcceptedLifetime = 901;     // most remaining life a receiver accepts
inline constexpr std::size_t kGrantNameCharacters = 128;  // grapheme clusters kept when a grant is made
inline constexpr std::size_t kMaxNameBytes = 512;
inline constexpr std::int64_t kMaxItemSize = 107'374'182'400;  // 100 GiB
inline constexpr double kMaxModifiedMagnitude = 100'000'000'000;
inline constexpr std::size_t kItemsPerPage = 64;
inline constexpr std::int64_t kMaxPage = 63;
inline constexpr std::int64_t kMaxReadBytes = 9'216;
inline constexpr std::string_view kRootID = "root";

struct AttachmentGrant {
  std::string id;  // UUIDs: written in upper case, read in either case, kept in upper case
  std::string sourceID;
  std::string generation;
  std::string hostID;
  std::string sessionID;
  std::string name;
  double expiresAt = 0;  // seconds since 1970
  bool readOnly = true;

  // A new grant: three fresh identifiers, the first 128 characters of `name`, 900 s of life from `now`.
  [[nodiscard]] static AttachmentGrant make(std::string hostID, std::string sessionID, std::string_view name,
                                            double now);
  // Same host and session, read-only, a name of 1 to 512 bytes, and `now` < `expiresAt` <= `now` + 901.
  [[nodiscard]] bool valid(std::string_view host, std::string_view session, double now) const;

  // All eight fields; texts under canonical equivalence, `expiresAt` by floating-point equality.
  friend bool operator==(const AttachmentGrant& a, const AttachmentGrant& b);

  [[nodiscard]] session::Json toJson() const;
  [[nodiscard]] static std::optional<AttachmentGrant> fromJson(const session::Json& value);
};

struct AttachmentItem {
  std::string id;  // "root" or an identifier issued by the sharing side
  std::string name;
  bool directory = false;
  std::int64_t size = 0;  // bytes; 0 for a folder
  double modified = 0;    // whole seconds since 1970
  std::string etag;       // 64 lower-case hexadecimal digits

  [[nodiscard]] bool valid() const;
  friend bool operator==(const AttachmentItem&, const AttachmentItem&) = default;

  [[nodiscard]] session::Json toJson() const;
  [[nodiscard]] static std::optional<AttachmentItem> fromJson(const session::Json& value);
};

struct AttachmentRequest {
  std::int64_t version = 1;
  std::string id;  // UUID, upper case
  AttachmentGrant grant;
  std::string kind;  // "stat", "list", "read"
  std::string itemID;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> length;
  std::optional<std::string> etag;

  // Version 1 and a fresh identifier.
  [[nodiscard]] static AttachmentRequest make(AttachmentGrant grant, std::string kind, std::string itemID,
                                              std::optional<std::int64_t> page = {},
                                              std::optional<std::int64_t> offset = {},
                                              std::optional<std::int64_t> length = {},
                                              std::optional<std::string> etag = {});

  friend bool operator==(const AttachmentRequest&, const AttachmentRequest&) = default;

  [[nodiscard]] session::Json toJson() const;
  [[nodiscard]] static std::optional<AttachmentRequest> fromJson(const session::Json& value);
  [[nodiscard]] static std::optional<AttachmentRequest> decode(std::string_view text);
};

struct AttachmentReply {
  std::string id;  // the request's identifier, upper case
  std::optional<AttachmentItem> item;
  std::optional<std::vector<AttachmentItem>> items;
  std::optional<std::int64_t> nextPage;
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::string> sha256;
  std::optional<std::string> error;  // a failure's sentence; then no other optional field is present

  // A reply to `id` with every optional field absent.
  [[nodiscard]] static AttachmentReply to(std::string id);
  // The digest a "read" reply carries: SHA-256 of `data` as 64 lower-case hexadecimal digits.
  [[nodiscard]] static std::string sha256Hex(std::span<const std::uint8_t> data);

  friend bool operator==(const AttachmentReply&, const AttachmentReply&) = default;

  [[nodiscard]] session::Json toJson() const;
  [[nodiscard]] static std::optional<AttachmentReply> fromJson(const session::Json& value);
  [[nodiscard]] static std::optional<AttachmentReply> decode(std::string_view text);
};

struct AttachmentAnnouncement {
  std::string kind;  // "share" is the one kind the host knows
  std::optional<AttachmentGrant> grant;

  friend bool operator==(const AttachmentAnnouncement&, const AttachmentAnnouncement&) = default;

  [[nodiscard]] session::Json toJson() const;
  [[nodiscard]] static std::optional<AttachmentAnnouncement> fromJson(const session::Json& value);
  [[nodiscard]] static std::optional<AttachmentAnnouncement> decode(std::string_view text);
};

// JSON text of a record (compact, keys sorted); nullopt when a text is not UTF-8.
[[nodiscard]] std::optional<std::string> encode(const session::Json& record);

// The first `count` user-perceived characters (grapheme clusters) of UTF-8 text.
[[nodiscard]] std::string firstCharacters(std::string_view text, std::size_t count);

// The text in Unicode canonical composition (NFC); the input unchanged when it is not UTF-8.
[[nodiscard]] std::string composed(std::string_view text);

}  // namespace varnex::attachments
