/*
 * Maps a failed HTTP response from the account service to an AccountError, and gives each kind its
 * screen text and retry rule. A status other than 429 maps straight to serviceUnavailable for 5xx
 * or rejected otherwise. For 429 the wait comes from the Retry-After header, as whole seconds or
 * an HTTP date, and failing that from an "after N seconds" phrase in the body's message. The
 * helpers bound their input and return nullopt rather than throwing, so arbitrary bodies and
 * headers are handled.
 */
#include "account/account_error.h"

#include "session/json.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace varnex::account {
namespace {

// A larger body is not parsed, so only the Retry-After header can then supply a wait.
constexpr std::size_t kMaxProviderErrorBytes = 65'536;
constexpr std::int64_t kDefaultRateLimitSeconds = 60;
// One day; every wait taken from the header or the message is clamped to 1 through 86,400 seconds.
constexpr std::int64_t kMaxRateLimitSeconds = 86'400;

struct ProviderError {
  std::optional<std::string> code;
  std::optional<std::string> errorCode;
  std::optional<std::string> msg;
  std::optional<std::string> message;
};

// The service's JSON error body; a member present with another type makes the whole body unreadable.
std::optional<ProviderError> readProviderError(std::string_view body) {
  if (body.size() > kMaxProviderErrorBytes) return std::nullopt;
  const auto json = session::parseJson(body);
  if (!json) return std::nullopt;
  session::JsonReader r(*json);
  ProviderError error{r.optionalString("code"), r.optionalString("error_code"), r.optionalString("msg"),
                      r.optionalString("message")};
  if (!r.ok()) return std::nullopt;
  return error;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
  // Callers keep `at` at most text.size(), so the subtraction cannot wrap; `word` must already be
  // lowercase, since only the text side is folded.
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

// The first "after <1 to 6 digits> second(s)" in the text, any letter case, with white space between
// the words. Written out by hand: a backtracking regular expression engine on a 64 KiB message can
// exhaust the stack.
std::optional<std::int64_t> numberInText(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Each position is tried in turn, so a failed candidate such as "after x" lets the scan reach
    // a later "after". For "Retry after 30 seconds." the match starts at index 6 and 30 is
    // returned.
    if (!startsWithIgnoringCase(text, at, "after")) continue;
    std::size_t i = at + 5;
    const std::size_t spaceStart = i;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == spaceStart) continue;
    const std::size_t digitStart = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    const std::size_t digits = i - digitStart;
    // Seven or more digits are skipped rather than truncated, which keeps every result below
    // 1,000,000 and the conversion within range.
    if (digits < 1 || digits > 6) continue;
    const std::size_t secondSpace = i;
    while (i < text.size() && isSpace(text[i])) ++i;
    // White space must precede "second", so "after 30seconds" does not match; "seconds" matches
    // because only the prefix is compared.
    if (i == secondSpace || !startsWithIgnoringCase(text, i, "second")) continue;
    std::int64_t value = 0;
    std::from_chars(text.data() + digitStart, text.data() + digitStart + digits, value);
    return value;
  }
  return std::nullopt;
}

// An optional sign and digits, nothing else, within the 64-bit range.
std::optional<std::int64_t> wholeInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Rejects empty text, a lone sign and any other character, including surrounding white space.
  if (digits.empty() || !std::ranges::all_of(digits, isDigit)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value beyond the 64-bit range fails here, so the header falls through to the date form and
  // then the message.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

// The HTTP date form "Sun, 06 Nov 1994 08:49:37 GMT", as seconds since 1970.
std::optional<double> httpDate(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Fixed 29-character layout with separators at positions 3, 4, 7, 11, 16, 19, 22 and 25; the
  // weekday must only be a known name, not agree with the date.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ')
    return std::nullopt;
  if (std::ranges::find(kDays, text.substr(0, 3)) == kDays.end()) return std::nullopt;
  const auto month = std::ranges::find(kMonths, text.substr(8, 3));
  const auto zone = text.substr(26, 3);
  if (month == kMonths.end() || (zone != "GMT" && zone != "UTC")) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    const auto part = text.substr(at, length);
    if (!std::ranges::all_of(part, isDigit)) return std::nullopt;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    return value;
  };
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  // Second 60 is let through for a leap second; the month needs no range check because it comes
  // from the name table.
  if (!day || !year || !hour || !minute || !second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  std::tm fields{};
  fields.tm_year = *year - 1900;
  fields.tm_mon = static_cast<int>(month - kMonths.begin());
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  // timegm reads the fields as UTC, matching the GMT or UTC zone required above.
  return static_cast<double>(timegm(&fields));
}

std::optional<std::int64_t> retryAfterSeconds(std::string_view value, double now,
                                              std::optional<std::int64_t> textNumber) {
  // A header of "120" gives 120 directly; a negative integer passes through here and failureFor
  // raises it to 1.
  if (const auto whole = wholeInteger(value)) return whole;
  if (const auto date = httpDate(value)) {
    // Rounds up, so a date 0.2 s ahead gives 1; the clamp keeps a far-off date inside the integer
    // cast, and a past date gives zero or less, later raised to 1.
    const double ahead = std::ceil(*date - now);
    return static_cast<std::int64_t>(std::clamp(ahead, -1.0e9, 1.0e9));
  }
  // A header that is neither form falls back to the number found in the message.
  return textNumber;
}

}  // namespace

