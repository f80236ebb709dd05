// Time from a viewer's request reaching the account service to the host's signed offer reaching it, on
// loopback against the local account service: with the realtime channel (a broadcast wakes the request
// loop) and without it (the loop finds the request on its next 3-second pass). Rounds alternate between
// the two; a plain program that prints both medians and their ratio.
#include "account/service_account_link.h"
#include "account/service_account_store.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/system_clock.h"
#include "support/event_loop.h"
#include "support/local_account_service.h"
#include "support/scripted_viewer.h"

#include <QNetworkAccessManager>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using namespace varnex;
using Clock = std::chrono::steady_clock;
// The same address is used both to sign the account in and to ask the local service for that
// account's code and session.
constexpr const char* kEmail = "bench@example.org";
constexpr const char* kHostID = "5b8a1c52-0d6e-4f3b-9a57-2e4c8f1d7a90";

// Sorts a copy and takes the upper middle value: with 8 rounds that is index 4, the fifth
// smallest. An empty list gives 0, which the ratio line then treats as having no realtime figure.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// Sets *done once the wrapped task has finished, so main can spin the event loop with waitUntil
// until the coroutine is through.
QCoro::Task<> runThen(QCoro::Task<> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

}  // namespace

int main() {
  testing_support::application();
  testing_support::LocalAccountService service;
  // Without the local account service there is nothing to measure, so the program exits with 1.
  if (!service.running()) return 1;
  platform::FakeSecretStore secrets;
  QNetworkAccessManager network;
  auto clock = platform::systemClock();
  account::AccountConfig config;
  config.baseURL = account::acceptedServiceURL(service.baseURL());
  config.controlPlaneURL = account::acceptedServiceURL(service.baseURL() + "control/");
  config.publishableKey = service.publishableKey();
  account::ServiceAccountStore store(
      config, secrets, network, account::AccountTime{[&clock] { return clock->wallTime(); }, clock.get()}, "bench.varnex");
  bool done = false;
  // Signs in by code: ask for a code, then verify it with the code the local service recorded for
  // that address, or with an empty string if it recorded none.
  auto requested = runThen(store.requestCode(kEmail), &done);
  testing_support::waitUntil([&] { return done; });
  done = false;
  auto verified = runThen(store.verifyCode(kEmail, service.codeFor(kEmail).value_or("")), &done);
  testing_support::waitUntil([&] { return done; });
  // A failed sign-in leaves no user, and the bench stops before any round.
  if (!store.user()) return 1;

  // The viewer uses the service session of the same address and the account's user id in lower
  // case, with a wall clock in seconds.
  testing_support::ScriptedViewer viewer(
      service.baseURL() + "control/", service.sessionFor(kEmail),
      QString::fromStdString(store.user()->id).toLower().toStdString(), kHostID, [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      });

  std::vector<double> pushed, polled;
  constexpr int kRounds = 8;
  // Even rounds use the realtime channel and odd rounds use polling only, so each mode gets
  // kRounds samples and both share the machine's load alike.
  for (int round = 0; round < 2 * kRounds; ++round) {
    const bool realtime = round % 2 == 0;
    account::ServiceAccountLink::NotificationsFactory idle;
    // Realtime rounds leave the factory empty; polling rounds hand the link SignalNotifications on
    // the same clock.
    if (!realtime) idle = [&] { return std::make_shared<account::SignalNotifications>(*clock); };
    account::ServiceAccountLink link(store, kHostID, "Bench", *clock, idle);
    bool offered = false;
    bool ready = false;
    // The kWaitingForCode status counts as the moment the signed offer has gone out, and it stops
    // the timer.
    link.onStatus = [&](const std::string& text) {
      if (text == account::link_text::kReady) ready = true;
      if (text == account::link_text::kWaitingForCode) offered = true;
    };
    link.access = [] { return session::TrustedAccess{}; };
    // Answers with a fixed offer on the next event-loop turn, so the figure leaves out any real
    // offer preparation.
    link.prepare = [](account::PrepareRequest, account::LinkCompletion<std::string> answer) {
      QTimer::singleShot(0, [answer] { answer(account::LinkResult<std::string>("offer")); });
    };
    link.setEnabled(true);
    // The request is sent only once the link is ready and its notifications are waiting, and in
    // realtime rounds subscribed as well; otherwise a broadcast could arrive before anything
    // listens.
    testing_support::waitUntil([&] {
      return ready && link.notifications() && link.notifications()->waiting() &&
             (!realtime || link.notifications()->subscribed());
    });
    session::SignalBody body;
    body.clientName = "Bench phone";
    const std::string requestID = viewer.request(body);  // returns once the service has stored it
    // Timing starts once the request has been stored, so the viewer's own upload is not counted.
    const auto start = Clock::now();
    testing_support::waitUntil([&] { return offered; }, std::chrono::seconds(30));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    (realtime ? pushed : polled).push_back(ms);
    // Clears this round's request so the next round starts with none pending; the result does not
    // matter here.
    static_cast<void>(viewer.cancel(requestID));
    link.setEnabled(false);
    // The link is destroyed at the end of each iteration, so its jobs must drain first.
    testing_support::waitUntil([&] { return link.runningJobs() == 0; });
  }
  const double withRealtime = median(pushed);
  const double withPolling = median(polled);
  std::printf("request to signed offer, median of %d rounds each:\n", kRounds);
  std::printf("  with the realtime channel: %.1f ms\n", withRealtime);
  std::printf("  polling only:              %.1f ms\n", withPolling);
  // Prints a ratio of 0 when the realtime median is 0, which happens when no realtime sample
  // exists.
  std::printf("  ratio (polling / realtime): %.1f\n", withRealtime > 0 ? withPolling / withRealtime : 0.0);
  return 0;
}
