// parseJson against nlohmann's own parser, which stays the judge of well-formed JSON: both must accept
// the same texts and give the same values. Each '#' of the input stands for a run of 160 plain
// characters, so that short inputs reach the path that lifts long strings out of nlohmann's lexer.
#include "session/json.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Values nested deeper than this are only checked for acceptance: nlohmann's comparison recurses once per
// level, and a deep enough input would overflow the fuzzer's stack in our own check, not in the parser.
constexpr int kComparedDepth = 256;

// The deepest bracket nesting of the text, counting only brackets outside strings.
int nestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

void agree(std::string_view text) {
  using varnex::session::Json;
  const auto expected = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  const auto parsed = varnex::session::parseJson(text);
  if (parsed.has_value() == expected.is_discarded()) std::abort();
  if (parsed && nestingDepth(text) <= kComparedDepth && *parsed != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  agree(input);
  std::string expanded;
  for (const char c : input) {
    if (c == '#')
      expanded.append(160, 'Q');
    else
      expanded.push_back(c);
  }
  if (expanded.size() != input.size()) agree(expanded);
  return 0;
}
