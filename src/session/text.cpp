#include "session/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace varnex::session {
namespace {

// Walks the scalars of `text`, calling `visit` for each until it returns true. Returns false when the
// text is not well-formed UTF-8 (surrogates and overlong forms included), true otherwise.
template <class Visit>
bool forEachScalar(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0) return false;
    if (visit(scalar)) return true;
  }
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  return forEachScalar(text, [](UChar32) { return false; });
}

std::optional<std::size_t> utf16Length(std::string_view text) {
  std::size_t units = 0;
  const bool valid = forEachScalar(text, [&](UChar32 scalar) {
    units += scalar > 0xFFFF ? 2 : 1;
    return false;
  });
  if (!valid) return std::nullopt;
  return units;
}

bool containsControlCharacters(std::string_view text) {
  bool hit = false;
  const bool valid = forEachScalar(text, [&](UChar32 scalar) {
    hit = scalar < 0x20 || scalar == 0x7F;
    return hit;
  });
  return hit || !valid;
}

bool containsControlCharacter(std::string_view text) {
  bool hit = false;
  const bool valid = forEachScalar(text, [&](UChar32 scalar) {
    const auto category = u_charType(scalar);
    hit = category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
    return hit;
  });
  return hit || !valid;
}

namespace {

bool keptFormatCharacter(UChar32 scalar) {
  return scalar == 0x200C || scalar == 0x200D || scalar == 0x00AD || (scalar >= 0xE0020 && scalar <= 0xE007F);
}

bool misleadsInName(UChar32 scalar) {
  if (U_IS_UNICODE_NONCHAR(scalar)) return true;
  const auto category = u_charType(scalar);
  if (category == U_CONTROL_CHAR) return true;
  // The line and paragraph separators are no controls to Unicode (Zl, Zp), but they break a name's line in a
  // listing or a status line as a newline does.
  if (category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR) return true;
  // Every bidirectional control (marks, embeddings, overrides, isolates) is a format character, and so
  // are the invisible ones that make two names look alike.
  return category == U_FORMAT_CHAR && !keptFormatCharacter(scalar);
}

}  // namespace

bool isPlainItemName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
    return false;
  bool hit = false;
  const bool valid = forEachScalar(name, [&](UChar32 scalar) {
    hit = misleadsInName(scalar);
    return hit;
  });
  return valid && !hit;
}

std::string lowercased(std::string_view text) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

std::string asciiUppercased(std::string_view text) {
  std::string result(text);
  for (auto& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  auto left = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size()))), status);
  auto right = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size()))), status);
  return U_SUCCESS(status) && left == right;
}

}  // namespace varnex::session
