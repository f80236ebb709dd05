/*
 * Test helpers for file delivery: reproducible byte patterns, a DevicePeer that turns its content
 * into begin, chunk and other messages as JSON wire text, and helpers that list and read what the
 * receiver wrote into a TemporaryFolder. Every DevicePeer message carries the same session and
 * transfer IDs, so a test sends begin(), then chunks() in order, then plain() messages. The
 * manifest's size and hash are taken from content when begin() is called, so content must be set
 * first.
 */
#pragma once

#include "session/base64.h"
#include "session/identifier.h"
#include "session/json.h"
#include "session/text.h"
#include "transfer/file_records.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

// Plays a device that sends one file to the host's receiver: builds its messages as wire text.
namespace varnex::testing_support {

// Xorshift32 bytes, each the low 8 bits of the state after one step; the same size and seed always
// give the same bytes, and seed 0 starts from state 1.
inline std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761U + 1;
  for (auto& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return out;
}

struct DevicePeer {
  std::string sessionID = "session-files";
  // A fresh random UUID for each peer, upper-cased.
  std::string transferID = session::asciiUppercased(session::makeLowercaseUUID());
  std::string name = "photo.jpg";
  std::vector<std::uint8_t> content;

  transfer::FileMessage base(std::string kind) const {
    transfer::FileMessage message;
    message.sessionID = sessionID;
    message.kind = std::move(kind);
    message.transferID = transferID;
    return message;
  }
  transfer::FileManifest manifest() const {
    return {transferID, name, static_cast<std::int64_t>(content.size()), transfer::hashHex(content)};
  }
  static std::string text(const transfer::FileMessage& message) {
    return *session::encodeJson(message.toJson());
  }

  std::string begin() const {
    auto message = base("begin");
    message.manifest = manifest();
    return text(message);
  }
  // Offset and size must lie within content; sha256 hashes only this chunk's bytes, not the whole
  // file.
  std::string chunk(std::size_t offset, std::size_t size) const {
    const auto bytes = std::span(content).subspan(offset, size);
    auto message = base("chunk");
    message.offset = static_cast<std::int64_t>(offset);
    message.data = session::base64Encode(bytes);
    message.sha256 = transfer::hashHex(bytes);
    return text(message);
  }
  std::string plain(std::string kind) const { return text(base(std::move(kind))); }
  // Every chunk of the file, in order, 9,216 bytes at a time.
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    // For example, 20,000 bytes give chunks at 0, 9,216 and 18,432, the last 1,568 bytes long;
    // empty content gives no chunks.
    for (std::size_t at = 0; at < content.size(); at += transfer::FileMessage::maximumChunk)
      out.push_back(chunk(at, std::min(transfer::FileMessage::maximumChunk, content.size() - at)));
    return out;
  }
};

// File names only, one level deep; throws if the folder cannot be opened.
inline std::set<std::string> folderEntries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

inline std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh private folder under the temporary directory, removed with everything in it at the end.
struct TemporaryFolder {
  std::filesystem::path path;
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnex-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place and creates the folder with owner-only permissions.
    path = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

}  // namespace varnex::testing_support
