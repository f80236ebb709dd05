// The wired request road on the stepped clock: a real pipe over a socketpair, the phone simulator on
// the other end, and a controller that records what the road asks of it.
#include "usb/wired_request.h"

#include "session/base64.h"
#include "session/identifier.h"
#include "support/named_case.h"
#include "support/phone_simulator.h"
#include "support/qt_test_loop.h"
#include "support/signal_fixtures.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include <sys/socket.h>

#include <coroutine>

namespace varnex::usb {
namespace {

using namespace testing_support;
using session::ProtocolFailure;
using session::SignalBody;

// The same ID is returned by the fake controller, written into its offer and given to the phone
// simulator, so both ends of the pipe name one host.
constexpr const char* kHost = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A value a coroutine waits for until the test gives it.
template <class T>
struct Pending {
  std::optional<T> value;
  std::coroutine_handle<> waiting;
  bool asked = false;
  void give(T v) {
    value = std::move(v);
    // `waiting` is cleared before resuming, so TearDown's check and any later `give` find no
    // waiter and never resume a coroutine that has already run on.
    if (auto h = std::exchange(waiting, nullptr)) h.resume();
  }
  auto operator co_await() {
    struct Awaiter {
      Pending& p;
      bool await_ready() const noexcept { return p.value.has_value(); }
      void await_suspend(std::coroutine_handle<> h) { p.waiting = h; }
      T await_resume() { return std::move(*p.value); }
    };
    // `asked` is set when the await expression is evaluated, before any suspension, so tests
    // polling it see true even when an answer was given in advance.
    asked = true;
    return Awaiter{*this};
  }
};

// Stands in for the host controller the road talks to: each answer comes from a field the test
// sets, and each call the road makes is recorded in a field the test reads back.
struct FakeController final : WiredRequestHost {
  std::shared_ptr<CableDisplayPipe> pipe;
  bool liveSession = false;
  int liveRoundsLeft = -1;  // when >= 0, the live session ends after this many busy checks
  bool extended = true;
  std::optional<session::P256SigningKey> savedKey;
  bool audio = false;
  std::vector<session::USBTrustedDevice> devices;
  bool acceptsRequests = false;
  std::optional<std::string> grantOfAccount;
  std::optional<std::optional<bool>> reviewAnswer;  // answers at once when set
  // Used only when `reviewAnswer` is unset; the review then suspends here until the test, or
  // TearDown, gives an answer.
  Pending<std::optional<bool>> review;
  std::optional<std::string> reviewedCode;
  std::optional<bool> reviewCanRemember;
  // Mirrors a cap of 32 remembered devices; the thirty-third-phone test fills the list to this
  // size so that `rememberUSBDevice` fails.
  std::size_t maxDevices = 32;
  std::optional<std::string> grant;
  int notRemembered = 0;
  std::vector<std::string> completed;
  int sessionsStarted = 0;
  std::optional<std::uint16_t> startedPort;

