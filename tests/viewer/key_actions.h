#pragma once

#include "session/input_message.h"

#include <string>
#include <vector>

namespace varnex::viewer {

// Key actions as one line, "+Name" for a press and "-Name" for a release, so tables read as sequences.
inline std::string keyLine(const std::vector<session::KeyAction>& actions) {
  std::string line;
  for (const auto& action : actions) {
    if (!line.empty()) line += ' ';
    line += (action.down ? "+" : "-") + action.code;
  }
  return line;
}

}  // namespace varnex::viewer
