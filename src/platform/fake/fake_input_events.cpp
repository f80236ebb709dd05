/*
 * Accepts a key code exactly when the X11 key table maps it to a symbol.
 */
#include "platform/fake/fake_input_events.h"

#include "platform/linux/x11_key_table.h"

namespace varnex::platform {

bool FakeInputEvents::isKnownKey(std::string_view code) {
  return linux_x11::keySymbolForWebCode(code).has_value();
}

}  // namespace varnex::platform
