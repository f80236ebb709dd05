#include "rtc/h264_profile.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace varnex::rtc {
namespace {

// The profile_idc / constraint-byte patterns of RFC 6184 and the H.264 annex A, as WebRTC stacks read
// them: `mask` selects the constraint bits that matter, `value` what they must be.
struct ProfilePattern {
  std::uint8_t profileIdc;
  std::uint8_t mask;
  std::uint8_t value;
  H264Profile profile;
};
constexpr std::array kPatterns{
    ProfilePattern{0x42, 0x4f, 0x40, H264Profile::constrainedBaseline},  // x1xx0000
    ProfilePattern{0x4d, 0x8f, 0x80, H264Profile::constrainedBaseline},  // 1xxx0000
    ProfilePattern{0x58, 0xcf, 0xc0, H264Profile::constrainedBaseline},  // 11xx0000
    ProfilePattern{0x42, 0x4f, 0x00, H264Profile::baseline},             // x0xx0000
    ProfilePattern{0x58, 0xcf, 0x80, H264Profile::baseline},             // 10xx0000
    ProfilePattern{0x4d, 0xaf, 0x00, H264Profile::main},                 // 0x0x0000
    ProfilePattern{0x64, 0xff, 0x00, H264Profile::high},                 // 00000000
    ProfilePattern{0x64, 0xff, 0x0c, H264Profile::constrainedHigh},      // 00001100
};

std::optional<std::uint8_t> hexByte(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<H264ProfileLevelId> parseH264ProfileLevelId(std::string_view text) {
  if (text.size() != 6) return std::nullopt;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  const auto idc = hexByte(text.substr(0, 2));
  const auto iop = hexByte(text.substr(2, 2));
  const auto level = hexByte(text.substr(4, 2));
  if (!idc || !iop || !level) return std::nullopt;
  for (const auto& pattern : kPatterns) {
    if (pattern.profileIdc == *idc && (*iop & pattern.mask) == pattern.value) {
      return H264ProfileLevelId{pattern.profile, *idc, *iop, *level};
    }
  }
  return std::nullopt;
}

RtpCodec raiseH264Level(const RtpCodec& codec, const std::set<std::string, std::less<>>& encoderLevels) {
  if (codec.name != "H264") return codec;
  const auto found = codec.parameters.find("profile-level-id");
  if (found == codec.parameters.end()) return codec;
  const auto parsed = parseH264ProfileLevelId(found->second);
  if (!parsed) return codec;
  std::string_view capability;
  switch (parsed->profile) {
    case H264Profile::constrainedBaseline:
    case H264Profile::baseline:
      capability = kH264Baseline52;
      break;
    case H264Profile::constrainedHigh:
    case H264Profile::high:
      capability = kH264High52;
      break;
    case H264Profile::main:
      return codec;
  }
  if (!encoderLevels.contains(capability)) return codec;
  std::array<char, 7> text{};
  std::snprintf(text.data(), text.size(), "%02x%02x%02x", parsed->profileIdc, parsed->profileIop,
                kH264Level52);
  RtpCodec raised = codec;
  raised.parameters["profile-level-id"] = text.data();
  return raised;
}

}  // namespace varnex::rtc
