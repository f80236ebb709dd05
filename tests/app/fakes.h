#pragma once

#include "app/host_services.h"
#include "app/unavailable_services.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnex::app::testing {

// Each fake keeps what it was asked in public fields a test reads, and lets the test play the other
// side. A test keeps a raw pointer to the fake it hands to the controller.

struct FakeAccountStore final : AccountStore {
  std::optional<AccountUser> current;
  std::function<void(const std::optional<AccountUser>&)> observer;
  std::optional<AccountUser> user() const override { return current; }
  void observeUser(std::function<void(const std::optional<AccountUser>&)> o) override {
    observer = std::move(o);
    observer(current);
  }
  void simulateUser(std::optional<AccountUser> user) {
    current = std::move(user);
    if (observer) observer(current);
  }
};

struct FakeAccountLink final : HostAccountLink {
  std::vector<bool> setEnabledCalls;
  int finishCalls = 0;
  bool isEnabled = false;
  bool enabled() const override { return isEnabled; }
  void setEnabled(bool value) override {
    setEnabledCalls.push_back(value);
    isEnabled = value;
    if (onEnabled) onEnabled(value);
  }
  void finish() override { ++finishCalls; }
  void review(int) override {}
  void decline(int) override {}
};

struct FakeAvailability final : HostAvailability {
  bool enabled = false;
  std::vector<bool> setResumeEnabledCalls;
  bool resumeEnabled() const override { return enabled; }
  void setResumeEnabled(bool value) override {
    setResumeEnabledCalls.push_back(value);
    enabled = value;
  }
  void setDisplaysSleeping(bool) override {}
  void setAccepting(bool) override {}
  void stop() override {}
};

// Keeps every listing request until the test answers it, in any order.
struct FakeDisplayCatalogue final : DisplayCatalogue {
  std::deque<std::function<void(Listing)>> pending;
  void listDisplays(std::function<void(Listing)> done) override { pending.push_back(std::move(done)); }
  void answerOldest(Listing listing) {
    auto done = std::move(pending.front());
    pending.pop_front();
    done(std::move(listing));
  }
  void answerNewest(Listing listing) {
    auto done = std::move(pending.back());
    pending.pop_back();
    done(std::move(listing));
  }
};

struct FakeMicrophones final : MicrophoneDevices {
  std::vector<AudioDeviceEntry> talkback;
  std::vector<AudioDeviceEntry> applications;
  std::vector<AudioDeviceEntry> devices(bool forApplications) const override {
    return forApplications ? applications : talkback;
  }
};

// Answers at once with the configured results; records stops.
struct FakeSessionRoad final : SessionRoad {
  OfferResult offer = std::unexpected(session::ProtocolFailure::unavailable);
  ApprovalResult approval = std::unexpected(session::ProtocolFailure::unavailable);
  std::vector<std::string> approvedAnswers;
  std::vector<std::string> stopReasons;
  bool live = false;
  void startManualSession(std::function<void(OfferResult)> done) override { done(offer); }
  void completeApproval(std::string answer, std::function<void(ApprovalResult)> done) override {
    approvedAnswers.push_back(std::move(answer));
    done(approval);
  }
  bool hasSession() const override { return live; }
  void stopSession(const std::string& reason) override { stopReasons.push_back(reason); }
};

}  // namespace varnex::app::testing