  std::string hostID() const override { return kHost; }
  bool holdsPipe(const CableDisplayPipe& p) const override { return pipe.get() == &p; }
  mutable int liveChecks = 0;
  // Counts every call. With `liveRoundsLeft` at -1 it just reports `liveSession`; a positive value
  // is decremented on each call; at 0 it reports no session. Example: 10 with `liveSession` true
  // gives true on checks 1 to 10 and false from check 11.
  bool hasLiveSession() const override {
    ++liveChecks;
    if (liveRoundsLeft == 0) return false;
    if (liveRoundsLeft > 0) --const_cast<FakeController*>(this)->liveRoundsLeft;
    return liveSession;
  }
  bool extendedDisplayAvailable() const override { return extended; }
  std::optional<session::P256SigningKey> savedHostIdentity() override { return savedKey; }
  // Ignores the requested size and the final flag, records the port, and returns an encoded offer
  // from the fake host. The offer expires 300 s after the stepped wall time, so advancing the
  // clock in a test does not expire it first.
  QCoro::Task<std::expected<std::string, ProtocolFailure>> startWiredSession(session::AdaptiveDesktopSize,
                                                                             std::uint16_t port,
                                                                             bool) override {
    ++sessionsStarted;
    startedPort = port;
    session::PairingDescription offer(
        session::PairingDescription::Fields{.kind = "offer",
                                            .hostID = kHost,
                                            .hostName = "Desk",
                                            .sessionID = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                            .expiresAt = clock->wallTime() + 300,
                                            .geometry = {1, 2560, 1600},
                                            .audio = audio,
                                            .sdp = "v=0\r\na=fingerprint:sha-256 AB:CD\r\na=candidate:1 1 "
                                                   "udp 2122260223 127.0.0.1 50000 typ host\r\n"});
    co_return *offer.encoded();
  }
  std::vector<session::USBTrustedDevice> trustedUSBDevices() override { return devices; }
  bool acceptsConnectionRequests() const override { return acceptsRequests; }
  // Returns `grantOfAccount`, which stays empty unless a test sets it, so no account grant is
  // found by default.
  std::optional<std::string> accountGrant(const std::string&, const std::string&, const std::string&,
                                          const std::string&, bool) override {
    return grantOfAccount;
  }
  // Records the pairing code and whether remembering was offered, then answers either at once from
  // `reviewAnswer` or through `review`.
  QCoro::Task<std::optional<bool>> reviewOfflineUSB(std::string code, bool canRemember) override {
    reviewedCode = code;
    reviewCanRemember = canRemember;
    if (reviewAnswer) co_return *reviewAnswer;
    co_return co_await review;
  }
  bool rememberUSBDevice(const session::USBTrustedDevice& device) override {
    // Refuses once the list holds `maxDevices` entries, leaving the list unchanged; this is the
    // failure path the thirty-third-phone test drives.
    if (devices.size() >= maxDevices) return false;
    devices.push_back(device);
    return true;
  }
  void setOfflineUSBGrant(std::optional<std::string> id) override { grant = std::move(id); }
  void wiredApprovalNotRemembered() override { ++notRemembered; }
  // Records each answer passed in and always reports success; tests wait on `completed` to know
  // the road reached the end.
  QCoro::Task<bool> completeApproval(std::string answer) override {
    completed.push_back(std::move(answer));
    co_return true;
  }

  // Set in SetUp before any road starts; `startWiredSession` reads the wall time through it.
  SteppedClock* clock = nullptr;
};

// Collects only messages from the road's logging category, so tests can compare the exact list the
// road logged.
std::vector<std::string> gLog;
void capture(QtMsgType, const QMessageLogContext& context, const QString& text) {
  if (context.category && std::string_view(context.category) == "app.orvanta.CableDisplay")
    gLog.push_back(text.toStdString());
}

class WiredRequest : public testing::Test {
 protected:
  void SetUp() override {
    application();
    // Turns on info level for that category so its info messages reach `capture` at all.
    QLoggingCategory::setFilterRules("app.orvanta.CableDisplay.info=true");
    gLog.clear();
    // The previous handler is kept so TearDown can put it back; otherwise `capture` would stay
    // installed for later tests.
    previous_ = qInstallMessageHandler(capture);
    int ends[2];
    // `ends[0]` becomes the host's pipe and `ends[1]` the phone's socket, so bytes written on one
    // side are read on the other.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    phoneEnd_ = Socket(ends[1]);
    auto pipe = CableDisplayPipe::create(ends[0], clock_);
    ASSERT_TRUE(pipe.has_value());
    // `holdsPipe` compares against this pointer, so the controller recognizes the road's pipe as
    // its own.
    host_->pipe = *pipe;
    host_->clock = &clock_;
    // Gives the host a saved identity by default; tests that need a fresh key reset it before
    // starting.
    host_->savedKey = fixedKey(40);
    (*pipe)->onClose = [this] { ++pipeCloses_; };
  }
  void TearDown() override {
    // Restored first, so nothing logged while the pipe and review are being closed goes into
    // `gLog`.
    qInstallMessageHandler(previous_);
    // End every road still waiting, so none outlives the test.
    if (host_->pipe) host_->pipe->close();
    // A review still suspended would never resume on its own; giving it no answer lets that
    // coroutine finish.
    if (host_->review.waiting) host_->review.give(std::nullopt);
  }

  // Keeps the task in `road_` so the coroutine lives as long as the fixture.
  void start() { road_.emplace(runWiredRequest(host_->pipe, host_, clock_)); }
  void phoneSends(const session::SignedSignal& signal) {
    // Frames the signal the way the pipe expects and writes all of it to the phone's end.
    ASSERT_TRUE(writeAll(phoneEnd_.get(), signalFrame(signal)));
  }
  // The next signal from the host, once the road has written one.
  std::optional<session::SignedSignal> hostSends() {
    // Waits until the phone's end has bytes or the pipe has stopped; a timeout, a stopped pipe
    // with nothing sent, or a frame that is not a signal all give nullopt.
    if (!spinUntil([&] { return readable(phoneEnd_.get(), 0) || host_->pipe->stopped(); }))
      return std::nullopt;
    const auto frame = readFrame(phoneEnd_.get(), 1);
    return frame ? signalOf(*frame) : std::nullopt;
  }
  // A refusal is seen from both sides: the host's pipe stops and the phone's socket reports that
  // its peer closed.
  bool refused() {
    return spinUntil([&] { return host_->pipe->stopped(); }) && closedByPeer(phoneEnd_.get());
  }

