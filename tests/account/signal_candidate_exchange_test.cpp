// The candidate exchange: batching, the budget and de-duplication of local candidates, and the checks
// and the seen set of the viewer's candidate messages.
#include "account/signal_candidate_exchange.h"
#include "account/account_task.h"
#include "account/host_account_link.h"
#include "support/named_case.h"
#include "support/signal_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnex::account {
namespace {

using testing_support::fixedKey;
using testing_support::kAccountID;
using testing_support::kClientID;
using testing_support::kHostID;
using testing_support::kNow;
using testing_support::kRequestID;

session::SignalCandidate candidate(int n) {
  session::SignalCandidate c;
  c.sdp = "candidate:" + std::to_string(n) + " 1 udp 1 192.0.2.1 9 typ host";
  c.line = 0;
  return c;
}

// The one signed answer every candidate of these tests belongs to (a new nonce would make another).
const session::SignedSignal& description() {
  // Static, so it is signed once and every call returns the same answer with the same payload
  // digest; signing again could give another digest.
  static const session::SignedSignal answer = testing_support::signOrFail(
      session::SignalMessage::make("answer", "client", kAccountID, kHostID, kClientID, kRequestID,
                                   session::SignalBody{}, kNow),
      fixedKey(3));
  return answer;
}

// The description hash defaults to the shared answer's digest; passing another hash builds a
// message that belongs to a different description.
session::SignedSignal candidateMessage(std::vector<session::SignalCandidate> candidates,
                                       std::optional<std::string> descriptionHash = std::nullopt) {
  session::SignalBody body;
  body.candidates = std::move(candidates);
  body.descriptionHash = descriptionHash ? *descriptionHash : description().payloadDigest();
  auto message = session::SignalMessage::make("candidate", "client", kAccountID, kHostID, kClientID,
                                              kRequestID, body, kNow);
  return testing_support::signOrFail(message, fixedKey(3));
}

// The fields receive checks each message against; signerKey is left unset here, and one test sets
// it to a key that did not sign.
SignalCandidateExchange::Expectation expectation() {
  SignalCandidateExchange::Expectation e;
  e.accountID = std::string(kAccountID);
  e.hostID = std::string(kHostID);
  e.actor = "client";
  e.clientID = std::string(kClientID);
  e.requestID = std::string(kRequestID);
  return e;
}

// Records what the exchange sends and delivers, and can make one chosen send or delivery fail, so
// a test can see what is kept for a retry.
class Exchange : public testing::Test {
 protected:
  SignalCandidateExchange exchange;
  std::vector<std::vector<session::SignalCandidate>> batches;
  std::vector<session::SignalCandidate> delivered;
  int failSendAt = -1;     // the send of this batch (0-based) fails
  int failDeliverAt = -1;  // the delivery of this candidate (0-based, over the test) fails
  int deliveries = 0;

  // Each send must carry the shared answer's digest; the batch is recorded only when the send
  // succeeds.
  LinkResult<void> flush() {
    return finish(
        exchange.flush(description(), [this](session::SignalBody body) -> QCoro::Task<LinkResult<void>> {
          EXPECT_EQ(body.descriptionHash, description().payloadDigest());
          if (static_cast<int>(batches.size()) == failSendAt) {
            // Reset so only the first attempt at that batch fails and the next flush can send it.
            failSendAt = -1;
            co_return std::unexpected(LinkFailure(AccountError::of(AccountErrorKind::serviceUnavailable)));
          }
          batches.push_back(*body.candidates);
          co_return LinkResult<void>{};
        }));
  }
  LinkResult<void> receive(std::vector<session::SignedSignal> messages) {
    return finish(exchange.receive(std::move(messages), description(), expectation(), kNow,
                                   [this](session::SignalCandidate c) -> QCoro::Task<LinkResult<void>> {
                                     // The post-increment counts every delivery attempt over the
                                     // whole test, failed or not: with failDeliverAt 2 the third
                                     // attempt fails, and later attempts count on from 3.
                                     if (deliveries++ == failDeliverAt)
                                       co_return std::unexpected(LinkFailure(LinkCancelled{}));
                                     delivered.push_back(c);
                                     co_return LinkResult<void>{};
                                   }));
  }
};

// The duplicate of candidate(3) is dropped because it is still queued; the 20 distinct candidates
// leave in batches of at most 8, so 8, 8 and 4, and the last batch ends with candidate(19).
TEST_F(Exchange, TwentyCandidatesLeaveAsEightEightAndFourInOrder) {
  for (int i = 0; i < 20; ++i) exchange.enqueue(candidate(i));
  exchange.enqueue(candidate(3));  // already queued
  ASSERT_TRUE(flush());
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 8u);
  EXPECT_EQ(batches[1].size(), 8u);
  EXPECT_EQ(batches[2].size(), 4u);
  EXPECT_EQ(batches[2][3], candidate(19));
  // The dropped duplicate is not counted.
  EXPECT_EQ(exchange.sent(), 20u);
  // Once sent, the same candidate may be queued again.
  exchange.enqueue(candidate(3));
  EXPECT_EQ(exchange.queued().size(), 1u);
}

