#include "session/desktop_audio_sdp.h"

#include "session/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace varnex::session::DesktopAudioSDP {
namespace {

// Splits at every separator; a trailing separator yields a final empty line so joining restores the text.
std::vector<std::string> splitLines(std::string_view text, std::string_view separator) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    lines.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// Tab and the Unicode space separators (general category Zs: U+0020, U+00A0, U+2000..U+200A, U+3000, ...).
bool isTrimmedSpace(UChar32 scalar) { return scalar == '\t' || u_charType(scalar) == U_SPACE_SEPARATOR; }

// Trims those spaces from both ends, scalar by scalar; a byte that is not UTF-8 stops the trim.
std::string_view trimSpaces(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 scalar = 0;
    U8_NEXT(bytes, next, length, scalar);
    if (scalar < 0 || !isTrimmedSpace(scalar)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 scalar = 0;
    U8_PREV(bytes, begin, previous, scalar);
    if (scalar < 0 || !isTrimmedSpace(scalar)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The parameters of a format line: split at ";", each trimmed, empty ones dropped.
std::vector<std::string> formatParameters(std::string_view text) {
  std::vector<std::string> pieces;
  for (const auto& raw : splitLines(text, ";")) {
    const auto piece = trimSpaces(raw);
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  return pieces;
}

bool isOpusStereoMapping(std::string_view line) {
  return line.starts_with("a=rtpmap:") && lowercased(line).ends_with(" opus/48000/2");
}

}  // namespace

std::string enableStereoOpus(std::string_view sdp, bool receiving) {
  // Descriptions are far below this in practice; ICU's scalar walk takes 32-bit offsets.
  if (sdp.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(sdp);
  const std::string_view separator = sdp.contains("\r\n") ? "\r\n" : "\n";
  auto lines = splitLines(sdp, separator);

  std::size_t audio = 0;
  while (audio < lines.size() && !lines[audio].starts_with("m=audio ")) ++audio;
  if (audio == lines.size()) return std::string(sdp);
  std::size_t sectionEnd = audio + 1;
  while (sectionEnd < lines.size() && !lines[sectionEnd].starts_with("m=")) ++sectionEnd;

  std::optional<std::size_t> mapping;
  for (std::size_t i = audio + 1; i < sectionEnd && !mapping; ++i) {
    if (isOpusStereoMapping(lines[i])) mapping = i;
  }
  if (!mapping) return std::string(sdp);
  const std::string& mappingLine = lines[*mapping];
  const std::size_t space = mappingLine.find(' ');  // present: the mapping ends in " opus/48000/2"
  const std::string payloadType = mappingLine.substr(9, space - 9);  // after "a=rtpmap:", as written

  const std::string prefix = "a=fmtp:" + payloadType + " ";
  std::optional<std::size_t> format;
  for (std::size_t i = audio + 1; i < sectionEnd && !format; ++i) {
    if (lines[i].starts_with(prefix)) format = i;
  }

  const std::string_view name = receiving ? "stereo=" : "sprop-stereo=";
  std::vector<std::string> parameters;
  if (format) {
    for (auto& piece : formatParameters(std::string_view(lines[*format]).substr(prefix.size()))) {
      if (!piece.starts_with(name)) parameters.push_back(std::move(piece));
    }
  }
  parameters.push_back(std::string(name) + "1");
  std::string formatLine = prefix + join(parameters, ";");

  if (format) {
    lines[*format] = std::move(formatLine);
  } else {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*mapping) + 1, std::move(formatLine));
  }
  return join(lines, separator);
}

}  // namespace varnex::session::DesktopAudioSDP
