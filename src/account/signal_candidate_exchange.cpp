/*
 * Local candidates pass through enqueue into queued_ and leave through flush, which removes a
 * batch and adds it to sent_ only after its send succeeds, so queued plus sent stays fixed across
 * a successful batch. Incoming candidates go through receive, which builds one expectation per
 * message and records a message's payload digest in seen_ only after every candidate in it was
 * delivered.
 */
#include "account/signal_candidate_exchange.h"

#include <algorithm>
#include <utility>

namespace varnex::account {

void SignalCandidateExchange::enqueue(const session::SignalCandidate& candidate) {
  if (!candidate.isValid()) return;
  // The budget counts sent candidates too: with 120 sent and 8 queued the sum is 128, so a new
  // candidate is dropped even though only 8 wait.
  if (queued_.size() + sent_ >= kMaxLocalCandidates) return;
  // Only queued candidates are compared, so one equal to an already sent candidate is queued
  // again.
  if (std::ranges::find(queued_, candidate) != queued_.end()) return;
  queued_.push_back(candidate);
}

QCoro::Task<std::expected<void, LinkFailure>> SignalCandidateExchange::flush(
    session::SignedSignal description, Send send) {
  // Computed once, so every batch of this flush carries the same description hash.
  const std::string digest = description.payloadDigest();
  while (!queued_.empty()) {
    // With 19 queued, the loop sends batches of 8, 8 and 3.
    const std::size_t count = std::min(kBatchSize, queued_.size());
    session::SignalBody body;
    body.candidates = std::vector<session::SignalCandidate>(
        queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
    body.descriptionHash = digest;
    auto sentBatch = co_await send(std::move(body));
    if (!sentBatch) co_return std::unexpected(sentBatch.error());
    // Candidates queued while the batch was on its way sit behind it: remove exactly the batch.
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
    sent_ += count;
  }
  co_return std::expected<void, LinkFailure>{};
}

QCoro::Task<std::expected<void, LinkFailure>> SignalCandidateExchange::receive(
    std::vector<session::SignedSignal> messages, session::SignedSignal description, Expectation expected,
    double now, Deliver deliver) {
  if (messages.size() > kMaxIncomingMessages)
    co_return std::unexpected(LinkFailure(session::ProtocolFailure::invalidInvitation));
  const std::string descriptionDigest = description.payloadDigest();
  for (const auto& message : messages) {
    const std::string key = message.payloadDigest();
    if (seen_.contains(key)) continue;
    session::SignalExpectation expectation;
    expectation.accountID = expected.accountID;
    expectation.hostID = expected.hostID;
    expectation.actor = expected.actor;
    expectation.action = "candidate";
    if (expected.clientID) expectation.clientID = *expected.clientID;
    if (expected.requestID) expectation.requestID = *expected.requestID;
    if (expected.signerKey) expectation.trustedPublicKey = *expected.signerKey;
    auto opened = message.open(expectation, now);
    // Messages handled before this one stay in seen_ and are skipped next time.
    if (!opened) co_return std::unexpected(openFailure(opened.error()));
    const auto& body = opened->body;
    if (!body.descriptionHash || *body.descriptionHash != descriptionDigest)
      co_return std::unexpected(LinkFailure(session::ProtocolFailure::invalidInvitation));
    if (!body.candidates || body.candidates->empty() || body.candidates->size() > kBatchSize ||
        !std::ranges::all_of(*body.candidates, [](const auto& c) { return c.isValid(); }))
      co_return std::unexpected(LinkFailure(session::ProtocolFailure::invalidInvitation));
    const std::vector<session::SignalCandidate> candidates = *body.candidates;
    for (const auto& candidate : candidates) {
      auto delivered = co_await deliver(candidate);
      if (!delivered) co_return std::unexpected(delivered.error());
    }
    // Inserted only now, so candidates delivered before a failed delivery are handed to deliver
    // again on the next call.
    seen_.insert(key);
  }
  co_return std::expected<void, LinkFailure>{};
}

}  // namespace varnex::account