// The budget counts every candidate ever accepted, sent or queued, not only those waiting.
TEST_F(Exchange, KeepsAtMost128CandidatesOverItsLifeAndDropsInvalidOnes) {
  for (int i = 0; i < 120; ++i) exchange.enqueue(candidate(i));
  ASSERT_TRUE(flush());
  for (int i = 200; i < 209; ++i) exchange.enqueue(candidate(i));
  EXPECT_EQ(exchange.queued().size(), 8u);  // 120 + 8 reach the budget; the ninth is dropped
  session::SignalCandidate bad = candidate(300);
  bad.sdp = "not a candidate";
  // A fresh exchange has its whole budget left, so the bad SDP alone is why nothing is queued.
  SignalCandidateExchange fresh;
  fresh.enqueue(bad);
  EXPECT_TRUE(fresh.queued().empty());
}

TEST_F(Exchange, AFailedBatchStaysQueuedAndTheNextFlushStartsWithIt) {
  for (int i = 0; i < 20; ++i) exchange.enqueue(candidate(i));
  // The second batch fails: the first 8 count as sent and the remaining 12 stay queued in order.
  failSendAt = 1;
  EXPECT_FALSE(flush());
  EXPECT_EQ(exchange.sent(), 8u);
  EXPECT_EQ(exchange.queued().size(), 12u);
  // The retry sends 8 and then 4, so batches gains two entries after the first, and the failed
  // batch comes first again, starting with candidate(8).
  ASSERT_TRUE(flush());
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1][0], candidate(8));
}

// The first message delivers candidate(1) on attempt 0; the second delivers candidate(2) on
// attempt 1 and fails on candidate(3) at attempt 2. The retry skips the first message as seen and
// redelivers all three of the second, candidate(2) included.
TEST_F(Exchange, DeliversEachMessageOnceAndAFailedOneAgainWhole) {
  const auto first = candidateMessage({candidate(1)});
  const auto second = candidateMessage({candidate(2), candidate(3), candidate(4)});
  failDeliverAt = 2;  // the second candidate of the second message
  EXPECT_FALSE(receive({first, second}));
  EXPECT_EQ(delivered, (std::vector<session::SignalCandidate>{candidate(1), candidate(2)}));
  ASSERT_TRUE(receive({first, second}));
  EXPECT_EQ(delivered, (std::vector<session::SignalCandidate>{candidate(1), candidate(2), candidate(2),
                                                              candidate(3), candidate(4)}));
  // Seen messages are skipped before any check, even after they expire.
  delivered.clear();
  // Ten thousand past kNow the messages would fail a time check, so passing shows seen messages
  // are skipped before any check.
  ASSERT_TRUE(finish(exchange.receive({first, second}, description(), expectation(), kNow + 10'000,
                                      [](session::SignalCandidate) -> QCoro::Task<LinkResult<void>> {
                                        ADD_FAILURE() << "delivered again";
                                        co_return LinkResult<void>{};
                                      })));
}

struct RefusedCase {
  const char* name;
  // A factory, so the messages are signed when the test runs rather than when the table is built.
  std::function<std::vector<session::SignedSignal>()> messages;
};
// Each row breaks one bound: at most 64 messages, 1 to 8 candidates each, the shared answer's
// hash, and a valid candidate line.
const RefusedCase kRefused[] = {
    {"SixtyFiveMessages",
     [] { return std::vector<session::SignedSignal>(65, candidateMessage({candidate(1)})); }},
    {"NineCandidates",
     [] {
       std::vector<session::SignalCandidate> nine;
       for (int i = 0; i < 9; ++i) nine.push_back(candidate(i));
       return std::vector{candidateMessage(nine)};
     }},
    {"NoCandidates", [] { return std::vector{candidateMessage({})}; }},
    {"AnotherDescription",
     [] { return std::vector{candidateMessage({candidate(1)}, std::string(64, 'b'))}; }},
    {"InvalidCandidate",
     [] {
       auto bad = candidate(1);
       bad.line = 17;
       return std::vector{candidateMessage({bad})};
     }},
};
class Refused : public Exchange, public testing::WithParamInterface<RefusedCase> {};
// One bad message refuses the whole call with invalidInvitation, before any candidate of any
// message is delivered.
TEST_P(Refused, AsAWholeWithNothingDelivered) {
  const auto result = receive(GetParam().messages());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LinkFailure(session::ProtocolFailure::invalidInvitation));
  EXPECT_TRUE(delivered.empty());
}
INSTANTIATE_TEST_SUITE_P(Table, Refused, testing::ValuesIn(kRefused), testing_support::NamedCase{});

TEST_F(Exchange, AMessageSignedByAnotherKeyThanExpectedIsRefused) {
  auto e = expectation();
  // The messages are signed with fixedKey(3), so expecting the public key of fixedKey(9) must
  // refuse them.
  e.signerKey = session::base64Encode(fixedKey(9).publicKeyDer());
  const auto result = finish(exchange.receive(
      {candidateMessage({candidate(1)})}, description(), e, kNow,
      [](session::SignalCandidate) -> QCoro::Task<LinkResult<void>> { co_return LinkResult<void>{}; }));
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace varnex::account
