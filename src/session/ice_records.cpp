#include "session/ice_records.h"

namespace varnex::session {

Json IceServer::toJson() const {
  Json out = Json::object();
  out["urls"] = urls;
  if (username) out["username"] = *username;
  if (credential) out["credential"] = *credential;
  return out;
}

std::optional<IceServer> IceServer::fromJson(const Json& value) {
  JsonReader r(value);
  IceServer server;
  const Json* urls = r.requiredArray("urls");
  if (urls != nullptr) {
    for (const auto& url : *urls) {
      if (!r.require(url.is_string())) break;
      server.urls.push_back(url.get<std::string>());
    }
  }
  server.username = r.optionalString("username");
  server.credential = r.optionalString("credential");
  if (!r.ok()) return std::nullopt;
  return server;
}

Json SignalCandidate::toJson() const {
  Json out = Json::object();
  out["sdp"] = sdp;
  if (mid) out["mid"] = *mid;
  out["line"] = line;
  if (usbDisplay) out["usbDisplay"] = *usbDisplay;
  return out;
}

std::optional<SignalCandidate> SignalCandidate::fromJson(const Json& value) {
  JsonReader r(value);
  SignalCandidate candidate;
  auto sdp = r.requiredString("sdp");
  candidate.mid = r.optionalString("mid");
  auto line = r.requiredInt("line", INT32_MIN, INT32_MAX);
  candidate.usbDisplay = r.optionalBool("usbDisplay");
  if (!r.ok()) return std::nullopt;
  candidate.sdp = std::move(*sdp);
  candidate.line = static_cast<std::int32_t>(*line);
  return candidate;
}

}  // namespace varnex::session
