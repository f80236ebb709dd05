#pragma once

#include <unistd.h>

namespace varnex::usb {

// Closes `fd` when it is open (ignoring a close error) and marks it closed, so a second call does nothing.
inline void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace varnex::usb
