#include "session/playout_delay_sdp.h"

namespace varnex::session {

std::string removePlayoutDelay(std::string_view sdp) {
  const std::string_view separator = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  out.reserve(sdp.size());
  bool first = true;
  // Cut at every separator, keeping empty pieces (so a final line end comes back as an empty last piece).
  for (std::size_t start = 0;;) {
    const auto end = sdp.find(separator, start);
    const auto line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool drop = line.starts_with("a=extmap:") && line.find(kPlayoutDelayURI) != std::string_view::npos;
    if (!drop) {
      if (!first) out += separator;
      out += line;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + separator.size();
  }
  return out;
}

}  // namespace varnex::session