  // Asks for a persistent identity and claims USB trust under the host's saved public key;
  // `savedKey` must be set, since it is dereferenced.
  SignalBody rememberingRequest() {
    SignalBody body;
    body.persistentIdentity = true;
    body.usbTrust =
        session::USBDisplayTrustClaim{session::base64Encode(host_->savedKey->publicKeyDer()), std::nullopt};
    body.clientName = "Anna's iPhone";
    return body;
  }
  // Runs the road to the offer; the offer signal and its body.
  std::optional<std::pair<session::SignedSignal, SignalBody>> toOffer(SignalBody request = {}) {
    start();
    // The request is kept so tests can check that the offer's hash equals its digest.
    request_ = phone_.request(std::move(request), clock_.wallTime());
    phoneSends(request_);
    auto offer = hostSends();
    if (!offer) return std::nullopt;
    // Opening with the kind "offer" makes the phone check the signal before its body is used.
    auto message = phone_.open(*offer, "offer", clock_.wallTime());
    EXPECT_TRUE(message.has_value());
    if (!message) return std::nullopt;
    return std::pair{*offer, message->body};
  }

  SteppedClock clock_;
  Socket phoneEnd_;
  // Held through a shared pointer because `runWiredRequest` receives the same controller.
  std::shared_ptr<FakeController> host_ = std::make_shared<FakeController>();
  PhoneSimulator phone_{kHost, fixedKey(7)};
  std::optional<QCoro::Task<>> road_;
  session::SignedSignal request_;
  int pipeCloses_ = 0;
  QtMessageHandler previous_ = nullptr;
};

// Without a saved key the host signs with a fresh one, so the offer carries no persistent identity
// and no reconnect claim, and the plain request means remembering cannot be offered.
TEST_F(WiredRequest, OwnerComparesTheCodeAndApprovesWithoutRemembering) {
  host_->savedKey.reset();
  const auto offered = toOffer();
  ASSERT_TRUE(offered.has_value());
  const auto& [offer, offerBody] = *offered;
  EXPECT_EQ(offerBody.offerHash, request_.payloadDigest());
  EXPECT_EQ(offerBody.extendedDisplaySize, (session::AdaptiveDesktopSize{1280, 800}));
  EXPECT_FALSE(offerBody.persistentIdentity.has_value()) << "a fresh key is not a saved identity";
  EXPECT_FALSE(offerBody.trustedReconnect.has_value());
  ASSERT_TRUE(host_->startedPort.has_value());
  EXPECT_NE(*host_->startedPort, 0) << "the session is started with the loopback bridge's port";

  const auto answer = phone_.answer(offer, offerBody, clock_.wallTime());
  phoneSends(answer);
  ASSERT_TRUE(spinUntil([&] { return host_->review.asked; }));
  EXPECT_EQ(host_->reviewedCode, session::SignedSignal::pairingCode(offer, answer));
  EXPECT_EQ(host_->reviewCanRemember, false);
  // `false` approves the phone without remembering it, so the approval carries no persistent
  // identity and `devices` stays empty.
  host_->review.give(false);

  const auto approval = hostSends();
  ASSERT_TRUE(approval.has_value());
  const auto approved = phone_.open(*approval, "approve", clock_.wallTime());
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->body.answerHash, answer.payloadDigest());
  EXPECT_FALSE(approved->body.persistentIdentity.has_value());
  ASSERT_TRUE(spinUntil([&] { return !host_->completed.empty(); }));
  EXPECT_FALSE(host_->pipe->stopped()) << "the pipe carries the session";
  EXPECT_TRUE(host_->devices.empty());
  // Only the media choice is logged on this path, with no remembered or reused approval.
  EXPECT_EQ(gLog, std::vector<std::string>{"Wired display media selected: TCP"});
  // The road's guard ended with it: the 90 s mark passes without stopping the pipe.
  clock_.advance(WiredRequestLimits::kRoadSeconds + 1);
  EXPECT_FALSE(host_->pipe->stopped());
}

TEST_F(WiredRequest, FirstSignalMustArriveWithinFiveSeconds) {
  start();
  // 0.1 s before the limit the road is still waiting; the final 0.1 s reaches the limit and
  // refuses, and no session is ever started.
  clock_.advance(WiredRequestLimits::kFirstSignalSeconds - 0.1);
  EXPECT_FALSE(host_->pipe->stopped());
  clock_.advance(0.1);
  EXPECT_TRUE(refused());
  EXPECT_EQ(host_->sessionsStarted, 0);
}

TEST_F(WiredRequest, NinetySecondGuardEndsAWaitingReview) {
  const auto offered = toOffer();
  ASSERT_TRUE(offered.has_value());
  phoneSends(phone_.answer(offered->first, offered->second, clock_.wallTime()));
  ASSERT_TRUE(spinUntil([&] { return host_->review.asked; }));
  host_->pipe->onClose = [this] { host_->review.give(std::nullopt); };  // the controller ends the alert
  // Advancing exactly to the road limit is enough for the guard to close the pipe, which through
  // the handler above ends the review with no answer.
  clock_.advance(WiredRequestLimits::kRoadSeconds);
  EXPECT_TRUE(refused());
  EXPECT_TRUE(host_->completed.empty());
}

// The session stays live, so every check reports busy. The pipe must still be open before each of
// the `kBusyRounds` waits, and it is refused only after the last one, without starting a session.
TEST_F(WiredRequest, BusyHostIsWaitedForAtMostTwentyTimes) {
  host_->liveSession = true;
  start();
  phoneSends(phone_.request({}, clock_.wallTime()));
  ASSERT_TRUE(spinUntil([&] { return host_->liveChecks > 0; }));
  for (int round = 0; round < WiredRequestLimits::kBusyRounds; ++round) {
    EXPECT_FALSE(host_->pipe->stopped()) << round;
    clock_.advance(WiredRequestLimits::kBusyRoundSeconds);
  }
  EXPECT_TRUE(refused());
  EXPECT_EQ(gLog, std::vector<std::string>{"Wired request could not start while the host was busy."});
  EXPECT_EQ(host_->sessionsStarted, 0);
}

TEST_F(WiredRequest, SessionEndingWhileWaitingLetsTheRequestGoOn) {
  host_->liveSession = true;
  // The live session ends after ten checks, so the loop below advances the clock one busy round
  // per spin until the road goes on to start a session.
  host_->liveRoundsLeft = 10;
  start();
  phoneSends(phone_.request({}, clock_.wallTime()));
  ASSERT_TRUE(spinUntil([&] { return host_->liveChecks > 0; }));
  ASSERT_TRUE(spinUntil([&] {
    clock_.advance(WiredRequestLimits::kBusyRoundSeconds);
    return host_->sessionsStarted > 0 || host_->pipe->stopped();
  }));
  // Exactly one session starts once the host is no longer busy, and the road then sends its offer.
  EXPECT_EQ(host_->sessionsStarted, 1);
  EXPECT_TRUE(hostSends().has_value());
}

TEST_F(WiredRequest, ExtendedDisplayGoneIsRefusedAsBusy) {
  // With no extended display the request is refused at once and logged the same way as a busy
  // host.
  host_->extended = false;
  start();
  phoneSends(phone_.request({}, clock_.wallTime()));
  EXPECT_TRUE(refused());
  EXPECT_EQ(gLog, std::vector<std::string>{"Wired request could not start while the host was busy."});
}

// `make` turns the good phone, the offer signal, its body and the current time into an answer the
// host must refuse.
struct AnswerCase {
  const char* name;
  std::function<session::SignedSignal(const PhoneSimulator&, const session::SignedSignal&, const SignalBody&,
                                      double)>
      make;
};
const AnswerCase kBadAnswers[] = {
    {"SignedByAnotherKey",
     [](const PhoneSimulator& p, const session::SignedSignal& offer, const SignalBody& body, double now) {
       // Same client and request IDs as the real phone but a different key, so only the signature
       // is wrong.
       PhoneSimulator other(kHost, fixedKey(8));
       other.clientID = p.clientID;
       other.requestID = p.requestID;
       return other.answer(offer, body, now);
     }},
    {"OfferHashMissing",
     [](const PhoneSimulator& p, const session::SignedSignal& offer, const SignalBody& body, double now) {
       // Keeps the good answer's description and signs it as a fresh "answer" body with no offer
       // hash; the decode steps assume the good answer decodes.
       const auto full = p.answer(offer, body, now);
       SignalBody b;  // the good answer's description, without the offer's digest
       b.description =
           session::SignalMessage::decode(*session::base64Decode(full.payload).transform([](auto bytes) {
             return std::string(bytes.begin(), bytes.end());
           }))->body.description;
       return p.sign("answer", b, now);
     }},
    {"OfferHashOfAnotherOffer",
     [](const PhoneSimulator& p, const session::SignedSignal&, const SignalBody& body, double now) {
       // Answers a made-up offer signal, so its offer hash is the digest of a different payload.
       return p.answer(session::SignedSignal{"b3RoZXI=", "", ""}, body, now);
     }},
    {"DatagramsNotOffered",
     [](const PhoneSimulator& p, const session::SignedSignal& offer, const SignalBody& body, double now) {
       // The trailing flag asks the simulator for the case this entry is named for.
       return p.answer(offer, body, now, true);
     }},
};
class BadAnswer : public WiredRequest, public testing::WithParamInterface<AnswerCase> {};
// Each bad answer closes the road before the owner is asked and before any approval is completed.
TEST_P(BadAnswer, IsRefusedBeforeAnyApproval) {
  const auto offered = toOffer();
  ASSERT_TRUE(offered.has_value());
  phoneSends(GetParam().make(phone_, offered->first, offered->second, clock_.wallTime()));
  EXPECT_TRUE(refused());
  EXPECT_FALSE(host_->review.asked);
  EXPECT_TRUE(host_->completed.empty());
}
INSTANTIATE_TEST_SUITE_P(Table, BadAnswer, testing::ValuesIn(kBadAnswers), NamedCase{});

TEST_F(WiredRequest, TickedBoxRemembersThePhoneAndItsNextRequestNeedsNoDialog) {
  // With remembering asked for and a saved key, the offer confirms the persistent identity, and
  // the review is told remembering is possible.
  const auto offered = toOffer(rememberingRequest());
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->second.persistentIdentity, true);
  phoneSends(phone_.answer(offered->first, offered->second, clock_.wallTime()));
  ASSERT_TRUE(spinUntil([&] { return host_->review.asked; }));
  EXPECT_EQ(host_->reviewCanRemember, true);
  // `true` approves and remembers the phone: one device is stored from the request's name, the
  // phone's key and the host's saved key, and its ID becomes the offline USB grant.
  host_->review.give(true);
  const auto approval = hostSends();
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ(phone_.open(*approval, "approve", clock_.wallTime())->body.persistentIdentity, true);
  ASSERT_EQ(host_->devices.size(), 1u);
  const auto& device = host_->devices.front();
  EXPECT_EQ(device.name, "Anna's iPhone");
  EXPECT_EQ(device.clientPublicKey, phone_.publicKey());
  EXPECT_EQ(device.hostPublicKey, session::base64Encode(host_->savedKey->publicKeyDer()));
  EXPECT_EQ(host_->grant, device.id);
}

