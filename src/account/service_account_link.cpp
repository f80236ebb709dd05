/*
 * Runs the host side of account connection requests as coroutines over the account store. Each
 * enable starts one request loop: it registers the host, then repeatedly fetches the inbox, takes
 * at most one current connection, and polls that connection's reply. A connection moves through
 * review (ICE servers, the controller's prepare, a signed offer), candidate exchange in both
 * directions, answer verification and approval. Every host-side effect goes through the
 * controller's callbacks. A generation string, renewed by finish(), lets late steps see their
 * connection is gone, and the shared alive_ flag stops coroutines after destruction.
 */
#include "account/service_account_link.h"

#include "account/lower_case.h"
#include "runtime/session_awaitables.h"
#include "session/identifier.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcAccountLink, "app.orvanta.AccountLink")

namespace varnex::account {
namespace {

// These are the connection states the service reports. Only requested ones are shown to the user,
// and a closed one ends the current connection.
constexpr std::string_view kRequested = "requested";
constexpr std::string_view kOffered = "offered";
constexpr std::string_view kAnswered = "answered";
constexpr std::string_view kApproved = "approved";
constexpr std::string_view kClosed = "closed";

// Every refusal produced locally, such as having no signed-in user, uses this kind.
AccountError rejected() { return AccountError::of(AccountErrorKind::rejected); }

// What a failure of a connection step leads to: the connection ends and the loop goes on after a new
// registration (a refused or malformed exchange), or the loop's general handling.
bool endsOnlyTheConnection(const LinkFailure& failure) {
  // Any protocol fault of the viewer counts here. Among account errors only a refused or malformed
  // exchange does; transient and other errors reach the loop's general handling.
  if (std::holds_alternative<session::ProtocolFailure>(failure)) return true;
  if (const auto* error = std::get_if<AccountError>(&failure))
    return error->kind == AccountErrorKind::rejected || error->kind == AccountErrorKind::malformedReply;
  return false;
}

// Counts a running job of the link for as long as it lives in a coroutine's frame.
struct JobCount {
  // Each JobCount holds its own reference, so the counter outlives the link while any job still
  // runs.
  explicit JobCount(std::shared_ptr<int> jobs) : count(std::move(jobs)) { ++*count; }
  JobCount(const JobCount&) = delete;
  JobCount& operator=(const JobCount&) = delete;
  ~JobCount() { --*count; }
  std::shared_ptr<int> count;
};

// A detached job: signs and posts one message, ignoring how it ends.
QCoro::Task<> postAndForget(QPointer<ServiceAccountStore> store, session::SignalMessage message,
                            std::shared_ptr<int> jobs) {
  // With the store gone there is nowhere to post, so the job ends before counting itself.
  if (!store) co_return;
  const JobCount counted(std::move(jobs));
  // A failed end is only logged and never retried.
  auto reply = co_await store->signAndLink(std::move(message));
  if (!reply) qCDebug(lcAccountLink) << "an \"end\" could not be posted";
}

// One answer of a controller callback. Kept as a named local of the awaiting coroutine: g++ 12
// mishandles temporary awaiters whose callbacks resume the coroutine.
template <class T>
using CallbackAnswer = runtime::CompletionAwaiter<LinkResult<T>>;

}  // namespace

// State of one loop run, shared between the link and the loop coroutine. setEnabled replaces it,
// so a cancelled run stays cancelled while a new one starts.
struct ServiceAccountLink::LoopRun {
  bool cancelled = false;
  std::coroutine_handle<> sleeper;  // the loop while it sleeps before a retry
  std::unique_ptr<session::Clock::Timer> sleep;

  // Sets cancelled first, then drops the timer so its callback cannot fire, then resumes a
  // sleeping loop; that loop sees cancelled and returns.
  void cancel() {
    cancelled = true;
    sleep.reset();
    if (auto handle = std::exchange(sleeper, nullptr)) handle.resume();
  }
};

// The retry pause of the loop; cancelling the run ends it at once.
class ServiceAccountLink::RetrySleep {
 public:
  RetrySleep(session::Clock& clock, LoopRun& run, double seconds)
      : clock_(clock), run_(run), seconds_(seconds) {}
  // A run that is already cancelled does not suspend at all.
  [[nodiscard]] bool await_ready() const noexcept { return run_.cancelled; }
  void await_suspend(std::coroutine_handle<> handle) {
    run_.sleeper = handle;
    LoopRun* run = &run_;
    // The callback clears sleeper before resuming, so a later cancel() finds nothing to resume
    // twice. The timer is owned by the run and dies with reset().
    run_.sleep = clock_.after(session::ClockKind::uptime, seconds_, [run] {
      if (auto sleeper = std::exchange(run->sleeper, nullptr)) sleeper.resume();
    });
  }
  void await_resume() const noexcept {}

