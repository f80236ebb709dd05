/*
 * Maps the two microphone destinations to and from their wire text and JSON strings. Parsing
 * compares input against rawValue of each case, so the wire text is written only in the switch.
 */
#include "session/remote_microphone_destination.h"

namespace varnex::session {

std::string_view rawValue(RemoteMicrophoneDestination destination) {
  switch (destination) {
    case RemoteMicrophoneDestination::talkback:
      return "talkback";
    case RemoteMicrophoneDestination::macApps:
      return "macApps";
  }
  // Reached only by a value that is none of the named cases.
  return {};
}

std::optional<RemoteMicrophoneDestination> remoteMicrophoneDestinationFromRaw(std::string_view raw) {
  for (const auto destination :
       {RemoteMicrophoneDestination::talkback, RemoteMicrophoneDestination::macApps}) {
    if (raw == rawValue(destination)) return destination;
  }
  return std::nullopt;
}

Json toJson(RemoteMicrophoneDestination destination) { return std::string(rawValue(destination)); }

std::optional<RemoteMicrophoneDestination> remoteMicrophoneDestinationFromJson(const Json& value) {
  // A non-string JSON value, such as a number or null, gives nullopt rather than an error.
  if (!value.is_string()) return std::nullopt;
  return remoteMicrophoneDestinationFromRaw(value.get_ref<const std::string&>());
}

}  // namespace varnex::session
