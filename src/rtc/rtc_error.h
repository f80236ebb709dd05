#pragma once

#include <string>
#include <string_view>

namespace varnex::rtc {

// Why an operation of the peer-connection layer failed. `message` carries the library's own words where
// it gave any; it never holds a credential.
enum class RtcErrorKind {
  invalidState,        // the connection or channel is closed, or the step comes out of order
  invalidParameter,    // an argument the layer refuses (unknown codec, empty label, bad direction)
  invalidDescription,  // a session description that does not parse or does not fit the negotiation
  invalidCandidate,    // a candidate line or m-line index that fails our own checks
  messageTooLarge,     // a data-channel message above the negotiated maximum (64 KiB)
  libraryFailure,      // the media library reported an error
};

struct RtcError {
  RtcErrorKind kind = RtcErrorKind::libraryFailure;
  std::string message;
};

[[nodiscard]] constexpr std::string_view rawValue(RtcErrorKind kind) {
  switch (kind) {
    case RtcErrorKind::invalidState:
      return "invalidState";
    case RtcErrorKind::invalidParameter:
      return "invalidParameter";
    case RtcErrorKind::invalidDescription:
      return "invalidDescription";
    case RtcErrorKind::invalidCandidate:
      return "invalidCandidate";
    case RtcErrorKind::messageTooLarge:
      return "messageTooLarge";
    case RtcErrorKind::libraryFailure:
      return "libraryFailure";
  }
  return "libraryFailure";
}

}  // namespace varnex::rtc
