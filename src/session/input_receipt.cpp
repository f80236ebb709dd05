/*
 * Builds, serialises and parses the host's receipt for one input message; fromJson checks only the
 * shape, and matches decides whether a receipt belongs to a session.
 */
#include "session/input_receipt.h"

namespace varnex::session {

InputReceipt InputReceipt::make(std::string sessionID, std::uint64_t sequence) {
  return InputReceipt{"inputReceipt", std::move(sessionID), sequence};
}

Json InputReceipt::toJson() const {
  return Json{{"kind", kind}, {"sessionID", sessionID}, {"sequence", sequence}};
}

std::optional<InputReceipt> InputReceipt::fromJson(const Json& value) {
  JsonReader r(value);
  auto kind = r.requiredString("kind");
  auto sessionID = r.requiredString("sessionID");
  // const operator[] expects the key to exist, so contains is checked first.
  const Json* sequence = value.is_object() && value.contains("sequence") ? &value["sequence"] : nullptr;
  // A negative or fractional sequence fails the reader here.
  if (!r.require(sequence != nullptr && sequence->is_number_unsigned())) return std::nullopt;
  if (!r.ok()) return std::nullopt;
  return InputReceipt{std::move(*kind), std::move(*sessionID), sequence->get<std::uint64_t>()};
}

bool InputReceipt::matches(std::string_view expectedSessionID) const {
  // fromJson accepts any kind string, so the kind is checked here.
  return kind == "inputReceipt" && sessionID == expectedSessionID && sequence != 0;
}

}  // namespace varnex::session
