#pragma once

#include <filesystem>
#include <system_error>

namespace varnex::testing_support {

// How many file descriptors this process holds open now (the entries of /proc/self/fd, counting the one
// the listing itself uses).
inline long openDescriptors() {
  long count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

}  // namespace varnex::testing_support
