#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Text rules shared by every validator of peer text. All strings are UTF-8; a string that is not
// well-formed UTF-8 never reaches these functions from the wire (the JSON parser refuses it), but the
// functions stay safe on any bytes.
namespace varnex::session {

// String limits count UTF-8 bytes.
[[nodiscard]] inline std::size_t utf8ByteLength(std::string_view text) { return text.size(); }

// UTF-16 code units of the text (an astral scalar counts two); nullopt when the text is not UTF-8.
[[nodiscard]] std::optional<std::size_t> utf16Length(std::string_view text);

[[nodiscard]] bool isValidUtf8(std::string_view text);

// True when any scalar is below U+0020 or is U+007F (C0 controls and DEL). Screens typed text and the
// names in file-transfer and attached-folder records. Invalid UTF-8 counts as a hit.
[[nodiscard]] bool containsControlCharacters(std::string_view text);

// The wider test: true when any scalar has the Unicode general category Cc or Cf (so C1 controls and
// format characters such as U+200B as well). Screens display names, application names and the Mac
// control records. Invalid UTF-8 counts as a hit.
[[nodiscard]] bool containsControlCharacter(std::string_view text);

// The one rule for names of items that come from a peer's folder, both received files and the items and
// name of a shared folder: not empty, UTF-8, neither "." nor "..", no "/" or "\", and no character that
// can disguise a name or break a path, a line or an XML listing: C0 and C1 controls and DEL, the line and
// paragraph separators (U+2028, U+2029), the bidirectional marks, embeddings, overrides and isolates,
// noncharacters (U+FFFE among them), and the invisible format characters (U+200B, U+2060, U+FEFF, ...).
// Joiners (U+200C, U+200D), the soft hyphen, emoji tag characters and variation selectors stay: emoji
// sequences and many scripts need them.
[[nodiscard]] bool isPlainItemName(std::string_view name);

// The text's bytes, for hashing, signing and storing it.
[[nodiscard]] inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Unicode lower-casing of the whole text (locale-independent full case mapping).
[[nodiscard]] std::string lowercased(std::string_view text);

// ASCII-only upper-casing, for hexadecimal digests and identifiers.
[[nodiscard]] std::string asciiUppercased(std::string_view text);

// Text equality under Unicode canonical equivalence (NFC of both sides compared byte for byte).
[[nodiscard]] bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace varnex::session
