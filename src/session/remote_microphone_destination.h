#pragma once

#include "session/json.h"

#include <optional>
#include <string_view>

namespace varnex::session {

// Where the viewer's microphone is played on this computer.
enum class RemoteMicrophoneDestination {
  talkback,  // "talkback": played on an ordinary (non-virtual) audio output
  macApps,   // "macApps": played into a virtual device that applications can record as their microphone
};

// The wire text of the case.
[[nodiscard]] std::string_view rawValue(RemoteMicrophoneDestination destination);
// The case with that exact wire text; nullopt for any other text.
[[nodiscard]] std::optional<RemoteMicrophoneDestination> remoteMicrophoneDestinationFromRaw(
    std::string_view raw);

// JSON form: the raw value as a string.
[[nodiscard]] Json toJson(RemoteMicrophoneDestination destination);
[[nodiscard]] std::optional<RemoteMicrophoneDestination> remoteMicrophoneDestinationFromJson(
    const Json& value);

}  // namespace varnex::session
