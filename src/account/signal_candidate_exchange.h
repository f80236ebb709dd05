#pragma once

#include "account/link_failure.h"
#include "session/ice_records.h"
#include "session/signal_message.h"
#include "session/signed_signal.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// One connection's ICE candidates in both directions: the host's local candidates wait here and leave
// in signed batches of at most 8; the viewer's signed candidate messages are opened, checked and handed
// on once each. The account link owns one per connection and replaces it when the connection ends, so
// nothing crosses from one connection to the next. Main thread only.
namespace varnex::account {

class SignalCandidateExchange {
 public:
  static constexpr std::size_t kMaxLocalCandidates = 128;  // queued plus sent, over the exchange's life
  static constexpr std::size_t kBatchSize = 8;
  static constexpr std::size_t kMaxIncomingMessages = 64;  // per receive call

  using Send = std::function<QCoro::Task<std::expected<void, LinkFailure>>(session::SignalBody body)>;
  using Deliver =
      std::function<QCoro::Task<std::expected<void, LinkFailure>>(session::SignalCandidate candidate)>;

  // What each incoming message must be: these identifiers and actor, and signed by `signerKey` when given.
  struct Expectation {
    std::string accountID;
    std::string hostID;
    std::string actor;
    std::optional<std::string> clientID;
    std::optional<std::string> requestID;
    std::optional<std::string> signerKey;
  };

  // Queues a local candidate; an invalid one, one equal to a queued one, or one past the budget is
  // dropped silently.
  void enqueue(const session::SignalCandidate& candidate);

  // Sends the queue in batches of 8, oldest first, each tied to `description` by its payload digest. A
  // failed send stops the flush: that batch and the rest stay queued for the next one.
  [[nodiscard]] QCoro::Task<std::expected<void, LinkFailure>> flush(session::SignedSignal description,
                                                                    Send send);

  // Opens the viewer's candidate messages in order at wall time `now`, skipping those already handled,
  // and delivers each accepted candidate. More than 64 messages, a message tied to another description,
  // or one with no, more than 8 or an invalid candidate fails with invalidInvitation; a message whose
  // delivery failed is handled again, whole, next time.
  [[nodiscard]] QCoro::Task<std::expected<void, LinkFailure>> receive(
      std::vector<session::SignedSignal> messages, session::SignedSignal description, Expectation expected,
      double now, Deliver deliver);

  [[nodiscard]] const std::vector<session::SignalCandidate>& queued() const { return queued_; }
  [[nodiscard]] std::size_t sent() const { return sent_; }

 private:
  std::vector<session::SignalCandidate> queued_;
  std::set<std::string> seen_;
  std::size_t sent_ = 0;
};

}  // namespace varnex::account
