/*
 * Tests HostResumeSettings, a saved record of which access a host may resume for an account. make
 * lower-cases both ids and keeps only part of the given access, and toJson and fromJson round-trip
 * the result. resumableAccess then checks the record against the state at launch and returns the
 * access to resume, or nullopt; the table changes one thing per row, either in the saved record or
 * in the launch, to cover each reason to refuse.
 */
#include "session/host_resume_settings.h"
#include "session/text.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace varnex::session {
namespace {

using testing_support::NamedCase;

constexpr std::string_view kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kHost = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(HostResumeSettings, MakeKeepsOnlyWhatMayBeResumed) {
  const auto access = TrustedAccess::make(true, true, false, true, 5, false, "/home/ada/Incoming",
                                          RemoteMicrophoneDestination::talkback, "device");
  // Both ids are given in upper case; the checks after make show them stored lower-cased.
  const auto settings = HostResumeSettings::make(asciiUppercased(kAccount), asciiUppercased(kHost), access);
  EXPECT_EQ(settings.version, 1);
  EXPECT_EQ(settings.accountID, kAccount);
  EXPECT_EQ(settings.hostID, kHost);
  // Of the given access only control, audio and display 5 remain; the receiving folder and the
  // microphone settings are not kept.
  EXPECT_EQ(settings.access, (TrustedAccess{.control = true, .audio = true, .displayID = 5}));
  // Keys come out in sorted order, access fields included; false clipboard and fileTransfer are
  // written, while allDisplays has no key here.
  EXPECT_EQ(*encodeJson(settings.toJson()),
            std::string(R"({"access":{"audio":true,"clipboard":false,"control":true,"displayID":5,)") +
                R"("fileTransfer":false},"accountID":")" + std::string(kAccount) + R"(","hostID":")" +
                std::string(kHost) + R"(","version":1})");
  EXPECT_EQ(HostResumeSettings::fromJson(settings.toJson()), settings);
  // allDisplays set by the last make argument survives into the record.
  EXPECT_EQ(
      HostResumeSettings::make(kAccount, kHost, TrustedAccess::make(false, false, false, false, 5, true))
          .access.allDisplays,
      true);
}

// The state at launch that the saved record is checked against.
struct Launch {
  // The defaults describe a launch that fits the saved record: same account and host, display 5
  // still offered, both permissions granted.
  std::optional<std::string> account = std::string(kAccount);
  std::string host = std::string(kHost);
  std::vector<std::uint32_t> displays{3, 5};
  bool screenRecording = true;
  bool accessibility = true;
};

struct ResumeCase {
  const char* name;
  // saved edits the record built by make before the check, launch edits the default Launch, and
  // resumed is the expected answer.
  std::function<void(HostResumeSettings&)> saved;
  std::function<void(Launch&)> launch;
  std::optional<TrustedAccess> resumed;
  friend void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }
};

// The record every row starts from: control and clipboard on display 5.
const TrustedAccess kControlOn5{.control = true, .clipboard = true, .displayID = 5};

