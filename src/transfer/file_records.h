#pragma once

#include "session/json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The records with which whole files move between the host and a viewer device, in either direction,
// and the manifest check that every side applies before any byte moves.
namespace varnex::transfer {

using session::Json;

enum class FileTransferDirection { mobileToMac, macToMobile };  // "mobile-to-mac", "mac-to-mobile"

[[nodiscard]] std::string_view wireValue(FileTransferDirection direction);

enum class TransferFailure {
  invalid,    // a message breaks a rule or does not fit the transfer's state
  conflict,   // an entry with the manifest's name already exists in the destination folder
  storage,    // the folder cannot be used, or a read, write or flush failed
  integrity,  // the stored bytes do not match the manifest, or the staging file changed underneath
  revoked,    // file receiving was withdrawn
};

// The reply sentence of a failure: only a name conflict is told apart from every other failure.
[[nodiscard]] std::string_view sentence(TransferFailure failure);

// Lower-case hexadecimal SHA-256 of bytes, the one digest form of chunks and whole files.
[[nodiscard]] std::string hashHex(std::span<const std::uint8_t> bytes);

struct FileManifest {
  static constexpr std::int64_t maximumSize = 107'374'182'400;  // 100 GiB
  static constexpr std::size_t maximumNameBytes = 240;

  std::string id;    // UUID text; the transfer's messages repeat it character for character
  std::string name;  // one path component at the destination
  std::int64_t size = 0;
  std::string sha256;  // of the whole file, 64 lower-case hexadecimal digits

  friend bool operator==(const FileManifest&, const FileManifest&) = default;

  [[nodiscard]] bool valid() const;
  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<FileManifest> fromJson(const Json& value);
};

// The prefix of the receiver's staging files; no manifest name may begin with it.
inline constexpr std::string_view kStagingPrefix = ".brevont-";

struct FileMessage {
  static constexpr std::size_t maximumBytes = 16'384;     // one message as received
  static constexpr std::size_t maximumDataText = 12'288;  // base64 text of one chunk
  static constexpr std::size_t maximumChunk = 9'216;      // decoded bytes of one chunk

  std::int64_t version = 1;
  std::string sessionID;
  std::optional<FileTransferDirection> direction;  // absent reads as mobile-to-mac
  std::string kind;  // "begin", "chunk", "commit", "cancel"; the host's sender also uses "pause", "resume"
  std::string transferID;
  std::optional<FileManifest> manifest;
  std::optional<std::int64_t> offset;
  std::optional<std::string> data;  // standard base64 of the chunk
  std::optional<std::string> sha256;
  std::optional<std::string> grantID;  // UUID: written in upper case, read in either case, kept upper

  friend bool operator==(const FileMessage&, const FileMessage&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<FileMessage> fromJson(const Json& value);
  [[nodiscard]] static std::optional<FileMessage> decode(std::string_view text);
};

struct FileReply {
  std::string transferID;  // empty when the message could not be read
  std::optional<FileTransferDirection> direction;
  std::string status;  // "ready", "complete", "cancelled", "error"
  std::int64_t offset = 0;
  std::optional<std::string> error;

  friend bool operator==(const FileReply&, const FileReply&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<FileReply> fromJson(const Json& value);
  [[nodiscard]] static std::optional<FileReply> decode(std::string_view text);
};

struct FileReceiveAvailability {
  static constexpr std::string_view channel = "varnex.file-delivery.v1";
  static constexpr std::size_t maximumBytes = 512;
  static constexpr std::size_t maximumExportFolderBytes = 96;

  enum class Kind { available, destination };

  std::int64_t version = 1;
  std::string sessionID;
  Kind kind = Kind::available;
  std::optional<std::string> grantID;  // UUID, kept in upper case
  std::optional<bool> supportsPause;
  std::optional<std::string> exportFolder;

  friend bool operator==(const FileReceiveAvailability&, const FileReceiveAvailability&) = default;

  [[nodiscard]] Json toJson() const;
  // Decodes and checks one announcement for the session; nullopt on any failure, with no reason.
  [[nodiscard]] static std::optional<FileReceiveAvailability> decode(std::string_view text,
                                                                     std::string_view sessionID);
};

}  // namespace varnex::transfer
