#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one helper set with which every record reads and writes wire JSON.
//
// Reading is strict: required keys must be present with their exact JSON type, optional keys may be
// absent (a JSON null reads as absent, as the peers' decoders treat it), unknown keys are ignored, and a
// single failure marks the whole reader failed so the record is refused whole. Parsing never throws.
namespace varnex::session {

using Json = nlohmann::json;

// Parses UTF-8 JSON text; nullopt for anything that is not exactly one well-formed JSON value (the
// parser also refuses ill-formed UTF-8 and unpaired surrogate escapes). Callers check their byte limit
// before calling.
[[nodiscard]] std::optional<Json> parseJson(std::string_view text);

// Compact JSON text: object keys sorted (nested objects too), no white space, "/" not escaped, non-ASCII
// written as UTF-8. Fails only when a string is not valid UTF-8 or a number is not finite.
enum class JsonEncodingFailure { invalidValue };
[[nodiscard]] std::expected<std::string, JsonEncodingFailure> encodeJson(const Json& value);

class JsonReader {
 public:
  // A reader over one JSON object; anything else is a failed reader.
  explicit JsonReader(const Json& object);

  [[nodiscard]] bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  // Fails the reader unless `condition` holds; returns `condition`.
  bool require(bool condition);

  [[nodiscard]] std::optional<std::string> requiredString(std::string_view key);
  [[nodiscard]] std::optional<bool> requiredBool(std::string_view key);
  [[nodiscard]] std::optional<double> requiredDouble(std::string_view key);  // any JSON number
  [[nodiscard]] std::optional<std::int64_t> requiredInt(std::string_view key,
                                                        std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                                        std::int64_t max = std::numeric_limits<std::int64_t>::max());
  // The value under `key`, which must be an object (or an array); nullptr when absent or of another type.
  [[nodiscard]] const Json* requiredObject(std::string_view key);
  [[nodiscard]] const Json* requiredArray(std::string_view key);

  [[nodiscard]] std::optional<std::string> optionalString(std::string_view key);
  [[nodiscard]] std::optional<bool> optionalBool(std::string_view key);
  [[nodiscard]] std::optional<double> optionalDouble(std::string_view key);
  [[nodiscard]] std::optional<std::int64_t> optionalInt(std::string_view key,
                                                        std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                                        std::int64_t max = std::numeric_limits<std::int64_t>::max());
  [[nodiscard]] const Json* optionalObject(std::string_view key);
  [[nodiscard]] const Json* optionalArray(std::string_view key);

  // A nested record decoded by `decode` (a function from `const Json&` to std::optional<T> or
  // std::expected<T, E>); its failure fails this reader.
  template <class Decode>
  auto required(std::string_view key, Decode decode) -> std::optional<typename decltype(decode(Json{}))::value_type> {
    const Json* value = find(key);
    if (value == nullptr) {
      fail();
      return std::nullopt;
    }
    return take(decode(*value));
  }

  template <class Decode>
  auto optional(std::string_view key, Decode decode) -> std::optional<typename decltype(decode(Json{}))::value_type> {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return take(decode(*value));
  }

  // A list of nested records; `maxCount` is checked before any element is decoded.
  template <class Decode>
  auto requiredList(std::string_view key, Decode decode, std::size_t maxCount = SIZE_MAX)
      -> std::optional<std::vector<typename decltype(decode(Json{}))::value_type>> {
    const Json* value = requiredArray(key);
    if (value == nullptr) return std::nullopt;
    return takeList(*value, decode, maxCount);
  }

  template <class Decode>
  auto optionalList(std::string_view key, Decode decode, std::size_t maxCount = SIZE_MAX)
      -> std::optional<std::vector<typename decltype(decode(Json{}))::value_type>> {
    const Json* value = optionalArray(key);
    if (value == nullptr) return std::nullopt;
    return takeList(*value, decode, maxCount);
  }

 private:
  // nullptr when absent; a present null is returned as is so that required readers can refuse it.
  [[nodiscard]] const Json* find(std::string_view key) const;

  template <class Result>
  auto take(Result&& result) -> std::optional<typename std::decay_t<Result>::value_type> {
    if (!result) {
      fail();
      return std::nullopt;
    }
    return std::move(*result);
  }

  template <class Decode>
  auto takeList(const Json& array, Decode decode, std::size_t maxCount)
      -> std::optional<std::vector<typename decltype(decode(Json{}))::value_type>> {
    if (array.size() > maxCount) {
      fail();
      return std::nullopt;
    }
    std::vector<typename decltype(decode(Json{}))::value_type> items;
    items.reserve(array.size());
    for (const auto& element : array) {
      auto item = decode(element);
      if (!item) {
        fail();
        return std::nullopt;
      }
      items.push_back(std::move(*item));
    }
    return items;
  }

  const Json* object_;
  bool ok_;
};

}  // namespace varnex::session