 private:
  session::Clock& clock_;
  LoopRun& run_;
  double seconds_;
};

// How a pass ended. wait sleeps before the next pass, next starts it at once, and stop ends the
// loop. The two failure kinds carry the failure for runLoop to sort.
struct ServiceAccountLink::PassOutcome {
  enum class Kind { wait, next, stop, generalFailure, connectionFailure };
  Kind kind = Kind::wait;
  std::optional<LinkFailure> failure;

  static PassOutcome of(Kind kind) { return PassOutcome{kind, std::nullopt}; }
  static PassOutcome general(LinkFailure failure) {
    return PassOutcome{Kind::generalFailure, std::move(failure)};
  }
  static PassOutcome connection(LinkFailure failure) {
    return PassOutcome{Kind::connectionFailure, std::move(failure)};
  }
};

// The host identifier is lowered once here, so every signal and comparison uses one form. The
// first generation is a fresh UUID that no connection holds yet.
ServiceAccountLink::ServiceAccountLink(ServiceAccountStore& account, std::string hostID, std::string name,
                                       session::Clock& clock, NotificationsFactory makeNotifications)
    : account_(account),
      hostID_(lowerCase(hostID)),
      name_(std::move(name)),
      clock_(clock),
      makeNotifications_(std::move(makeNotifications)),
      generation_(session::makeLowercaseUUID()) {
  // Without a factory, notifications come from the store while it lives, otherwise from a plain
  // SignalNotifications on the same clock.
  if (!makeNotifications_) {
    makeNotifications_ = [store = QPointer<ServiceAccountStore>(&account_), &clock] {
      return store ? store->makeNotifications(clock) : std::make_shared<SignalNotifications>(clock);
    };
  }
}

// Clears the shared alive flag first, so each suspended coroutine returns on resumption without
// touching this object. It then wakes a sleeping loop and stops notifications.
ServiceAccountLink::~ServiceAccountLink() {
  *alive_ = false;
  if (loop_) loop_->cancel();
  if (notifications_) notifications_->stop();
}

// Empty when no user is signed in.
std::string ServiceAccountLink::accountID() const {
  const auto user = account_.user();
  return user ? lowerCase(user->id) : std::string();
}

void ServiceAccountLink::status(std::string_view text) {
  if (onStatus) onStatus(std::string(text));
}

// Builds an unsigned host message stamped with now(). With no signed-in user it fails as rejected,
// and post then returns that error without a network call.
std::expected<session::SignalMessage, AccountError> ServiceAccountLink::hostSignal(
    std::string action, std::optional<std::string> clientID, std::optional<std::string> requestID,
    session::SignalBody body) const {
  const auto user = account_.user();
  if (!user) return std::unexpected(rejected());
  return session::SignalMessage::make(std::move(action), "host", user->id, hostID_,
                                      clientID ? std::optional<std::string_view>(*clientID) : std::nullopt,
                                      requestID ? std::optional<std::string_view>(*requestID) : std::nullopt,
                                      std::move(body), now());
}

QCoro::Task<std::expected<session::SignalResponse, AccountError>> ServiceAccountLink::post(
    std::expected<session::SignalMessage, AccountError> message) {
  // A message that could not be built is reported as the post's own failure.
  if (!message) co_return std::unexpected(message.error());
  co_return co_await account_.signAndLink(std::move(*message));
}

// An envelope from the viewer must match this account and host, the client actor, the given
// action, and the connection's client and request identifiers.
session::SignalExpectation ServiceAccountLink::clientExpectation(
    std::string_view action, std::string_view account, const session::SignalConnection& connection) const {
  session::SignalExpectation expected;
  expected.accountID = account;
  expected.hostID = hostID_;
  expected.actor = "client";
  expected.action = action;
  expected.clientID = connection.clientID;
  expected.requestID = connection.requestID;
  return expected;
}

// None when no user is signed in or the envelope fails the expectation at the current time.
std::optional<session::SignalMessage> ServiceAccountLink::openRequest(
    const session::SignalConnection& connection) const {
  if (!account_.user()) return std::nullopt;
  const std::string account = accountID();
  auto opened = connection.request.open(clientExpectation("request", account, connection), now());
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// --- enabling

void ServiceAccountLink::setEnabled(bool on) {
  // The old loop is cancelled before its wait is woken, so that it ends instead of running one more pass.
  if (loop_) loop_->cancel();
  // Old notifications stop before new ones are made, so at most one source is active.
  if (notifications_) notifications_->stop();
  notifications_ = on ? makeNotifications_() : nullptr;
  enabled_ = on;
  if (onEnabled) onEnabled(on);
  if (on) {
    // A new LoopRun per enable keeps the cancelled run of the previous loop from being revived.
    loop_ = std::make_shared<LoopRun>();
    auto started = runLoop(loop_);
    return;
  }
  // Turning off ends the current connection with a signed end and clears the inbox shown to the
  // user.
  finish();
  if (onInbox) onInbox({});
}

// --- the request loop

QCoro::Task<> ServiceAccountLink::runLoop(std::shared_ptr<LoopRun> run) {
  // The flag is copied so the loop can still test it after each suspension once the link is gone.
  auto alive = alive_;
  const JobCount counted(jobs_);
  // The delay doubles after each transient failure up to kMaxRetryDelay, so a first delay d gives
  // d, 2d, 4d. Any pass that ends in wait resets it.
  double retryDelay = kFirstRetryDelay;
  // Registration happens at start, after a connection-only failure, and before each retry after a
  // transient failure.
  bool registrationNeeded = true;
  for (;;) {
    if (run->cancelled || !enabled_) co_return;
    PassOutcome outcome;
    if (registrationNeeded) {
      auto registered = co_await account_.registerHost(hostID_, name_);
      if (!*alive || run->cancelled) co_return;
      if (registered) {
        if (!enabled_) co_return;
        status(link_text::kReady);
        registrationNeeded = false;
      } else {
        outcome = PassOutcome::general(registered.error());
      }
    }
    // Also runs in the same iteration right after a successful registration.
    if (!registrationNeeded) outcome = co_await runPass(run);
    if (!*alive || run->cancelled) co_return;

    switch (outcome.kind) {
      case PassOutcome::Kind::stop:
        co_return;
      case PassOutcome::Kind::next:
        continue;
      case PassOutcome::Kind::wait:
        // The wait can end early when notifications are woken, for example by a new local
        // candidate or a posted offer.
        co_await waitBetweenPasses();
        if (!*alive || run->cancelled) co_return;
        retryDelay = kFirstRetryDelay;
        continue;
      case PassOutcome::Kind::generalFailure:
      case PassOutcome::Kind::connectionFailure:
        break;
    }

    // Only the two failure kinds get this far, and their constructors always set the failure.
    const LinkFailure failure = *outcome.failure;
    if (!enabled_) co_return;
    if (std::holds_alternative<LinkCancelled>(failure)) {
      // A candidate batch whose connection stopped being current: that connection has already ended,
      // so there is nothing to finish; the next pass looks at the new state at once.
      continue;
    }
    // Every other failure first ends the current connection and empties the inbox shown.
    finish();
    if (onInbox) onInbox({});
    // A refused or malformed reply ends only the connection when it comes from a connection step.
    // The same error from the inbox or registration is a general failure and falls through.
    if (outcome.kind == PassOutcome::Kind::connectionFailure && endsOnlyTheConnection(failure)) {
      status(link_text::kEndedOrUnverified);
      registrationNeeded = true;
      continue;
    }
    const auto* error = std::get_if<AccountError>(&failure);
    // A transient account error pauses with the growing delay, then registers again. Cancelling
    // the run ends the pause at once.
    if (error != nullptr && isTransient(*error)) {
      status(link_text::kServiceUnavailable);
      RetrySleep pause(clock_, *run, retryDelay);
      co_await pause;
      if (!*alive || run->cancelled) co_return;
      retryDelay = std::min(retryDelay * 2, kMaxRetryDelay);
      registrationNeeded = true;
      if (!enabled_) co_return;
      continue;
    }
    // Every remaining failure turns requests off until the user enables them again.
    qCInfo(lcAccountLink) << "connection requests turned off after a failure that will not pass by itself";
    if (notifications_) notifications_->stop();
    notifications_.reset();
    enabled_ = false;
    if (onEnabled) onEnabled(false);
    status(link_text::kCouldNotVerify);
    co_return;
  }
}

// One pass fetches the inbox and reports the pending requests. It ends the current connection if
// the inbox no longer supports it, takes a new request when none is current, and polls the current
// one.
QCoro::Task<ServiceAccountLink::PassOutcome> ServiceAccountLink::runPass(std::shared_ptr<LoopRun> run) {
  auto alive = alive_;
  auto signal = hostSignal("inbox", std::nullopt, std::nullopt, session::SignalBody{});
  auto inbox = co_await post(std::move(signal));
  if (!*alive || run->cancelled) co_return PassOutcome::of(PassOutcome::Kind::stop);
  if (!inbox) co_return PassOutcome::general(inbox.error());
  const std::vector<session::SignalConnection> requests =
      inbox->requests.value_or(std::vector<session::SignalConnection>{});
  std::vector<session::SignalConnection> pending;
  // Only requests still in the requested state are shown; the full list is still used to check the
  // current connection.
  for (const auto& request : requests)
    if (request.state == kRequested) pending.push_back(request);
  if (onInbox) onInbox(pending);

  // The current connection ends when the inbox omits it or lists it closed. Before verification,
  // it also ends when pendingRequest holds for any listed request.
  if (current_) {
    bool listed = false;
    for (const auto& request : requests)
      listed = listed || (request.requestID == current_->requestID && request.state != kClosed);
    bool ends = !listed;
    if (!verifying_) {
      const std::string account = accountID();
      const double at = now();
      for (const auto& request : requests)
        ends = ends || request.pendingRequest(*current_, account, hostID_, at);
    }
    if (ends) {
      finish();
      status(link_text::kPreviousEnded);
    }
  }

  // Without an access callback, no request is taken up automatically.
  if (!current_ && access) {
    const session::TrustedAccess passAccess = access();
    // Requests are tried in inbox order. Ones that do not open are skipped, and ones asking for a
    // fitted display the host cannot give are declined. The first one left is reviewed, which ends
    // the scan.
    for (const auto& request : pending) {
      const auto opened = openRequest(request);
      if (!opened) continue;
      const bool asksFitted = opened->body.extendedDisplaySize.has_value();
      if (asksFitted && !canExtendDisplay()) {
        decline(request);
        continue;
      }
      std::optional<session::TrustedDeviceGrant> grant;
      // Stored trust is looked up only when allowed and no fitted display is asked for. A lookup
      // error fails the whole pass, while finding no grant leaves the request to the user's
      // review.
      if (allowsTrustedAccess() && !asksFitted) {
        auto found = account_.trustedGrant(request, hostID_, passAccess, trustedDevicesFollowHostSettings());
        if (!found) co_return PassOutcome::general(found.error());
        grant = std::move(*found);
      }
      co_await reviewRequest(request, std::move(grant));
      if (!*alive || run->cancelled) co_return PassOutcome::of(PassOutcome::Kind::stop);
      break;
    }
  }
  // The review may have failed and finished, leaving nothing to poll.
  if (!current_) co_return PassOutcome::of(PassOutcome::Kind::wait);

  // A copy is polled because current_ can change while the poll is in flight.
  const session::SignalConnection polled = *current_;
  co_return co_await pollReply(run, polled);
}

// Polls the service for one connection, then works in order. It sends queued local candidates once
// the offer is out, delivers the viewer's candidates once an answer exists, and verifies a newly
// answered connection.
QCoro::Task<ServiceAccountLink::PassOutcome> ServiceAccountLink::pollReply(std::shared_ptr<LoopRun> run,
                                                                           session::SignalConnection polled) {
  auto alive = alive_;
  const std::string polledID = polled.requestID;
  auto signal = hostSignal("poll", polled.clientID, polled.requestID, session::SignalBody{});
  auto reply = co_await post(std::move(signal));
  if (!*alive || run->cancelled) co_return PassOutcome::of(PassOutcome::Kind::stop);
  if (!reply) co_return PassOutcome::connection(reply.error());
  // The connection changed during the poll, so the reply is stale and the next pass starts at
  // once.
  if (!current_ || current_->requestID != polledID) co_return PassOutcome::of(PassOutcome::Kind::next);
  if (!reply->connection || reply->connection->state == kClosed) {
    finish();
    co_return PassOutcome::of(PassOutcome::Kind::next);
  }
  // The service's copy replaces the local one, bringing the current state, answer and viewer
  // candidates.
  current_ = std::move(*reply->connection);

  if (signedOffer_ && offerSent_) {
    // The exchange and offer are copied because finish() may replace candidates_ and reset
    // signedOffer_ during the flush.
    auto exchange = candidates_;
    const session::SignedSignal offer = *signedOffer_;
    // The exchange calls this once per batch, after the previous batch's network wait: the link may be
    // gone by then.
    SignalCandidateExchange::Send send =
        [this, alive, polledID](session::SignalBody body) -> QCoro::Task<LinkResult<void>> {
      if (!*alive) co_return std::unexpected(LinkFailure(LinkCancelled{}));
      co_return co_await sendCandidates(std::move(body), polledID);
    };
    auto sent = co_await exchange->flush(offer, std::move(send));
    if (!*alive || run->cancelled) co_return PassOutcome::of(PassOutcome::Kind::stop);
    if (!sent) co_return PassOutcome::connection(sent.error());
  }

  if (current_ && current_->requestID == polledID && current_->answer) {
    if (!account_.user()) co_return PassOutcome::connection(rejected());
    SignalCandidateExchange::Expectation expected;
    expected.accountID = accountID();
    expected.hostID = hostID_;
    expected.actor = "client";
    expected.clientID = current_->clientID;
    expected.requestID = current_->requestID;
    // Viewer candidates must be signed by the same device key as the request.
    expected.signerKey = current_->request.publicKey;
    auto exchange = candidates_;
    std::vector<session::SignedSignal> messages =
        current_->clientCandidates.value_or(std::vector<session::SignedSignal>{});
    const session::SignedSignal answer = *current_->answer;
    const double at = now();
    SignalCandidateExchange::Deliver deliver =
        [this, alive](session::SignalCandidate candidate) -> QCoro::Task<LinkResult<void>> {
      // With the link gone or no addCandidate callback, a candidate counts as delivered.
      if (!*alive || !addCandidate) co_return LinkResult<void>{};
      auto handOver = addCandidate;
      CallbackAnswer<void> delivery(
          [handOver, candidate](LinkCompletion<void> done) { handOver(candidate, std::move(done)); });
      LinkResult<void> delivered = co_await delivery;
      co_return delivered;
    };
    auto received =
        co_await exchange->receive(std::move(messages), answer, std::move(expected), at, std::move(deliver));
    if (!*alive || run->cancelled) co_return PassOutcome::of(PassOutcome::Kind::stop);
    if (!received) co_return PassOutcome::connection(received.error());
  }

  // Verification runs once, since verifying_ stays set until finish(). It needs the signed offer
  // whose digest the answer must quote.
  if (current_ && current_->requestID == polledID && current_->state == kAnswered && !verifying_ &&
      current_->answer && signedOffer_) {
    auto verified = co_await verifyAnswer();
    if (!*alive || run->cancelled) co_return PassOutcome::of(PassOutcome::Kind::stop);
    if (!verified) co_return PassOutcome::connection(verified.error());
  }
  co_return PassOutcome::of(PassOutcome::Kind::wait);
}

QCoro::Task<> ServiceAccountLink::waitBetweenPasses() {
  // Without notifications there is nothing to wait on, and the next pass starts at once.
  if (!notifications_) co_return;
  const bool ready = current_ && current_->state == kApproved && transportReady && transportReady();
  // A current connection that is not yet approved with an open transport uses kConnectionWait.
  // Otherwise the idle wait depends on whether the channel is subscribed.
  const double seconds = current_ && !ready             ? kConnectionWait
                         : notifications_->subscribed() ? kSubscribedWait
                                                        : kUnsubscribedWait;
  // The local copy keeps the notifications alive through the wait even if setEnabled replaces
  // them.
  auto notifications = notifications_;
  co_await notifications->wait(seconds);
}

// --- candidates

void ServiceAccountLink::localCandidate(const std::string& generation, bool trickle,
                                        const session::SignalCandidate& candidate) {
  // Candidates from a session prepared for an earlier connection are dropped by generation.
  if (generation != generation_) return;
  // Without trickle the offer description already carries what the session gathered.
  if (!trickle) return;
  candidates_->enqueue(candidate);
  // Waking shortens the wait, so the next pass flushes the candidate.
  if (notifications_) notifications_->wake();
}

QCoro::Task<LinkResult<void>> ServiceAccountLink::sendCandidates(session::SignalBody body,
                                                                 std::string polledRequestID) {
  // Fails as cancelled rather than as an error once its connection is gone, so runLoop simply
  // starts the next pass.
  if (!enabled_ || !current_ || current_->requestID != polledRequestID)
    co_return std::unexpected(LinkFailure(LinkCancelled{}));
  auto signal = hostSignal("candidate", current_->clientID, current_->requestID, std::move(body));
  auto reply = co_await post(std::move(signal));
  if (!reply) co_return std::unexpected(LinkFailure(reply.error()));
  co_return LinkResult<void>{};
}

// --- review and the offer

void ServiceAccountLink::review(session::SignalConnection connection) {
  // A manual review passes no grant, so the user always compares the code.
  auto job = reviewRequest(std::move(connection), std::nullopt);
}

QCoro::Task<> ServiceAccountLink::reviewRequest(session::SignalConnection connection,
                                                std::optional<session::TrustedDeviceGrant> trustedGrant) {
  auto alive = alive_;
  const JobCount counted(jobs_);
  // Only one connection runs at a time, so the user is asked to stop the current one.
  if (!enabled_ || current_) {
    status(link_text::kStopCurrent);
    co_return;
  }
  // A grant found earlier is dropped quietly if trusted access was turned off since.
  if (trustedGrant && !allowsTrustedAccess()) co_return;

  // A fresh generation marks this connection. Each later step checks it after suspending and gives
  // up quietly once finish() or another review has replaced it.
  const std::string generation = session::makeLowercaseUUID();
  generation_ = generation;
  current_ = connection;
  trustedGrantID_ = trustedGrant ? std::optional(trustedGrant->id) : std::nullopt;
  // Access and the follow-settings choice are captured now, so confirmTrustedGrant can refuse if
  // either changes before approval.
  preparedAccess_ = access ? std::optional(access()) : std::nullopt;
  preparedFollowHostSettings_ = trustedDevicesFollowHostSettings();

  // Every failure from here on ends the connection, then reports the failing step's text.
  const auto fail = [this, generation](const LinkFailure& failure, std::string_view stepText) {
    // A failure from a replaced connection is ignored, since that connection was already finished.
    if (generation_ != generation) return;
    finish();
    if (!onStatus) return;
    if (std::holds_alternative<DesktopLocked>(failure))
      status(kDesktopLockedText);
    else if (const auto* protocol = std::get_if<session::ProtocolFailure>(&failure);
             protocol != nullptr && *protocol == session::ProtocolFailure::networkSetupTimedOut)
      status(link_text::kNoRoute);
    else
      status(stepText);
  };

  const auto opened = openRequest(connection);
  if (!opened) {
    fail(rejected(), link_text::kRequestUnverified);
    co_return;
  }
  if (desktopLocked()) {
    fail(DesktopLocked{}, link_text::kRequestUnverified);
    co_return;
  }
  const session::SignalBody& body = opened->body;
  const bool trickle = body.trickle.value_or(false);
  const bool directOnly = body.directOnly.value_or(false);
  const bool prefersTunnel = body.preferTailscale.value_or(false);
  const std::optional<session::AdaptiveDesktopSize> fitted = body.extendedDisplaySize;
  std::optional<session::USBDisplayAvailability> usbDisplay;
  if (fitted) {
    // A fitted display is refused when its size is invalid, the host cannot extend, or the request
    // came through stored trust.
    if (!fitted->isValid() || !canExtendDisplay() || trustedGrant) {
      fail(session::ProtocolFailure::unavailable, link_text::kExtendedUnavailable);
      co_return;
    }
    // Cable display availability is passed on only with trickle.
    if (trickle) usbDisplay = body.usbDisplay;
  }
  extendedDisplaySize_ = fitted;
  status(link_text::kPreparing);
  // Tunnel addresses are gathered only when the viewer both trickles and prefers the tunnel.
  const std::set<std::string> tunnel = trickle && prefersTunnel ? tunnelAddresses() : std::set<std::string>{};

  auto signal = hostSignal("ice", connection.clientID, connection.requestID, session::SignalBody{});

  auto ice = co_await post(std::move(signal));
  if (!*alive) co_return;
  if (!ice) {
    fail(ice.error(), link_text::kIceFailed);
    co_return;
  }
  std::vector<session::IceServer> servers = ice->iceServers.value_or(std::vector<session::IceServer>{});
  // A direct-only viewer gets the list passed through sanitizedList instead of the servers as
  // sent.
  if (directOnly) servers = session::IceServer::sanitizedList(servers);

  if (generation_ != generation) co_return;
  if (!prepare) {
    fail(rejected(), link_text::kIceFailed);
    co_return;
  }
  // Stored trust is checked again before and after prepare, because the access settings may change
  // during either wait.
  if (auto confirmed = confirmTrustedGrant(connection); !confirmed) {
    fail(confirmed.error(), link_text::kIceFailed);
    co_return;
  }

  PrepareRequest request;
  request.iceServers = std::move(servers);
  request.trickle = trickle;
  request.directOnly = directOnly;
  request.tunnelAddresses = tunnel;
  request.extendedDisplaySize = fitted;
  request.usbDisplay = usbDisplay;
  // The callback carries this generation, so candidates from a session of a finished connection
  // are dropped.
  request.localCandidate = [this, alive, generation, trickle](const session::SignalCandidate& candidate) {
    if (*alive) localCandidate(generation, trickle, candidate);
  };
  auto start = prepare;
  CallbackAnswer<std::string> preparing(
      [start, request](LinkCompletion<std::string> done) { start(request, std::move(done)); });
  LinkResult<std::string> description = co_await preparing;
  if (!*alive) co_return;
  if (!description) {
    fail(description.error(), link_text::kPrepareFailed);
    co_return;
  }
  if (generation_ != generation) co_return;
  if (auto confirmed = confirmTrustedGrant(connection); !confirmed) {
    fail(confirmed.error(), link_text::kPrepareFailed);
    co_return;
  }

  session::SignalBody offerBody;
  offerBody.description = *description;
  if (directOnly) offerBody.directOnly = true;
  if (trustedGrant) offerBody.trustedReconnect = true;
  if (!tunnel.empty()) offerBody.preferTailscale = true;
  if (canExtendDisplay()) offerBody.extendedDisplayAvailable = true;
  offerBody.extendedDisplaySize = fitted;
  // Reports ready when a phone's cable interface is present now, otherwise only supported.
  if (usbDisplay)
    offerBody.usbDisplay = usbInterfacePresent() ? session::USBDisplayAvailability::ready
                                                 : session::USBDisplayAvailability::supported;
  auto message = hostSignal("offer", connection.clientID, connection.requestID, std::move(offerBody));
  if (!message) {
    fail(message.error(), link_text::kOfferFailed);
    co_return;
  }
  // The signed offer is kept before posting, because the viewer's answer must quote its digest as
  // offerHash.
  auto signedOffer = account_.sign(*message);
  if (!signedOffer) {
    fail(signedOffer.error(), link_text::kOfferFailed);
    co_return;
  }
  signedOffer_ = *signedOffer;
  auto posted = co_await account_.link(std::move(*signedOffer));
  if (!*alive) co_return;
  if (!posted) {
    fail(posted.error(), link_text::kOfferFailed);
    co_return;
  }
  if (generation_ != generation) co_return;
  // offerSent_ lets pollReply flush candidates, and the wake makes that poll come promptly.
  offerSent_ = true;
  if (notifications_) notifications_->wake();
  status(link_text::kWaitingForCode);
}

// --- answer verification, approval and trust

QCoro::Task<LinkResult<void>> ServiceAccountLink::verifyAnswer() {
  // Opens the answer against the request's key and checks that it quotes this offer's digest and
  // carries a description. It then approves at once under stored trust, or hands the code
  // comparison to the controller.
  auto alive = alive_;
  if (!account_.user()) co_return std::unexpected(LinkFailure(rejected()));
  const session::SignalConnection connection = *current_;
  const std::string account = accountID();
  session::SignalExpectation expected = clientExpectation("answer", account, connection);
  // The answer must come from the device key that signed the request.
  expected.trustedPublicKey = connection.request.publicKey;
  auto answer = connection.answer->open(expected, now());
  if (!answer) co_return std::unexpected(openFailure(answer.error()));
  // An answer with no offer hash or a hash of any other offer is treated as an invalid invitation.
  if (!answer->body.offerHash || *answer->body.offerHash != signedOffer_->payloadDigest())
    co_return std::unexpected(LinkFailure(session::ProtocolFailure::invalidInvitation));
  if (!answer->body.description)
    co_return std::unexpected(LinkFailure(session::ProtocolFailure::invalidInvitation));
  verifiedAnswer_ = *answer->body.description;
  // From here the pass stops ending the connection on pendingRequest matches, and verification is
  // not repeated.
  verifying_ = true;

  // With a stored grant there is no code to compare, and the device is approved without being
  // remembered again.
  if (trustedGrantID_) {
    co_await approveRequest(connection.requestID, false);
    co_return LinkResult<void>{};
  }
  const auto request = openRequest(connection);
  if (!request) co_return std::unexpected(LinkFailure(rejected()));
  if (onVerification) {
    Verification verification;
    verification.code = session::SignedSignal::pairingCode(*signedOffer_, *connection.answer);
    verification.deviceName = request->body.clientName.value_or("Device");
    // Remembering is offered only for a persistent identity, without a fitted display, and while
    // trusted access is allowed.
    verification.mayTrust =
        !extendedDisplaySize_ && request->body.persistentIdentity.value_or(false) && allowsTrustedAccess();
    verification.requestID = connection.requestID;
    verification.extendedDisplay = extendedDisplaySize_.has_value();
    onVerification(verification);
  }
  co_return LinkResult<void>{};
}

void ServiceAccountLink::approve(std::string requestID, bool trust) {
  auto job = approveRequest(std::move(requestID), trust);
}

QCoro::Task<> ServiceAccountLink::approveRequest(std::string requestID, bool trust) {
  auto alive = alive_;
  const JobCount counted(jobs_);
  // Ignores decisions for a connection that is no longer current or has no verified answer, such
  // as a late click after finish().
  if (!current_ || current_->requestID != requestID || !current_->answer || !verifiedAnswer_) co_return;
  const std::string generation = generation_;
  // Unlike review failures, only a locked desktop gets a status line here; other failures just end
  // the connection.
  const auto fail = [this, generation](const LinkFailure& failure) {
    if (generation_ != generation) return;
    finish();
    if (std::holds_alternative<DesktopLocked>(failure)) status(kDesktopLockedText);
  };

  if (auto confirmed = confirmTrustedGrant(*current_); !confirmed) {
    fail(confirmed.error());
    co_return;
  }
  if (desktopLocked()) {
    fail(DesktopLocked{});
    co_return;
  }
  if (extendedDisplaySize_ && !canExtendDisplay()) {
    fail(session::ProtocolFailure::unavailable);
    co_return;
  }
  session::SignalBody body;
  // The approval binds to this exact answer through its digest.
  body.answerHash = current_->answer->payloadDigest();
  auto signal = hostSignal("approve", current_->clientID, current_->requestID, std::move(body));
  auto approved = co_await post(std::move(signal));
  if (!*alive) co_return;
  if (!approved) {
    fail(approved.error());
    co_return;
  }
  if (generation_ != generation) co_return;
  // Trust is confirmed again after the post, because the settings may have changed while it was in
  // flight.
  if (auto confirmed = confirmTrustedGrant(*current_); !confirmed) {
    fail(confirmed.error());
    co_return;
  }
  bool trustSaved = true;
  // Saving is skipped for a fitted display or when no access was captured. A failed save is
  // reported but does not stop sharing.
  if (trust && !extendedDisplaySize_ && allowsTrustedAccess() && preparedAccess_) {
    auto saved = account_.trustDevice(*current_, hostID_, *preparedAccess_);
    if (!saved) {
      qCInfo(lcAccountLink) << "the approved device could not be saved as trusted";
      trustSaved = false;
    }
  }
  // Without an approvePeer callback, approval ends with the signed approve.
  if (approvePeer) {
    auto apply = approvePeer;
    const std::string answer = *verifiedAnswer_;
    CallbackAnswer<void> sharing(
        [apply, answer](LinkCompletion<void> done) { apply(answer, std::move(done)); });
    LinkResult<void> shared = co_await sharing;
    if (!*alive) co_return;
    if (!shared) {
      fail(shared.error());
      co_return;
    }
  }
  if (generation_ != generation) co_return;
  if (!trustSaved)
    status(link_text::kTrustNotSaved);
  else if (trustedGrantID_)
    status(std::string(link_text::kTrustedPrefix) + current_->clientName);
  else
    status(link_text::kApproved);
}

// Passes when no stored grant is involved. Otherwise trusted access must still be allowed, access
// and the follow-settings choice must be unchanged since review, and the store must return a grant
// with the same identifier, compared in lower case.
std::expected<void, AccountError> ServiceAccountLink::confirmTrustedGrant(
    const session::SignalConnection& connection) {
  if (!trustedGrantID_) return {};
  if (!allowsTrustedAccess() || !preparedAccess_ || !access || access() != *preparedAccess_ ||
      trustedDevicesFollowHostSettings() != preparedFollowHostSettings_)
    return std::unexpected(rejected());
  auto grant = account_.trustedGrant(connection, hostID_, *preparedAccess_, preparedFollowHostSettings_);
  if (!grant) return std::unexpected(grant.error());
  if (!*grant || lowerCase((*grant)->id) != lowerCase(*trustedGrantID_)) return std::unexpected(rejected());
  return {};
}

// --- finishing, declining, revoking

void ServiceAccountLink::finish(std::optional<std::string> requestID) {
  // With an identifier, only that current request ends; a mismatch or no current connection does
  // nothing.
  if (requestID && (!current_ || current_->requestID != *requestID)) return;
  // Taken before the reset, so the end can still be signed for it after all state is cleared.
  std::optional<session::SignalConnection> taken = std::move(current_);
  // A new candidate exchange and generation leave every in-flight step of the old connection
  // stale.
  candidates_ = std::make_shared<SignalCandidateExchange>();
  offerSent_ = false;
  generation_ = session::makeLowercaseUUID();
  current_.reset();
  signedOffer_.reset();
  verifiedAnswer_.reset();
  verifying_ = false;
  trustedGrantID_.reset();
  preparedAccess_.reset();
  extendedDisplaySize_.reset();
  // With nothing current, the state is reset but no end is posted and nothing is reported.
  if (!taken) return;
  postEnd(*taken);
  if (onEnded) onEnded(std::string(link_text::kEnded));
}

void ServiceAccountLink::postEnd(const session::SignalConnection& connection) {
  // The post is detached and counted in jobs_; a message that cannot be built is dropped.
  auto message = hostSignal("end", connection.clientID, connection.requestID, session::SignalBody{});
  if (!message) return;
  auto detached = postAndForget(QPointer<ServiceAccountStore>(&account_), std::move(*message), jobs_);
}

void ServiceAccountLink::decline(const session::SignalConnection& connection) {
  // Declining the current connection goes through finish, so its state is reset along with the
  // end.
  if (current_ && current_->requestID == connection.requestID) {
    finish();
    return;
  }
  if (!account_.user()) return;
  postEnd(connection);
}

std::expected<void, AccountError> ServiceAccountLink::revokeTrust(const session::TrustedDeviceGrant& grant) {
  const auto user = account_.user();
  if (!user) return std::unexpected(rejected());
  // A grant of another account or computer is refused and also turns requests off.
  if (grant.accountID != lowerCase(user->id) || grant.hostID != hostID_) {
    setEnabled(false);
    return std::unexpected(rejected());
  }
  // The device's live connection ends first, matched by client identifier and request key.
  if (current_ && current_->clientID == grant.clientID &&
      current_->request.publicKey == grant.clientPublicKey)
    finish();
  auto removed = account_.removeTrustedDevice(grant.id, hostID_);
  // A failed removal also turns requests off.
  if (!removed) {
    setEnabled(false);
    return std::unexpected(removed.error());
  }
  return {};
}

}  // namespace varnex::account