const ResumeCase kResume[] = {
    {"Fits", [](HostResumeSettings&) {}, [](Launch&) {}, kControlOn5},
    {"AccountGivenInUpperCase", [](HostResumeSettings&) {},
     [](Launch& l) { l.account = asciiUppercased(kAccount); }, kControlOn5},
    {"AnotherAccount", [](HostResumeSettings&) {},
     [](Launch& l) { l.account = "1f8fad5b-d9cb-469f-a165-70867728950e"; }, std::nullopt},
    {"NobodySignedIn", [](HostResumeSettings&) {}, [](Launch& l) { l.account.reset(); }, std::nullopt},
    {"AnotherHost", [](HostResumeSettings&) {},
     [](Launch& l) { l.host = "8c9e6679-7425-40de-944b-e07fc1f90ae7"; }, std::nullopt},
    {"SavedDisplayGone", [](HostResumeSettings&) {},
     [](Launch& l) {
       // Display 5 is no longer offered, so the record no longer fits.
       l.displays = {3, 4};
     },
     std::nullopt},
    {"SavedDisplayGoneButAllDisplays", [](HostResumeSettings& s) { s.access.allDisplays = true; },
     [](Launch& l) {
       // With allDisplays the record falls back to the first offered display, 4 from {4, 3},
       // instead of the saved 5; with no display offered, nothing resumes.
       l.displays = {4, 3};
     },
     TrustedAccess{.control = true, .clipboard = true, .displayID = 4, .allDisplays = true}},
    {"AllDisplaysButNoneShareable", [](HostResumeSettings& s) { s.access.allDisplays = true; },
     [](Launch& l) { l.displays.clear(); }, std::nullopt},
    {"NoScreenRecording", [](HostResumeSettings&) {}, [](Launch& l) { l.screenRecording = false; },
     std::nullopt},
    {"ControlWithoutAccessibility", [](HostResumeSettings&) {}, [](Launch& l) { l.accessibility = false; },
     std::nullopt},
    {"ViewOnlyWithoutAccessibility", [](HostResumeSettings& s) { s.access.control = false; },
     [](Launch& l) { l.accessibility = false; }, TrustedAccess{.clipboard = true, .displayID = 5}},
    {"Version2", [](HostResumeSettings& s) { s.version = 2; }, [](Launch&) {}, std::nullopt},
    {"EditedToClaimFileTransfer", [](HostResumeSettings& s) { s.access.fileTransfer = true; }, [](Launch&) {},
     std::nullopt},
    {"EditedToCarryAFolder", [](HostResumeSettings& s) { s.access.receivingFolder = "/tmp"; }, [](Launch&) {},
     std::nullopt},
    {"EditedToCarryAMicrophone",
     [](HostResumeSettings& s) {
       // Microphone fields in an edited record are dropped, not refused, so the answer is plain
       // kControlOn5; a claimed fileTransfer or a receivingFolder instead refuses the whole
       // record.
       s.access.microphone = RemoteMicrophoneDestination::macApps;
       s.access.microphoneDeviceUID = "device";
       s.access.allDisplays = false;
     },
     [](Launch&) {}, kControlOn5},
    {"SavedAccountNotAnIdentifier", [](HostResumeSettings& s) { s.accountID = "ada"; },
     [](Launch& l) { l.account = "ada"; }, std::nullopt},
};

class ResumableAccess : public testing::TestWithParam<ResumeCase> {};
TEST_P(ResumableAccess, ResumesOnlyWhatStillFits) {
  // Edits are applied after make, so they can put into the record what make itself would not keep.
  HostResumeSettings saved = HostResumeSettings::make(kAccount, kHost, kControlOn5);
  GetParam().saved(saved);
  Launch launch;
  GetParam().launch(launch);
  // The launch account is optional and nullopt resumes nothing; an upper-case account still
  // matches, while a saved account not in UUID form never does, even when the launch account
  // equals it.
  EXPECT_EQ(saved.resumableAccess(launch.account, launch.host, launch.displays, launch.screenRecording,
                                  launch.accessibility),
            GetParam().resumed);
}
INSTANTIATE_TEST_SUITE_P(Table, ResumableAccess, testing::ValuesIn(kResume), NamedCase{});

// A missing access, a version given as a string and a negative displayID each make fromJson fail.
TEST(HostResumeSettings, DecodingIsStrict) {
  for (
      const char* bad : {
          R"({"version":1,"accountID":"a","hostID":"h"})",
          R"({"version":"1","accountID":"a","hostID":"h","access":{"audio":false,"clipboard":false,"control":false,"displayID":1,"fileTransfer":false}})",
          R"({"version":1,"accountID":"a","hostID":"h","access":{"audio":false,"clipboard":false,"control":false,"displayID":-1,"fileTransfer":false}})",
      })
    EXPECT_FALSE(HostResumeSettings::fromJson(*parseJson(bad))) << bad;
  // Pins the key string exactly, so any change to it shows up here.
  EXPECT_EQ(kHostResumeSettingsKey, "varnex.host.resume.v1");
}

}  // namespace
}  // namespace varnex::session
