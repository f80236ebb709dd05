// The statistics loop and the usage record behind a real PeerSession on the fake connection: the loop
// starts at approval, asks for a report every 2 s of uptime, applies the profile to the video sender,
// tells the owner, writes the quality file, stops at close, and the close writes the usage record.
#include "runtime/statistics_activities.h"

#include "peer_session_harness.h"
#include "runtime/fake/recording_session_observer.h"
#include "session/json.h"
#include "support/event_loop.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnex::runtime {
namespace {

namespace fs = std::filesystem;
using test_support::Harness;

rtc::StatsReport directPair(double bytes) {
  rtc::StatsReport report;
  report.objects.push_back({"t", "transport", {{"selectedCandidatePairId", std::string("p")}}});
  report.objects.push_back({"p",
                            "candidate-pair",
                            {{"localCandidateId", std::string("l")},
                             {"remoteCandidateId", std::string("r")},
                             {"bytesSent", bytes},
                             {"bytesReceived", bytes / 10}}});
  report.objects.push_back({"l",
                            "local-candidate",
                            {{"address", std::string("10.0.0.2")}, {"candidateType", std::string("host")}}});
  report.objects.push_back({"r",
                            "remote-candidate",
                            {{"address", std::string("10.0.0.3")}, {"candidateType", std::string("host")}}});
  return report;
}

class StatisticsLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnex-statistics-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    StatisticsActivities::Dependencies dependencies;
    dependencies.timers = &harness_.timers;
    dependencies.wallClock = [this] { return harness_.wallClock; };
    dependencies.thermalState = [] { return platform::ThermalState::nominal; };
    dependencies.availableOutgoingBitrate = [this] { return estimate_; };
    dependencies.dataHome = [this] { return std::optional(root_ / "data"); };
    dependencies.cacheHome = [this] { return std::optional(root_ / "cache"); };
    dependencies.recordsQuality = true;
    configure(dependencies);
    activities_ = std::make_shared<StatisticsActivities>(std::move(dependencies));
    auto environment = harness_.environment();
    environment.activities = activities_;
    environment.sink = harness_.sink;
    session_ = PeerSession::create(PeerSession::Parameters{}, std::move(environment));
    session_->setObserver(observer_);
  }
  void TearDown() override {
    // The close ends the loop's wait; a loop left waiting on the test's timers would never end.
    if (session_ && !session_->closed()) session_->close("done");
    fs::remove_all(root_);
  }
  virtual void configure(StatisticsActivities::Dependencies&) {}

  rtc::FakePeerConnection& peer() { return Harness::connection(*session_); }
  rtc::FakeRtpTransceiver& video() {
    return static_cast<rtc::FakeRtpTransceiver&>(*session_->videoTransceiver());
  }

  Harness harness_;
  fs::path root_;
  std::optional<double> estimate_ = 3'000'000;
  std::shared_ptr<StatisticsActivities> activities_;
  std::shared_ptr<PeerSession> session_;
  std::shared_ptr<RecordingSessionObserver> observer_ = std::make_shared<RecordingSessionObserver>();
  const std::vector<session::StreamProfile>& told() const { return observer_->streamProfiles; }
};

