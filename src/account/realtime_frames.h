#pragma once

#include "session/json.h"

#include <string>
#include <string_view>

// The frames of the realtime channel (Phoenix channel protocol "1.0.0", JSON text): the two the host
// sends and how it reads what the service sends. Plain code, reached directly by the fuzz target.
namespace varnex::account {

inline constexpr std::string_view kRealtimeTopicPrefix = "realtime:varnex:";

// The channel topic of a user: the prefix and the identifier in lower case (ASCII).
[[nodiscard]] std::string realtimeTopic(std::string_view userID);

// {"topic", "event": "phx_join", "payload": {"access_token", "config": {...}}, "ref": "join"}.
[[nodiscard]] session::Json realtimeJoin(std::string_view topic, std::string_view accessToken);
// {"topic": "phoenix", "event": "heartbeat", "payload": {}, "ref": "heartbeat-<beat>"}.
[[nodiscard]] session::Json realtimeHeartbeat(int beat);

// What an incoming frame asks of the channel on `topic`.
enum class FrameEffect {
  ignore,      // other events, heartbeat replies, broadcasts for another topic, JSON that is not an object
  subscribed,  // the join was acknowledged with "ok"
  wake,        // a broadcast on the channel's own topic
  reconnect,   // a refused join, phx_error, phx_close, or text that is not JSON
};
[[nodiscard]] FrameEffect realtimeFrameEffect(std::string_view frame, std::string_view topic);

}  // namespace varnex::account
