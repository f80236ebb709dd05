#pragma once

#include "account/service_account_link.h"
#include "account/service_account_store.h"
#include "platform/fake/fake_secret_store.h"
#include "session/clock.h"
#include "support/event_loop.h"
#include "support/local_account_service.h"
#include "support/scripted_viewer.h"
#include "support/started_task.h"
#include "support/stepped_clock.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace varnex::account {

inline constexpr const char* kOwnerEmail = "owner@example.org";
inline constexpr const char* kLinkHostID = "5b8a1c52-0d6e-4f3b-9a57-2e4c8f1d7a90";

// The stepped clock, with a record of every timer started on it (kind and seconds), so a test sees
// each wait and pause the link and its channel take.
class RecordingClock final : public session::Clock {
 public:
  struct Started {
    session::ClockKind kind;
    double seconds;
  };
  testing_support::SteppedClock stepped;
  std::vector<Started> started;

  [[nodiscard]] std::int64_t nanoseconds(session::ClockKind kind) const override {
    return stepped.nanoseconds(kind);
  }
  [[nodiscard]] std::unique_ptr<Timer> after(session::ClockKind kind, double seconds,
                                             std::function<void()> fire) override {
    started.push_back({kind, seconds});
    return stepped.after(kind, seconds, std::move(fire));
  }
  void sleepUntil(std::int64_t deadline) override { stepped.sleepUntil(deadline); }

  [[nodiscard]] std::vector<double> secondsStarted() const {
    std::vector<double> out;
    for (const auto& s : started) out.push_back(s.seconds);
    return out;
  }
};

// The host's account link against the local account service on the stepped clock: the owner signed in,
// a viewer of the same account, and every callback of the link recorded. The service reads its clock
// from a file the fixture rewrites whenever the test steps the clock.
class LinkFixture {
 public:
  RecordingClock clock;
  QTemporaryDir directory;
  std::unique_ptr<testing_support::LocalAccountService> service;
  testing_support::SteppedClock requestTimers;  // the store's request time-outs; never stepped
  platform::FakeSecretStore secrets;
  std::unique_ptr<QNetworkAccessManager> network;
  std::unique_ptr<ServiceAccountStore> store;
  std::unique_ptr<ServiceAccountLink> link;
  std::unique_ptr<testing_support::ScriptedViewer> viewer;

  // What the link reported.
  std::vector<std::string> statuses;
  std::vector<std::string> ended;
  std::vector<bool> enabledReports;
  std::vector<std::vector<session::SignalConnection>> inboxes;
  std::vector<Verification> verifications;
  std::vector<PrepareRequest> prepared;
  std::vector<std::string> approvedAnswers;
  std::vector<session::SignalCandidate> delivered;
  // How the controller's side answers; each answers on a later turn of the event loop.
  std::function<LinkResult<std::string>(const PrepareRequest&)> prepareResult = [](const PrepareRequest&) {
    return LinkResult<std::string>("host-offer-description");
  };
  std::function<LinkResult<void>(const std::string&)> approveResult = [](const std::string&) {
    return LinkResult<void>{};
  };
  session::TrustedAccess hostAccess = session::TrustedAccess::make(true, false, true, false, 1, false);
  bool realtime = false;  // the link's channel connects to the service's socket

  void setUpLink() {
    testing_support::application();
    ASSERT_TRUE(directory.isValid());
    writeClock();
    service = std::make_unique<testing_support::LocalAccountService>("test-publishable-key", clockFile());
    ASSERT_TRUE(service->running());
    network = std::make_unique<QNetworkAccessManager>();
    AccountConfig config;
    config.baseURL = acceptedServiceURL(service->baseURL());
    config.controlPlaneURL = acceptedServiceURL(service->baseURL() + "control/");
    config.publishableKey = service->publishableKey();
    store = std::make_unique<ServiceAccountStore>(
        config, secrets, *network, AccountTime{[this] { return clock.wallTime(); }, &requestTimers},
        "test.varnex");
    signIn();
    ASSERT_TRUE(store->user());
    makeLink();
    viewer = makeViewer();
  }

  void signIn() {
    const auto requested = testing_support::started(store->requestCode(kOwnerEmail));
    ASSERT_TRUE(testing_support::waitUntil([&] { return *requested; }));
    const auto code = service->codeFor(kOwnerEmail);
    ASSERT_TRUE(code);
    const auto verified = testing_support::started(store->verifyCode(kOwnerEmail, *code));
    ASSERT_TRUE(testing_support::waitUntil([&] { return *verified; }));
  }

  [[nodiscard]] std::unique_ptr<testing_support::ScriptedViewer> makeViewer() {
    return std::make_unique<testing_support::ScriptedViewer>(
        service->baseURL() + "control/", service->sessionFor(kOwnerEmail),
        QString::fromStdString(store->user()->id).toLower().toStdString(), kLinkHostID,
        [this] { return clock.wallTime(); });
  }

  void makeLink() {
    ServiceAccountLink::NotificationsFactory factory;
    if (!realtime) factory = [this] { return std::make_shared<SignalNotifications>(clock); };
    link = std::make_unique<ServiceAccountLink>(*store, kLinkHostID, "Desk", clock, factory);
    link->onStatus = [this](const std::string& text) { statuses.push_back(text); };
    link->onEnded = [this](const std::string& reason) { ended.push_back(reason); };
    link->onEnabled = [this](bool on) { enabledReports.push_back(on); };
    link->onInbox = [this](const std::vector<session::SignalConnection>& list) { inboxes.push_back(list); };
    link->onVerification = [this](const Verification& v) { verifications.push_back(v); };
    link->access = [this] { return hostAccess; };
    link->transportReady = [this] { return transportReady; };
    link->prepare = [this](PrepareRequest request, LinkCompletion<std::string> done) {
      prepared.push_back(request);
      later([this, request, done] { done(prepareResult(request)); });
    };
    link->addCandidate = [this](session::SignalCandidate candidate, LinkCompletion<void> done) {
      delivered.push_back(candidate);
      later([done] { done(LinkResult<void>{}); });
    };
    link->approvePeer = [this](std::string answer, LinkCompletion<void> done) {
      approvedAnswers.push_back(answer);
      later([this, answer, done] { done(approveResult(answer)); });
    };
  }

  static void later(std::function<void()> job) { QTimer::singleShot(0, std::move(job)); }

  // Steps every clock, then tells the service the new time.
  void advance(double seconds) {
    clock.stepped.advance(seconds);
    writeClock();
  }

  // Runs the event loop until the link waits between passes (its channel holds a waiter).
  [[nodiscard]] bool untilWaiting() {
    return testing_support::waitUntil(
        [&] { return link->notifications() && link->notifications()->waiting(); });
  }
  [[nodiscard]] bool untilStatus(std::string_view text) {
    return testing_support::waitUntil([&] { return !statuses.empty() && statuses.back() == text; });
  }

  // The host's accepted signals of `action` (as the service recorded them).
  [[nodiscard]] std::vector<session::Json> hostSignals(const std::string& action) {
    std::vector<session::Json> out;
    const session::Json state = service->state();
    for (const auto& s : state["signals"])
      if (s["actor"] == "host" && s["action"] == action) out.push_back(s);
    return out;
  }

  bool transportReady = false;

 private:
  [[nodiscard]] std::string clockFile() const { return directory.filePath("clock").toStdString(); }
  void writeClock() {
    QFile file(directory.filePath("clock"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::number(clock.wallTime(), 'f', 3));
  }
};

}  // namespace varnex::account
