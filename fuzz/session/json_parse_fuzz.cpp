// parseJson against nlohmann's own parser, which stays the judge of well-formed JSON: both must accept
// the same texts and give the same values. Each '#' of the input stands for a run of 160 plain
// characters, so that short inputs reach the path that lifts long strings out of nlohmann's lexer.
#include "session/json.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void agree(std::string_view text) {
  using varnex::session::Json;
  const auto expected = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  const auto parsed = varnex::session::parseJson(text);
  if (parsed.has_value() == expected.is_discarded()) std::abort();
  if (parsed && *parsed != expected) std::abort();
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