TEST_F(WiredRequest, RememberedPhoneIsApprovedWithoutTheDialog) {
  // A device already stored with this phone's ID and key and the host's key makes the offer a
  // trusted reconnect, so the road approves without a review and grants that device's ID.
  host_->devices.push_back(session::USBTrustedDevice::make(
      phone_.clientID, phone_.publicKey(), session::base64Encode(host_->savedKey->publicKeyDer()),
      "Anna's iPhone", false));
  const auto offered = toOffer(rememberingRequest());
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->second.trustedReconnect, true);
  phoneSends(phone_.answer(offered->first, offered->second, clock_.wallTime()));
  const auto approval = hostSends();
  ASSERT_TRUE(approval.has_value());
  EXPECT_FALSE(phone_.open(*approval, "approve", clock_.wallTime())->body.persistentIdentity.has_value());
  EXPECT_FALSE(host_->review.asked);
  EXPECT_EQ(host_->grant, host_->devices.front().id);
  EXPECT_EQ(gLog, (std::vector<std::string>{"Wired display accepted an existing device approval.",
                                            "Wired display media selected: TCP"}));
}

TEST_F(WiredRequest, RememberedPhoneWithoutAudioNeedsTheDialogForAnAudioOffer) {
  // With audio on, the device stored with its trailing flag false is not reused, so the offer
  // makes no reconnect claim and the owner is asked.
  host_->audio = true;
  host_->devices.push_back(session::USBTrustedDevice::make(
      phone_.clientID, phone_.publicKey(), session::base64Encode(host_->savedKey->publicKeyDer()),
      "Anna's iPhone", false));
  const auto offered = toOffer(rememberingRequest());
  ASSERT_TRUE(offered.has_value());
  EXPECT_FALSE(offered->second.trustedReconnect.has_value());
  phoneSends(phone_.answer(offered->first, offered->second, clock_.wallTime()));
  EXPECT_TRUE(spinUntil([&] { return host_->review.asked; }));
}

