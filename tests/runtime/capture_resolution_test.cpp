/*
 * Checks three rules of the capture runtime. The first is how decideVideoResolution picks a stream
 * size from a profile and live inputs. The second is how capturedCursorVisible ranks its inputs.
 * The third is how PointerHandoff passes the pointer between the viewer and the local mouse. The
 * first two are tables of named rows run through parameterized tests; PrintTo and NamedCase carry
 * each row's name into failure output. The handoff tests drive one PointerHandoff object through
 * an ordered series of calls, so each expectation depends on the state that earlier calls left
 * behind.
 */
#include "runtime/capture_resolution.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <optional>

namespace varnex::runtime {
namespace {

using session::DisplayGeometry;
using session::StreamingResolution;
using session::StreamProfile;
using session::StreamResolution;
using testing_support::NamedCase;

// Fixes bitrate and frame rate so that rows differ only in the base resolution and the optional
// reading resolution.
StreamProfile profile(StreamingResolution resolution, std::optional<StreamingResolution> reading) {
  StreamProfile p;
  p.bitrate = 8'000'000;
  p.fps = 60;
  p.resolution = resolution;
  p.readingResolution = reading;
  return p;
}

// On a 2560x1440 display the rows expect 1280x720 from the hd base and 2560x1440 once the reading
// size applies.
const StreamProfile kReadingProfile = profile(StreamingResolution::hd, StreamingResolution::qhd);
// Has no reading size, so the rows expect the base size, made even and with its short side raised
// to at least 720.
const StreamProfile kNativeProfile = profile(StreamingResolution::native, std::nullopt);
const DisplayGeometry kQhdDisplay{1, 2560, 1440};

// One row holds the profile, the inputs and the whole expected decision, compared with operator==,
// so every field of the decision must match.
struct ResolutionCase {
  const char* name;
  StreamProfile profile;
  VideoResolutionInputs inputs;
  VideoResolutionDecision expected;
  friend void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }
};

// In these rows the fourth input switches from hd to the reading size somewhere between 0.2 and
// 0.5. When the third input already equals the size that would be chosen, no size is reported. The
// last decision flag is set only when the size grows from the third input and the final input is
// true. In GeometryMadeEven, 1921x1081 becomes 1920x1080. In the small-display row, 1024x640 is
// scaled by 720/640 = 1.125, giving 1152x720.
const ResolutionCase kResolutions[] = {
    {"NoGeometryDecidesNothing", kReadingProfile, {std::nullopt, std::nullopt, std::nullopt, 0.1, true}, {}},
    {"FirstWhileInteractiveWaitsForReading",
     kReadingProfile,
     {kQhdDisplay, std::nullopt, std::nullopt, 0.1, true},
     {StreamResolution{1280, 720}, true, false}},
    {"FirstWhileReadingNeverRestores",
     kReadingProfile,
     {kQhdDisplay, std::nullopt, std::nullopt, 0.5, true},
     {StreamResolution{2560, 1440}, false, false}},
    {"ReadingTakesOverAndTheFrameGrows",
     kReadingProfile,
     {kQhdDisplay, std::nullopt, StreamResolution{1280, 720}, 0.6, true},
     {StreamResolution{2560, 1440}, false, true}},
    {"NoRestoreDuringADisplaySwitchOrOnAClosedSession",
     kReadingProfile,
     {kQhdDisplay, std::nullopt, StreamResolution{1280, 720}, 0.6, false},
     {StreamResolution{2560, 1440}, false, false}},
    {"SameSizeIsNotReportedAgain",
     kReadingProfile,
     {kQhdDisplay, std::nullopt, StreamResolution{1280, 720}, 0.2, true},
     {std::nullopt, true, false}},
    {"InteractiveInputShrinksWithoutRestoring",
     kReadingProfile,
     {kQhdDisplay, std::nullopt, StreamResolution{2560, 1440}, 0.0, true},
     {StreamResolution{1280, 720}, true, false}},
    {"CaptureResolutionIsTheBase",
     kNativeProfile,
     {kQhdDisplay, StreamResolution{1920, 1080}, StreamResolution{2560, 1440}, 3.0, true},
     {StreamResolution{1920, 1080}, false, false}},
    {"GeometryMadeEven",
     kNativeProfile,
     {DisplayGeometry{2, 1921, 1081}, std::nullopt, std::nullopt, 3.0, true},
     {StreamResolution{1920, 1080}, false, false}},
    {"SmallDisplayRaisedToTheMinimumShortSide",
     kNativeProfile,
     {DisplayGeometry{1, 1024, 640}, std::nullopt, std::nullopt, 3.0, true},
     {StreamResolution{1152, 720}, false, false}},
};

class VideoResolution : public testing::TestWithParam<ResolutionCase> {};
TEST_P(VideoResolution, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(decideVideoResolution(c.profile, c.inputs), c.expected);
}
// NamedCase is the name generator gtest calls per row, so row names must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, VideoResolution, testing::ValuesIn(kResolutions), NamedCase{});

struct CursorCase {
  const char* name;
  CursorVisibilityInputs inputs;
  bool visible;
  friend void PrintTo(const CursorCase& c, std::ostream* os) { *os << c.name; }
};

// The first three inputs decide alone: no offer, denied control or an active local pointer shows
// the cursor. After that, each optional input acts as a hide flag in order: true hides, false
// shows, and unset passes to the next. With all three unset, the cursor shows.
const CursorCase kCursors[] = {
    {"NoOfferShows", {false, true, false, true, true, true}, true},
    {"ControlDeniedAlwaysShows", {true, false, false, true, true, true}, true},
    {"LocalPointerActiveShows", {true, true, true, true, true, true}, true},
    {"OrderedHideHides", {true, true, false, true, std::nullopt, std::nullopt}, false},
    {"OrderedShowBeatsFeedbackAndAnswer", {true, true, false, false, true, true}, true},
    {"FeedbackHidesWithoutAnOrder", {true, true, false, std::nullopt, true, false}, false},
    {"FeedbackShowBeatsAnswer", {true, true, false, std::nullopt, false, true}, true},
    {"AnswerHidesLast", {true, true, false, std::nullopt, std::nullopt, true}, false},
    {"NothingSaidShows", {true, true, false, std::nullopt, std::nullopt, std::nullopt}, true},
};

class CursorVisibility : public testing::TestWithParam<CursorCase> {};
TEST_P(CursorVisibility, FollowsTheFirstThatSpeaks) {
  EXPECT_EQ(capturedCursorVisible(GetParam().inputs), GetParam().visible);
}
INSTANTIATE_TEST_SUITE_P(Table, CursorVisibility, testing::ValuesIn(kCursors), NamedCase{});

// The result is true only when all three arguments hold; an unset second argument counts as false.
TEST(PointerHandoff, MonitorsRunOnlyWhileTheViewerHidesTheCursorWithHandoffOn) {
  EXPECT_TRUE(PointerHandoff::monitorsWanted(true, true, true));
  EXPECT_FALSE(PointerHandoff::monitorsWanted(false, true, true));
  EXPECT_FALSE(PointerHandoff::monitorsWanted(true, false, true));
  EXPECT_FALSE(PointerHandoff::monitorsWanted(true, std::nullopt, true));
  EXPECT_FALSE(PointerHandoff::monitorsWanted(true, true, false));
}

TEST(PointerHandoff, LocalMouseTakesOverOnceAndTheViewerTakesBack) {
  using Report = PointerHandoff::Report;
  // One object carries state through the whole sequence, so reordering the calls changes what each
  // one returns.
  PointerHandoff handoff;
  // The viewer's time is recorded, but nothing is reported while the local pointer is inactive.
  EXPECT_EQ(handoff.noteViewerPointer(10.0, true, true), Report::none);
  EXPECT_EQ(handoff.lastViewerPointerTime(), 10.0);
  EXPECT_EQ(handoff.macPointerEvent(9.9, true), Report::none);    // older than the viewer's input
  EXPECT_EQ(handoff.macPointerEvent(10.5, false), Report::none);  // no live lease
  EXPECT_FALSE(handoff.macPointerActive());
  // An event at exactly the viewer's time is not older, so with a live lease the local mouse takes
  // over.
  EXPECT_EQ(handoff.macPointerEvent(10.0, true), Report::macPointerTookOver);
  EXPECT_TRUE(handoff.macPointerActive());
  EXPECT_EQ(handoff.macPointerEvent(11.0, true), Report::none);  // already taken: reported once

  // Viewer input while handoff is off or the cursor is not hidden is not noted.
  EXPECT_EQ(handoff.noteViewerPointer(12.0, false, true), Report::none);
  EXPECT_EQ(handoff.noteViewerPointer(12.0, true, false), Report::none);
  EXPECT_TRUE(handoff.macPointerActive());
  // The two ignored notes left the recorded viewer time at 10.0.
  EXPECT_EQ(handoff.lastViewerPointerTime(), 10.0);

  // Viewer input after the takeover, with both flags on, hands the pointer back and records 12.5
  // as the new time.
  EXPECT_EQ(handoff.noteViewerPointer(12.5, true, true), Report::viewerTookBack);
  EXPECT_FALSE(handoff.macPointerActive());
  EXPECT_EQ(handoff.lastViewerPointerTime(), 12.5);
  // With no local pointer active there is nothing to take back, so the note reports none.
  EXPECT_EQ(handoff.noteViewerPointer(13.0, true, true), Report::none);
}

TEST(PointerHandoff, RemovingTheMonitorsGivesThePointerBackSilently) {
  PointerHandoff handoff;
  ASSERT_EQ(handoff.macPointerEvent(1.0, true), PointerHandoff::Report::macPointerTookOver);
  // Clears the active local pointer without producing any report.
  handoff.monitorsRemoved();
  EXPECT_FALSE(handoff.macPointerActive());
  // The next viewer input has nothing to take back.
  EXPECT_EQ(handoff.noteViewerPointer(2.0, true, true), PointerHandoff::Report::none);
}

}  // namespace
}  // namespace varnex::runtime
