/*
 * Turns sound server errors into user-facing sentences and orders output names as a file manager
 * does.
 */
#include "platform/audio_server.h"

#include <cctype>

namespace varnex::platform {

std::string_view describe(AudioServerError error) {
  switch (error) {
    case AudioServerError::unavailable:
      return "The sound server is not available.";
    case AudioServerError::deviceNotFound:
      return "The audio output is not available.";
    case AudioServerError::refused:
      return "The sound server refused the request.";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "Unknown sound server error.";
}

bool naturalNameLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t endA = i;
      std::size_t endB = j;
      while (endA < a.size() && digit(a[endA])) ++endA;
      while (endB < b.size() && digit(b[endB])) ++endB;
      // Compare by value: skip leading zeros, then the longer run is larger, then digit by digit.
      std::size_t startA = i;
      std::size_t startB = j;
      while (startA + 1 < endA && a[startA] == '0') ++startA;
      while (startB + 1 < endB && b[startB] == '0') ++startB;
      const std::string_view runA = a.substr(startA, endA - startA);
      const std::string_view runB = b.substr(startB, endB - startB);
      // Without leading zeros, the longer run is the larger number, so "9" sorts before "10".
      if (runA.size() != runB.size()) return runA.size() < runB.size();
      if (runA != runB) return runA < runB;
      // Runs of equal value but different padding, as "07" and "7", count as equal and the walk
      // goes on.
      i = endA;
      j = endB;
      continue;
    }
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[j]));
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // One name ran out: the one with fewer characters left is less ("track" before "track2"); equal
  // names give false.
  return a.size() - i < b.size() - j;
}

}  // namespace varnex::platform
