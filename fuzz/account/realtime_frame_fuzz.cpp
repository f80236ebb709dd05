// Reads arbitrary bytes as a realtime frame: every input gets one of the four effects without crashing,
// a wake-up only for a broadcast naming the topic, and a subscription only for the join's "ok".
#include "account/realtime_frames.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string topic = account::realtimeTopic("0F8FAD5B-D9CB-469F-A165-70867728950E");
  const auto effect = account::realtimeFrameEffect(bytes, topic);
  if (effect == account::FrameEffect::wake || effect == account::FrameEffect::subscribed) {
    const auto json = session::parseJson(bytes);
    if (!json || !json->is_object()) std::abort();
    const auto event = json->find("event");
    if (event == json->end() || !event->is_string()) std::abort();
    if (effect == account::FrameEffect::wake && (*event != "broadcast" || (*json)["topic"] != topic))
      std::abort();
    if (effect == account::FrameEffect::subscribed && ((*json)["ref"] != "join" || *event != "phx_reply"))
      std::abort();
  }
  return 0;
}