TEST_F(StatisticsLoop, RunsFromApprovalEveryTwoSecondsUntilClose) {
  peer().statsReport = directPair(50'000);
  harness_.connect(*session_);
  // The first pass ran at approval: the sender got the profile's limits and the owner was told.
  ASSERT_TRUE(session_->streamProfile());
  ASSERT_FALSE(video().sendParameters.empty());
  EXPECT_EQ(video().sendParameters.back().maxBitrateBitsPerSecond,
            static_cast<std::uint32_t>(session_->streamProfile()->bitrate));
  EXPECT_EQ(told().size(), 1u);
  EXPECT_EQ(activities_->statistics().measuredPairID(), "p");
  // Nothing more until 2 s of uptime have passed.
  harness_.timers.advance(1.9);
  EXPECT_EQ(peer().pendingCount(), 0u);
  harness_.timers.advance(0.1);
  EXPECT_EQ(peer().pendingCount(), 1u);
  peer().runPending();
  EXPECT_EQ(activities_->statistics().qualitySamples().size(), 1u);
  // Once the control channel is open, passes leave quality samples, with our estimate in them.
  std::ifstream quality(root_ / "cache" / "varnex-host-stream-quality.json");
  std::stringstream text;
  text << quality.rdbuf();
  const auto samples = session::parseJson(text.str());
  ASSERT_TRUE(samples && samples->is_array());
  EXPECT_EQ(samples->back()["availableBitrate"].get<double>(), 3'000'000.0);

  session_->usageAccountID = "Account-1";
  harness_.wallClock += 60;
  session_->close("done");
  harness_.timers.advance(2.0);
  EXPECT_EQ(peer().pendingCount(), 0u);
  const auto record = root_ / "data" / "app.orvanta.host" / "Network Usage" / (session_->id() + ".json");
  ASSERT_TRUE(fs::exists(record));
  struct stat info {};
  ASSERT_EQ(::stat(record.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(record);
  std::stringstream usage;
  usage << in.rdbuf();
  const auto json = session::parseJson(usage.str());
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["account"], usageAccountHash("account-1"));
  EXPECT_EQ((*json)["sent"].get<double>(), 50'000.0);
}

TEST_F(StatisticsLoop, LimitsTheSenderRefusedAreWrittenAgainOnTheNextPass) {
  peer().statsReport = directPair(50'000);
  video().refuseSendParameters = 1;
  harness_.connect(*session_);
  // The first pass chose a profile, but the sender refused its limits: nothing is taken as written.
  ASSERT_TRUE(session_->streamProfile());
  EXPECT_TRUE(video().sendParameters.empty());
  const session::StreamProfile chosen = *session_->streamProfile();
  // The next pass gets the same profile from the policy and writes the limits again.
  harness_.timers.advance(2.0);
  peer().runPending();
  ASSERT_EQ(session_->streamProfile(), chosen);
  ASSERT_EQ(video().sendParameters.size(), 1u);
  EXPECT_EQ(video().sendParameters[0].maxBitrateBitsPerSecond, static_cast<std::uint32_t>(chosen.bitrate));
  EXPECT_EQ(video().sendParameters[0].maxFramesPerSecond, static_cast<double>(chosen.fps));
  // Once taken, an unchanged profile is not written again.
  harness_.timers.advance(2.0);
  peer().runPending();
  EXPECT_EQ(video().sendParameters.size(), 1u);
  // The owner heard of the profile once, when it was first chosen.
  EXPECT_EQ(told().size(), 1u);
}

// A shared display fitted to the viewer is streamed for the viewer's own screen: its monitor pixels go
// into the profile even where the policy's desktop mode is off (no control offered), as for an extended
// display; any other display gets none.
struct FittedCase {
  const char* name;
  std::optional<std::string> fitted;  // the display fitted to the viewer
  bool monitorPixels;
  friend void PrintTo(const FittedCase& c, std::ostream* os) { *os << c.name; }
};
const std::string kShared = "0b8d1f4e-6c3a-4d2e-9f10-2a3b4c5d6e7f";
const std::string kOther = "1c9e2f5a-7d4b-4e3f-8a21-3b4c5d6e7f80";
const FittedCase kFitted[] = {
    {"TheSharedDisplayIsFitted", kShared, true},
    {"FittedNamedInUpperCase", "0B8D1F4E-6C3A-4D2E-9F10-2A3B4C5D6E7F", true},
    {"AnotherDisplayIsFitted", kOther, false},
    {"NoFittedDisplay", std::nullopt, false},
};
class FittedDisplayLoop : public StatisticsLoop, public ::testing::WithParamInterface<FittedCase> {};

TEST_P(FittedDisplayLoop, MonitorPixelsReachTheProfileOnlyWhileTheFittedDisplayIsShared) {
  testing_support::application();
  peer().statsReport = directPair(50'000);
  harness_.connect(*session_, /*control=*/false);
  ASSERT_TRUE(session_->setShareableDisplays({session::ShareableDisplay::make(kShared, "Fitted", 1600, 1000),
                                              session::ShareableDisplay::make(kOther, "Desk", 1920, 1080)},
                                             kShared, {1, 1600, 1000}));
  session_->setFittedDisplayID(GetParam().fitted);

  auto feedback = session::StreamFeedback::makeDefault(session_->id());
  const session::StreamResolution monitor{2560, 1600};
  feedback.monitorPixels = monitor;
  const auto performance = std::ranges::find_if(
      peer().channels, [](const auto& channel) { return channel->label() == "varnex.performance.v1"; });
  ASSERT_NE(performance, peer().channels.end());
  (*performance)->simulateState(rtc::DataChannelState::open);
  (*performance)->simulateMessage(rtc::DataBuffer::text(*session::encodeJson(feedback.toJson())));
  testing_support::drainEvents(std::chrono::milliseconds(20));
  ASSERT_TRUE(session_->streamFeedback() && session_->streamFeedback()->monitorPixels == monitor);

  harness_.timers.advance(2.0);
  peer().runPending();
  ASSERT_TRUE(session_->streamProfile());
  EXPECT_EQ(session_->streamProfile()->monitorPixels,
            GetParam().monitorPixels ? std::optional(monitor) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, FittedDisplayLoop, ::testing::ValuesIn(kFitted),
                         testing_support::NamedCase{});

// Our estimator's loss half behind the loop, fed from the viewer's receiver reports on the video.
class EstimatedLoop : public StatisticsLoop {
 protected:
  void configure(StatisticsActivities::Dependencies& dependencies) override {
    dependencies.availableOutgoingBitrate = nullptr;
    dependencies.estimator = estimator_;
  }
  rtc::StatsReport reportWithLoss(double fractionLost, double bytes) {
    auto report = directPair(bytes);
    report.objects.push_back(
        {"ra", "remote-inbound-rtp", {{"kind", std::string("audio")}, {"fractionLost", 0.9}}});
    report.objects.push_back(
        {"rv", "remote-inbound-rtp", {{"kind", std::string("video")}, {"fractionLost", fractionLost}}});
    return report;
  }
  double sampledEstimate() const {
    std::ifstream quality(root_ / "cache" / "varnex-host-stream-quality.json");
    std::stringstream text;
    text << quality.rdbuf();
    const auto samples = session::parseJson(text.str());
    return samples && samples->is_array() && !samples->empty()
               ? samples->back()["availableBitrate"].get<double>()
               : -1;
  }
  std::shared_ptr<rtc::BandwidthEstimator> estimator_ =
      std::make_shared<rtc::BandwidthEstimator>(rtc::BandwidthEstimator::Settings{
          .initialBitrate = 8'000'000, .minimumBitrate = 150'000, .maximumBitrate = 25'000'000});
};

TEST_F(EstimatedLoop, ViewersReportedLossLowersTheAvailableBitrateAndACleanLinkRaisesIt) {
  peer().statsReport = reportWithLoss(0.3, 50'000);
  harness_.connect(*session_);
  // 30 % of the video lost (the audio's 90 % is not the video's): down by 15 % a report.
  EXPECT_DOUBLE_EQ(estimator_->estimate(), 8'000'000 * 0.85);
  harness_.timers.advance(2.0);
  peer().runPending();
  EXPECT_DOUBLE_EQ(estimator_->estimate(), 8'000'000 * 0.85 * 0.85);
  EXPECT_DOUBLE_EQ(sampledEstimate(), 8'000'000 * 0.85 * 0.85);
  // A clean link lets it grow again, and the policy is given what it says.
  peer().statsReport = reportWithLoss(0.0, 60'000);
  harness_.timers.advance(2.0);
  peer().runPending();
  EXPECT_DOUBLE_EQ(estimator_->estimate(), 8'000'000 * 0.85 * 0.85 * 1.05);
  EXPECT_DOUBLE_EQ(sampledEstimate(), estimator_->estimate());
  // A report without the video's receiver report leaves it alone.
  peer().statsReport = directPair(70'000);
  harness_.timers.advance(2.0);
  peer().runPending();
  EXPECT_DOUBLE_EQ(estimator_->estimate(), 8'000'000 * 0.85 * 0.85 * 1.05);
}

TEST_F(EstimatedLoop, TheConnectionsFeedbackEstimateOnThePairIsKeptOverTheLossHalf) {
  // A viewer that sends transport-wide feedback: the connection put its delay-based estimate on the
  // pair, and the pass hands that to the policy instead of the loss half's.
  auto report = reportWithLoss(0.0, 50'000);
  for (auto& object : report.objects)
    if (object.id == "p") object.values["availableOutgoingBitrate"] = 1'200'000.0;
  peer().statsReport = report;
  harness_.connect(*session_);
  harness_.timers.advance(2.0);
  peer().runPending();
  EXPECT_DOUBLE_EQ(sampledEstimate(), 1'200'000);
  // The loss half is still fed, ready for a viewer without feedback.
  EXPECT_DOUBLE_EQ(estimator_->estimate(), 8'000'000 * 1.05 * 1.05);
}

TEST_F(StatisticsLoop, NoUsageRecordWithoutTheOwnersOptIn) {
  peer().statsReport = directPair(50'000);
  harness_.connect(*session_);
  session_->close("done");
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

}  // namespace
}  // namespace varnex::runtime
