#include "viewer/utf8_repair.h"

#include <cstddef>

namespace varnex::viewer {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

struct ByteRange {
  std::uint8_t low;
  std::uint8_t high;
  [[nodiscard]] bool holds(std::uint8_t b) const { return b >= low && b <= high; }
};

constexpr ByteRange kContinuation{0x80, 0xBF};

// How many bytes the sequence led by `lead` has, and the range its second byte must lie in (the
// later ones are plain continuation bytes); 0 for a byte that cannot lead.
struct Lead {
  std::size_t length = 0;
  ByteRange second = kContinuation;
};

Lead classify(std::uint8_t lead) {
  if (lead < 0x80) return {1, kContinuation};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, kContinuation};
  if (lead == 0xE0) return {3, {0xA0, 0xBF}};  // no overlong forms
  if (lead == 0xED) return {3, {0x80, 0x9F}};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, kContinuation};
  if (lead == 0xF0) return {4, {0x90, 0xBF}};
  if (lead == 0xF4) return {4, {0x80, 0x8F}};  // nothing above U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {4, kContinuation};
  return {};
}

}  // namespace

std::string repairedUtf8String(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Lead lead = classify(bytes[at]);
    if (lead.length == 0) {
      text += kReplacement;
      ++at;
      continue;
    }
    std::size_t taken = 1;
    while (taken < lead.length && at + taken < bytes.size() &&
           (taken == 1 ? lead.second : kContinuation).holds(bytes[at + taken]))
      ++taken;
    if (taken == lead.length) {
      text.append(reinterpret_cast<const char*>(bytes.data() + at), taken);
    } else {
      text += kReplacement;  // the lead and the continuation bytes that fitted, as one
    }
    at += taken;
  }
  return text;
}

std::string repairedUtf8String(const std::uint8_t* start, const std::uint8_t* end) {
  if (start == nullptr || end == nullptr || end < start) return {};
  return repairedUtf8String(std::span<const std::uint8_t>(start, end));
}

}  // namespace varnex::viewer
