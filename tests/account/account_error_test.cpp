/*
 * Table tests of failureFor, which turns an HTTP status, a reply body and an optional Retry-After
 * header, with a fixed now, into an AccountError; further tests check the user text and
 * isTransient. Status 429 cases explore where the wait comes from, and the other cases show how
 * the status alone decides the kind. The table test compares the kind first, then the whole error.
 */
#include "account/account_error.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnex::account {
namespace {

using testing_support::NamedCase;

// A fixed now in Unix seconds, so date-form Retry-After values give fixed waits.
constexpr double kErrorNow = 1'700'000'000.0;  // Tue, 14 Nov 2023 22:13:20 GMT

struct FailureCase {
  const char* name;
  int status;
  std::string body;
  std::optional<std::string> retryAfter;
  // Compared whole, so both the kind and the seconds must match.
  AccountError expected;
};

// Helpers that shorten the table; limited builds a rate-limit error carrying its wait in seconds.
AccountError limited(std::int64_t seconds) { return AccountError::rateLimitedFor(seconds); }
AccountError kind(AccountErrorKind k) { return AccountError::of(k); }

// Rules for status 429: an integer Retry-After, signed or not, is clamped to 1..86,400; a date
// gives the seconds from kErrorNow, at least 1; either beats a number in the body. Otherwise
// message, or msg when message is absent, is searched for "after N second(s)" with up to six
// digits; then error_code or code naming the email limit; else 60 seconds. A string code other
// than the limit decides alone, a numeric code spoils the body, and a body padded past 64 KiB is
// not read. 500 to 599 mean unavailable; every other status is rejected.
const FailureCase kFailures[] = {
    {"RetryAfterZeroIsOneSecond", 429, "", "0", limited(1)},
    {"RetryAfterNegativeIsOneSecond", 429, "", "-5", limited(1)},
    {"RetryAfterPlainSeconds", 429, "", "17", limited(17)},
    {"RetryAfterWithPlusSign", 429, "", "+17", limited(17)},
    {"RetryAfterCappedAtOneDay", 429, "", "86401", limited(86'400)},
    {"RetryAfterHugeIntegerCapped", 429, "", "99999999999", limited(86'400)},
    {"RetryAfterDateRoundsUp", 429, "", "Tue, 14 Nov 2023 22:14:51 GMT", limited(91)},
    {"RetryAfterDateInThePastIsOneSecond", 429, "", "Tue, 14 Nov 2023 22:00:00 GMT", limited(1)},
    {"RetryAfterDateBeatsTextNumber", 429, R"({"message":"try after 42 seconds"})",
     "Tue, 14 Nov 2023 22:13:30 GMT", limited(10)},
    {"RetryAfterIntegerBeatsTextNumber", 429, R"({"message":"try after 42 seconds"})", "5", limited(5)},
    {"UnreadableRetryAfterFallsToTextNumber", 429, R"({"message":"try after 42 seconds"})", "soon",
     limited(42)},
    {"UnreadableRetryAfterFallsToProviderCode", 429, R"({"error_code":"over_email_send_rate_limit"})", "soon",
     kind(AccountErrorKind::emailSendingLimit)},
    {"MessageNumber", 429,
     R"({"message":"For security purposes, you can only request this after 42 seconds."})", std::nullopt,
     limited(42)},
    {"MsgNumberCapitalSingular", 429, R"({"msg":"After 7 second"})", std::nullopt, limited(7)},
    {"MessageWinsOverMsg", 429, R"({"message":"no number","msg":"after 7 seconds"})", std::nullopt,
     limited(60)},
    {"SevenDigitsAreNoNumber", 429, R"({"message":"after 1234567 seconds"})", std::nullopt, limited(60)},
    {"TextNumberZeroIsOneSecond", 429, R"({"message":"after 0 seconds"})", std::nullopt, limited(1)},
    {"LaterMatchFound", 429, R"({"message":"after a while, after  9\tseconds"})", std::nullopt, limited(9)},
    {"ErrorCodeEmailLimit", 429, R"({"error_code":"over_email_send_rate_limit"})", std::nullopt,
     kind(AccountErrorKind::emailSendingLimit)},
    {"CodeEmailLimit", 429, R"({"code":"over_email_send_rate_limit"})", std::nullopt,
     kind(AccountErrorKind::emailSendingLimit)},
    {"OtherCodeDecidesAlone", 429, R"({"code":"other","error_code":"over_email_send_rate_limit"})",
     std::nullopt, limited(60)},
    {"NumericCodeMakesBodyUnreadable", 429, R"({"code":429,"error_code":"over_email_send_rate_limit"})",
     std::nullopt, limited(60)},
    {"NotJson", 429, "<html>slow down</html>", std::nullopt, limited(60)},
    {"NotJsonWithRetryAfter", 429, "<html>slow down</html>", "30", limited(30)},
    {"EmptyObject", 429, "{}", std::nullopt, limited(60)},
    {"ProviderErrorOverLimitIgnored", 429,
     R"({"error_code":"over_email_send_rate_limit","pad":")" + std::string(65'536, 'a') + "\"}", std::nullopt,
     limited(60)},
    {"Status500", 500, "", std::nullopt, kind(AccountErrorKind::serviceUnavailable)},
    {"Status503", 503, R"({"message":"after 5 seconds"})", "5", kind(AccountErrorKind::serviceUnavailable)},
    {"Status599", 599, "", std::nullopt, kind(AccountErrorKind::serviceUnavailable)},
    {"Status600", 600, "", std::nullopt, kind(AccountErrorKind::rejected)},
    {"Status400", 400, "", std::nullopt, kind(AccountErrorKind::rejected)},
    {"Status401", 401, "", std::nullopt, kind(AccountErrorKind::rejected)},
    {"Status403", 403, "", std::nullopt, kind(AccountErrorKind::rejected)},
    {"Status404", 404, "", std::nullopt, kind(AccountErrorKind::rejected)},
    {"Status499", 499, "", std::nullopt, kind(AccountErrorKind::rejected)},
    {"Status428", 428, "", "5", kind(AccountErrorKind::rejected)},
};

class FailureMapping : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureMapping, GivesTheExpectedError) {
  const auto& c = GetParam();
  // The optional header is passed as a view into the case's string, which lives as long as the
  // table.
  const auto error =
      failureFor(c.status, c.body,
                 c.retryAfter ? std::optional<std::string_view>(*c.retryAfter) : std::nullopt, kErrorNow);
  // The kind is checked first so that a mismatch reports the kind, and userText is streamed to
  // show which error came back.
  EXPECT_EQ(error.kind, c.expected.kind) << error.userText();
  EXPECT_EQ(error, c.expected) << error.userText();
}

INSTANTIATE_TEST_SUITE_P(Table, FailureMapping, testing::ValuesIn(kFailures), NamedCase{});

TEST(AccountErrorText, RateLimitNamesTheSeconds) {
  // The wait text names the exact number of seconds.
  EXPECT_EQ(limited(42).userText(), "Too many requests. Please wait 42 seconds and try again.");
  EXPECT_EQ(kind(AccountErrorKind::unconfigured).userText(),
            "Varnex\u2019s separate account service has not been configured for this build.");
}

TEST(AccountErrorText, DamagedItemsNameTheItemTheFaultAndTheReset) {
  // A damaged item's text names the item, the detail and the matching reset action, and it differs
  // from the plain rejected text.
  AccountError list = kind(AccountErrorKind::damagedTrustList);
  list.item = "trusted-devices:a:b";
  list.detail = "it holds more than 32 devices";
  EXPECT_NE(list.userText().find("trusted-devices:a:b"), std::string::npos);
  EXPECT_NE(list.userText().find("more than 32 devices"), std::string::npos);
  EXPECT_NE(list.userText().find("Reset trusted devices"), std::string::npos);
  AccountError identity = kind(AccountErrorKind::damagedIdentity);
  identity.item = "host-identity";
  identity.detail = "it is not a 32-byte key";
  EXPECT_NE(identity.userText().find("host-identity"), std::string::npos);
  EXPECT_NE(identity.userText().find("not a 32-byte key"), std::string::npos);
  EXPECT_NE(identity.userText().find("Reset the identity"), std::string::npos);
  EXPECT_NE(identity.userText(), kind(AccountErrorKind::rejected).userText());
}

TEST(AccountErrorTransience, OnlyWaitsAndPassingNetworkFaultsAreTransient) {
  // Waits and an unavailable service are transient, a network error is transient only when
  // transientNetwork is set, and the other listed kinds never are.
  EXPECT_TRUE(isTransient(limited(5)));
  EXPECT_TRUE(isTransient(kind(AccountErrorKind::serviceUnavailable)));
  EXPECT_TRUE(isTransient(kind(AccountErrorKind::emailSendingLimit)));
  for (auto k :
       {AccountErrorKind::unconfigured, AccountErrorKind::rejected, AccountErrorKind::storage,
        AccountErrorKind::hostOnline, AccountErrorKind::damagedTrustList, AccountErrorKind::damagedIdentity,
        AccountErrorKind::malformedReply, AccountErrorKind::cancelled})
    EXPECT_FALSE(isTransient(kind(k))) << kind(k).userText();
  AccountError network = kind(AccountErrorKind::network);
  EXPECT_FALSE(isTransient(network));
  network.transientNetwork = true;
  EXPECT_TRUE(isTransient(network));
}

}  // namespace
}  // namespace varnex::account