std::string AccountError::userText() const {
  switch (kind) {
    case AccountErrorKind::rateLimited:
      return "Too many requests. Please wait " + std::to_string(seconds) + " seconds and try again.";
    case AccountErrorKind::unconfigured:
      return "Varnex\u2019s separate account service has not been configured for this build.";
    case AccountErrorKind::rejected:
      return "The account request could not be verified. Check your details or try again.";
    case AccountErrorKind::storage:
      return "Varnex could not save the session securely in the keyring.";
    case AccountErrorKind::serviceUnavailable:
      return "Varnex\u2019s connection service is temporarily unavailable. Try again shortly.";
    case AccountErrorKind::hostOnline:
      return "This computer is back online. Turn off connection requests on that computer before removing "
             "it.";
    case AccountErrorKind::emailSendingLimit:
      return "The email sending limit has been reached. Check for a code already sent, or try again later.";
    case AccountErrorKind::damagedTrustList:
      return "The saved list of trusted devices (\u201c" + item +
             "\u201d) is damaged and cannot be read: " + detail +
             ". Reset trusted devices to go on; each device will then need approval again.";
    case AccountErrorKind::damagedIdentity:
      return "This computer\u2019s saved signing identity (\u201c" + item +
             "\u201d) is damaged and cannot be read: " + detail +
             ". Reset the identity to go on; viewers and the account service will then need to approve this "
             "computer again.";
    case AccountErrorKind::network:
      // Shows the network library's description when there is one.
      return detail.empty() ? std::string("The network request failed.") : detail;
    case AccountErrorKind::malformedReply:
      return "The account service sent a reply that could not be read.";
    case AccountErrorKind::cancelled:
      return "The account request was cancelled.";
  }
  return {};
}

bool isTransient(const AccountError& error) {
  switch (error.kind) {
    case AccountErrorKind::rateLimited:
    case AccountErrorKind::serviceUnavailable:
    case AccountErrorKind::emailSendingLimit:
      return true;
    case AccountErrorKind::network:
      // Decided by the flag set when the error was built, not by the kind alone.
      return error.transientNetwork;
    case AccountErrorKind::unconfigured:
    case AccountErrorKind::rejected:
    case AccountErrorKind::storage:
    case AccountErrorKind::hostOnline:
    case AccountErrorKind::damagedTrustList:
    case AccountErrorKind::damagedIdentity:
    case AccountErrorKind::malformedReply:
    case AccountErrorKind::cancelled:
      return false;
  }
  return false;
}

AccountError failureFor(int status, std::string_view body, std::optional<std::string_view> retryAfter,
                        double now) {
  // For example 503 gives serviceUnavailable and 401 gives rejected; the body and header are
  // consulted only for 429.
  if (status != 429) {
    return AccountError::of(status >= 500 && status <= 599 ? AccountErrorKind::serviceUnavailable
                                                           : AccountErrorKind::rejected);
  }
  const auto provider = readProviderError(body);
  // "message" is preferred over "msg"; an unreadable body gives an empty message, which holds no
  // number.
  const std::string message =
      provider ? provider->message.value_or(provider->msg.value_or(std::string())) : std::string();
  const auto textNumber = numberInText(message);
  // A present header outranks the message, yet a header that is neither form still falls back to
  // the message's number.
  const auto seconds = retryAfter ? retryAfterSeconds(*retryAfter, now, textNumber) : textNumber;
  if (seconds)
    return AccountError::rateLimitedFor(std::clamp<std::int64_t>(*seconds, 1, kMaxRateLimitSeconds));
  if (!provider) return AccountError::rateLimitedFor(kDefaultRateLimitSeconds);
  // "code" wins over "error_code"; only the e-mail sending code changes the kind, and any other
  // code gives the 60-second default.
  const auto code = provider->code ? provider->code : provider->errorCode;
  if (code == "over_email_send_rate_limit") return AccountError::of(AccountErrorKind::emailSendingLimit);
  return AccountError::rateLimitedFor(kDefaultRateLimitSeconds);
}

}  // namespace varnex::account
