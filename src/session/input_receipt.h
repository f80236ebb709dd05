#pragma once

#include "session/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The host's acknowledgement of one input message on the performance channel.
namespace varnex::session {

struct InputReceipt {
  std::string kind = "inputReceipt";
  std::string sessionID;
  std::uint64_t sequence = 0;  // the sequence number being acknowledged

  friend bool operator==(const InputReceipt&, const InputReceipt&) = default;

  [[nodiscard]] static InputReceipt make(std::string sessionID, std::uint64_t sequence);
  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<InputReceipt> fromJson(const Json& value);

  // A receipt of this session for a real message: kind "inputReceipt" and a sequence other than 0.
  [[nodiscard]] bool matches(std::string_view expectedSessionID) const;
};

}  // namespace varnex::session
