#include "session/json.h"

#include <cmath>
#include <functional>

namespace varnex::session {

std::optional<Json> parseJson(std::string_view text) {
  auto value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::expected<std::string, JsonEncodingFailure> encodeJson(const Json& value) {
  // nlohmann writes non-finite numbers as null and throws on ill-formed UTF-8; both are refused here so
  // that nothing is silently changed on the way out.
  bool finite = true;
  std::function<void(const Json&)> check = [&](const Json& node) {
    if (node.is_number_float() && !std::isfinite(node.get<double>())) finite = false;
    if (node.is_structured())
      for (const auto& child : node) check(child);
  };
  check(value);
  if (!finite) return std::unexpected(JsonEncodingFailure::invalidValue);
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::unexpected(JsonEncodingFailure::invalidValue);
  }
}

JsonReader::JsonReader(const Json& object) : object_(&object), ok_(object.is_object()) {}

bool JsonReader::require(bool condition) {
  if (!condition) fail();
  return condition;
}

const Json* JsonReader::find(std::string_view key) const {
  if (!object_->is_object()) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

namespace {

bool readInt(const Json& value, std::int64_t min, std::int64_t max, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(unsignedValue);
  } else if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
  } else {
    return false;
  }
  return out >= min && out <= max;
}

}  // namespace

std::optional<std::string> JsonReader::requiredString(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr || !value->is_string()) return fail(), std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> JsonReader::requiredBool(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr || !value->is_boolean()) return fail(), std::nullopt;
  return value->get<bool>();
}

std::optional<double> JsonReader::requiredDouble(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr || !value->is_number()) return fail(), std::nullopt;
  return value->get<double>();
}

std::optional<std::int64_t> JsonReader::requiredInt(std::string_view key, std::int64_t min, std::int64_t max) {
  const Json* value = find(key);
  std::int64_t out = 0;
  if (value == nullptr || !readInt(*value, min, max, out)) return fail(), std::nullopt;
  return out;
}

const Json* JsonReader::requiredObject(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr || !value->is_object()) return fail(), nullptr;
  return value;
}

const Json* JsonReader::requiredArray(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr || !value->is_array()) return fail(), nullptr;
  return value;
}

std::optional<std::string> JsonReader::optionalString(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return fail(), std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> JsonReader::optionalBool(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) return fail(), std::nullopt;
  return value->get<bool>();
}

std::optional<double> JsonReader::optionalDouble(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_number()) return fail(), std::nullopt;
  return value->get<double>();
}

std::optional<std::int64_t> JsonReader::optionalInt(std::string_view key, std::int64_t min, std::int64_t max) {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::int64_t out = 0;
  if (!readInt(*value, min, max, out)) return fail(), std::nullopt;
  return out;
}

const Json* JsonReader::optionalObject(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_object()) return fail(), nullptr;
  return value;
}

const Json* JsonReader::optionalArray(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_array()) return fail(), nullptr;
  return value;
}

}  // namespace varnex::session