TEST_F(WiredRequest, RevocationBetweenOfferAndAnswerRefuses) {
  host_->devices.push_back(session::USBTrustedDevice::make(
      phone_.clientID, phone_.publicKey(), session::base64Encode(host_->savedKey->publicKeyDer()),
      "Anna's iPhone", false));
  const auto offered = toOffer(rememberingRequest());
  ASSERT_TRUE(offered.has_value());
  ASSERT_EQ(offered->second.trustedReconnect, true);
  // Trust is checked again when the answer arrives, so the emptied list refuses the phone without
  // a review or a grant.
  host_->devices.clear();  // the owner revoked the phone meanwhile
  phoneSends(phone_.answer(offered->first, offered->second, clock_.wallTime()));
  EXPECT_TRUE(refused());
  EXPECT_FALSE(host_->review.asked);
  EXPECT_FALSE(host_->grant.has_value());
}

TEST_F(WiredRequest, ThirtyThirdPhoneIsApprovedButNotRememberedAndTheOwnerIsTold) {
  // 32 unrelated devices fill the list to `maxDevices`, so remembering the next phone fails.
  for (int i = 0; i < 32; ++i)
    host_->devices.push_back(
        session::USBTrustedDevice::make(session::makeLowercaseUUID(), "k", "h", "x", true));
  const auto offered = toOffer(rememberingRequest());
  ASSERT_TRUE(offered.has_value());
  phoneSends(phone_.answer(offered->first, offered->second, clock_.wallTime()));
  ASSERT_TRUE(spinUntil([&] { return host_->review.asked; }));
  host_->review.give(true);
  const auto approval = hostSends();
  ASSERT_TRUE(approval.has_value());
  // The phone is still approved, but without a persistent identity; the list stays at 32, the
  // owner is told once, and no grant is set.
  EXPECT_FALSE(phone_.open(*approval, "approve", clock_.wallTime())->body.persistentIdentity.has_value());
  EXPECT_EQ(host_->devices.size(), 32u);
  EXPECT_EQ(host_->notRemembered, 1);
  EXPECT_FALSE(host_->grant.has_value());
  ASSERT_TRUE(spinUntil([&] { return !host_->completed.empty(); }));
  EXPECT_EQ(gLog, (std::vector<std::string>{"The wired approval could not be remembered.",
                                            "Wired display media selected: TCP"}));
}

