#pragma once

#include "session/json.h"

#include <set>
#include <string>

namespace varnex::testing_support {

// The top-level keys of an encoded record, to check that absent optionals leave no key behind.
inline std::set<std::string> keysOf(const session::Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

}  // namespace varnex::testing_support
