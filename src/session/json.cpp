#include "session/json.h"

#include <cmath>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnex::session {

namespace {

// nlohmann's lexer spends several nanoseconds on every byte of a string (it keeps each byte twice, for
// the value and for error messages), which made a 12 KiB base64 chunk cost more to parse than to hash
// and write. A long string whose bytes are all printable ASCII other than '"' and '\\' is its own
// decoded value and can never be a lexical error, so it is cut out of the text before nlohmann parses
// it and put back into the value afterwards. The cut text fails exactly where the original fails (the
// tokens and their kinds are unchanged), so nlohmann alone still decides what is well-formed. From 32
// bytes on, identifiers and digests are cut too; shorter strings cost less to lex than to cut.
constexpr std::size_t kCutLength = 32;

// A string literal's content that was cut out, and its place among all string literals of the text
// (keys included), in the order nlohmann reports them.
struct Cut {
  std::size_t ordinal;
  std::string_view content;
};

// The first byte at or after `from` that is '"', '\\' or outside printable ASCII (0x20 to 0x7E).
std::size_t firstNonPlain(std::string_view text, std::size_t from) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);  // signed: below it are C0 controls and every byte >= 0x80
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_or_si128(_mm_cmplt_epi8(block, space), _mm_cmpeq_epi8(block, del)));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0)
      return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; at < text.size(); ++at) {
    const unsigned char c = bytes[at];
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) return at;
  }
  return text.size();
}

// Copies `text` into `shortened` with the content of every long plain string literal removed. Outside
// a string literal no JSON token contains '"', so the literals are found by a scan that only follows
// quotes and escapes; where the text is not well-formed the scan may lose track, but by then nlohmann
// has an error to report at or before that point in both texts. Returns false when nothing was cut.
bool cutLongStrings(std::string_view text, std::string& shortened, std::vector<Cut>& cuts) {
  std::size_t ordinal = 0;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find('"', at);
    if (open == std::string_view::npos) break;
    const std::size_t begin = open + 1;
    // The next quote first (memchr reads a chunk's text from memory fastest), then whether everything
    // before it is plain, which reads it again from the cache.
    const std::size_t quote = text.find('"', begin);
    if (quote == std::string_view::npos) break;  // unterminated: nlohmann refuses it
    std::size_t end = firstNonPlain(text.substr(0, quote), begin);
    bool plain = true;
    while (end < text.size() && text[end] != '"') {
      plain = false;
      if (text[end] == '\\') ++end;  // the escaped character never ends the literal
      end = firstNonPlain(text, end + 1);
    }
    if (end >= text.size()) break;  // unterminated: nlohmann refuses it
    if (plain && end - begin >= kCutLength) {
      shortened.append(text.substr(copied, begin - copied));
      cuts.push_back(Cut{ordinal, text.substr(begin, end - begin)});
      copied = end;
    }
    ++ordinal;
    at = end + 1;
  }
  if (cuts.empty()) return false;
  shortened.append(text.substr(copied));
  return true;
}

// Builds the value exactly as nlohmann's own parser does, putting the cut contents back.
class RestoringBuilder {
 public:
  RestoringBuilder(Json& result, const std::vector<Cut>& cuts)
      : dom_(result, /*allow_exceptions_=*/false), cuts_(cuts) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return dom_.string(restored(value)); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t length) { return dom_.start_object(length); }
  bool key(Json::string_t& value) { return dom_.key(restored(value)); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t length) { return dom_.start_array(length); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }
  [[nodiscard]] bool errored() const { return dom_.is_errored(); }

 private:
  Json::string_t& restored(Json::string_t& value) {
    if (next_ < cuts_.size() && cuts_[next_].ordinal == ordinal_) value.assign(cuts_[next_++].content);
    ++ordinal_;
    return value;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const std::vector<Cut>& cuts_;
  std::size_t next_ = 0;
  std::size_t ordinal_ = 0;
};

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  std::string shortened;
  std::vector<Cut> cuts;
  if (!cutLongStrings(text, shortened, cuts)) {
    auto value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  Json value;
  RestoringBuilder builder(value, cuts);
  // Strict (the whole text is one value) and no comments, as Json::parse above.
  if (!Json::sax_parse(shortened.data(), shortened.data() + shortened.size(), &builder) || builder.errored())
    return std::nullopt;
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

std::optional<std::int64_t> JsonReader::requiredInt(std::string_view key, std::int64_t min,
                                                    std::int64_t max) {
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

std::optional<std::int64_t> JsonReader::optionalInt(std::string_view key, std::int64_t min,
                                                    std::int64_t max) {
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