TEST_F(WiredRequest, RejectedReviewRefuses) {
  const auto offered = toOffer();
  ASSERT_TRUE(offered.has_value());
  phoneSends(phone_.answer(offered->first, offered->second, clock_.wallTime()));
  ASSERT_TRUE(spinUntil([&] { return host_->review.asked; }));
  // No answer counts as a rejection, so the pipe is refused and nothing is completed.
  host_->review.give(std::nullopt);
  EXPECT_TRUE(refused());
  EXPECT_TRUE(host_->completed.empty());
}

struct NameCase {
  const char* name;
  std::optional<std::string> clientName;
  std::string stored;
};
// Names of up to 128 bytes are stored as given; one byte more, an empty or absent name, or a tab
// or format character makes the stored name fall back to "iPhone".
const NameCase kNames[] = {
    {"Plain", "Anna's iPhone", "Anna's iPhone"},
    {"Bytes128", std::string(128, 'n'), std::string(128, 'n')},
    {"Bytes129", std::string(129, 'n'), "iPhone"},
    {"Empty", "", "iPhone"},
    {"Absent", std::nullopt, "iPhone"},
    {"Tab", "Anna\tPhone", "iPhone"},
    {"FormatCharacter", "Anna\u200bPhone", "iPhone"},
};
class PhoneName : public testing::TestWithParam<NameCase> {};
TEST_P(PhoneName, IsStoredOnlyWhenClean) {
  EXPECT_EQ(rememberedPhoneName(GetParam().clientName), GetParam().stored);
}
INSTANTIATE_TEST_SUITE_P(Table, PhoneName, testing::ValuesIn(kNames), NamedCase{});

}  // namespace
}  // namespace varnex::usb
