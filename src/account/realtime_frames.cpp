/*
 * Builds the two outgoing Phoenix frames, join and heartbeat, as JSON objects, and sorts each
 * incoming text frame into one FrameEffect. Classification looks at the event first. The join's
 * reply is recognised by the fixed "join" ref, broadcasts by exact topic equality, and error or
 * close events ask for a reconnect.
 */
#include "account/realtime_frames.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace varnex::account {

std::string realtimeTopic(std::string_view userID) {
  std::string topic(kRealtimeTopicPrefix);
  std::ranges::transform(userID, std::back_inserter(topic), [](char c) {
    // The cast through unsigned char keeps std::tolower defined for bytes above 127; in the C
    // locale only ASCII letters change.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return topic;
}

session::Json realtimeJoin(std::string_view topic, std::string_view accessToken) {
  session::Json broadcast = session::Json::object();
  // The host asks for no broadcast acknowledgements, none of its own broadcasts, and no presence.
  broadcast["ack"] = false;
  broadcast["self"] = false;
  session::Json presence = session::Json::object();
  presence["enabled"] = false;
  session::Json config = session::Json::object();
  config["private"] = true;
  config["broadcast"] = broadcast;
  config["presence"] = presence;
  session::Json payload = session::Json::object();
  payload["access_token"] = std::string(accessToken);
  payload["config"] = config;
  session::Json message = session::Json::object();
  message["topic"] = std::string(topic);
  message["event"] = "phx_join";
  message["payload"] = payload;
  // This fixed ref is what realtimeFrameEffect matches to tell the join's reply from heartbeat
  // replies.
  message["ref"] = "join";
  return message;
}

session::Json realtimeHeartbeat(int beat) {
  session::Json message = session::Json::object();
  message["topic"] = "phoenix";
  message["event"] = "heartbeat";
  message["payload"] = session::Json::object();
  // Each beat gets its own ref, for example beat 3 gives "heartbeat-3"; their replies are ignored
  // because the ref is not "join".
  message["ref"] = "heartbeat-" + std::to_string(beat);
  return message;
}

namespace {

// Points into the object's own string, or is null when the key is absent or not a string; valid
// only while the object lives.
const std::string* stringAt(const session::Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

FrameEffect realtimeFrameEffect(std::string_view frame, std::string_view topic) {
  const auto json = session::parseJson(frame);
  if (!json) return FrameEffect::reconnect;  // not JSON: the connection is broken
  // Valid JSON of another shape, such as an array, is ignored rather than treated as a broken
  // connection.
  if (!json->is_object()) return FrameEffect::ignore;
  const std::string* event = stringAt(*json, "event");
  if (event == nullptr) return FrameEffect::ignore;
  if (*event == "phx_reply") {
    const std::string* ref = stringAt(*json, "ref");
    if (ref == nullptr || *ref != "join") return FrameEffect::ignore;  // a heartbeat's reply
    const auto payload = json->find("payload");
    // A join reply without an object payload counts as a refused join.
    if (payload == json->end() || !payload->is_object()) return FrameEffect::reconnect;
    const std::string* status = stringAt(*payload, "status");
    // A missing status or any status but "ok" means the join failed.
    return status != nullptr && *status == "ok" ? FrameEffect::subscribed : FrameEffect::reconnect;
  }
  if (*event == "broadcast") {
    const std::string* to = stringAt(*json, "topic");
    // The comparison is exact and case-sensitive, so the topic passed in must come from
    // realtimeTopic, as the host's own join does.
    return to != nullptr && *to == topic ? FrameEffect::wake : FrameEffect::ignore;
  }
  if (*event == "phx_error" || *event == "phx_close") return FrameEffect::reconnect;
  return FrameEffect::ignore;
}

}  // namespace varnex::account
