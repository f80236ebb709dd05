// The displays channel on recording fakes with a stepped clock: the list, requests and their spacing,
// the switch's outcomes, and the refusals with their notes.
#include "runtime/display_channel.h"

#include "runtime/channel_fakes.h"
#include "session/json.h"

#include <gtest/gtest.h>

namespace varnex::runtime {
namespace {

using testing_support::kChannelSessionID;
using testing_support::RecordingSink;
using testing_support::RecordingTextChannel;
using testing_support::SteppedClock;

// Three display IDs: the two listed ones and kGone, which no list contains.
const std::string kFirst = "0b8d1f4e-6c3a-4d2e-9f10-2a3b4c5d6e7f";
const std::string kSecond = "1c9e2f5a-7d4b-4e3f-8a21-3b4c5d6e7f80";
const std::string kGone = "2d0f3a6b-8e5c-4f40-9b32-4c5d6e7f8091";

// The list every harness starts with: kFirst and kSecond, each with a name and size.
std::vector<session::ShareableDisplay> twoDisplays() {
  return {session::ShareableDisplay::make(kFirst, "Left", 1920, 1080),
          session::ShareableDisplay::make(kSecond, "Right", 1280, 1024)};
}

// Wires a channel to fakes. SteppedClock supplies uptime in seconds and advances only by hand,
// RecordingSink counts input releases and focus stops, and RecordingTextChannel keeps every sent
// message. The conditions lambda reads the field on each call, so a test can change approval or
// closure after construction.
struct Harness {
  SteppedClock timers;
  RecordingSink sink;
  std::optional<session::InputAuthority> authority;
  // Revision 3 here matches the authority's revision and the geometry given at setup.
  InputConditions conditions{.approved = true, .controlChannelOpen = true, .displayRevision = 3};
  std::shared_ptr<RecordingTextChannel> sent = std::make_shared<RecordingTextChannel>();
  std::unique_ptr<DisplayChannel> channel;
  std::vector<std::string> requests;
  std::vector<session::AdaptiveDesktopSize> adaptive;
  int freezes = 0;
  // The last sequence that viewer sent; each message takes the next number.
  std::uint64_t viewerSequence = 0;

  Harness() {
    // The authority starts at geometry revision 3, with its clock at the current uptime.
    authority.emplace(kChannelSessionID, 3, true, timers.uptime());
    channel = std::make_unique<DisplayChannel>(
        ChannelSession{kChannelSessionID, timers, sink, authority, [this] { return conditions; }}, sent);
    channel->onDisplayRequest = [this](const std::string& id) { requests.push_back(id); };
    channel->offerAllowsControl = [] { return true; };
    channel->freezeInput = [this] { ++freezes; };
    // Setup installs both displays with kFirst active at revision 3 and 1920 × 1080. Clearing the
    // log afterwards lets every test count only its own messages.
    EXPECT_TRUE(channel->setShareableDisplays(twoDisplays(), kFirst, {3, 1920, 1080}));
    sent->sent.clear();
  }

  // Completes a viewer message with version 1, this harness's session ID and a fresh sequence,
  // then encodes it and feeds it to the channel.
  void viewer(session::Json fields) {
    fields["version"] = 1;
    fields["sessionID"] = kChannelSessionID;
    fields["sequence"] = ++viewerSequence;
    channel->handleMessage(*session::encodeJson(fields));
  }
  void request(const std::string& id) { viewer({{"kind", "request"}, {"displayID", id}}); }
  // The kinds of all sent messages in order, with an empty string for a message that has none.
  std::vector<std::string> kinds() const {
    std::vector<std::string> k;
    for (const auto& j : sent->json()) k.push_back(j.value("kind", ""));
    return k;
  }
  std::string lastNote() const { return sent->json().back().value("note", ""); }
};

TEST(DisplayChannel, ListCarriesDisplaysActiveGeometryAndOnlyAvailableFittedDisplay) {
  Harness h;
  // A fitted display is set but no adaptive handler is, so the first list must not name it.
  h.channel->fittedDisplayID = kSecond;
  h.channel->sendDisplayList();
  auto list = h.sent->json().back();
  EXPECT_EQ(list["kind"], "list");
  EXPECT_EQ(list["displayID"], kFirst);
  EXPECT_EQ(list["displays"].size(), 2u);
  EXPECT_EQ(list["displays"][1]["name"], "Right");
  EXPECT_EQ(list["geometry"]["width"], 1920);
  EXPECT_EQ(list["adaptiveAvailable"], false);
  // Without fitted displays the viewer would refuse a list that names one.
  EXPECT_FALSE(list.contains("adaptiveDisplayID"));
  EXPECT_FALSE(list.contains("extendedDisplayAvailable"));
  EXPECT_FALSE(list.contains("supportsCapturedCursorPreference"));

  // Once a handler exists, adaptive requests are possible and the list names the fitted display.
  // extendedDisplayAvailable appears only after its callback is set, and it carries the callback's
  // answer.
  h.channel->onAdaptiveDisplayRequest = [&](const session::AdaptiveDesktopSize& s) {
    h.adaptive.push_back(s);
  };
  h.channel->extendedDisplayAvailable = [] { return false; };
  h.channel->sendDisplayList();
  list = h.sent->json().back();
  EXPECT_EQ(list["adaptiveAvailable"], true);
  EXPECT_EQ(list["adaptiveDisplayID"], kSecond);
  EXPECT_EQ(list["extendedDisplayAvailable"], false);
  // Each list carries a higher sequence than the one before.
  EXPECT_GT(list["sequence"].get<std::uint64_t>(), h.sent->json().front()["sequence"].get<std::uint64_t>());
}

TEST(DisplayChannel, SetShareableDisplaysRefusesBadListsWithoutSending) {
  Harness h;
  // Seventeen well-formed IDs with distinct two-digit endings, too many for the channel to accept.
  std::vector<session::ShareableDisplay> seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back(session::ShareableDisplay::make(
        "0b8d1f4e-6c3a-4d2e-9f10-2a3b4c5d6e" + std::string(i < 10 ? "0" : "") + std::to_string(i), "D", 800,
        600));
  }
  // An empty list, too many entries, and an active ID missing from the list are each refused.
  const std::pair<const char*, std::vector<session::ShareableDisplay>> cases[] = {
      {"Empty", {}}, {"Seventeen", seventeen}, {"ActiveNotListed", {twoDisplays()[1]}}};
  for (const auto& [name, displays] : cases) {
    EXPECT_FALSE(h.channel->setShareableDisplays(displays, kFirst, {4, 800, 600})) << name;
  }
  EXPECT_TRUE(h.sent->sent.empty());
  // The refused calls left the setup's geometry in place.
  EXPECT_EQ(h.channel->activeGeometry()->revision, 3);
}

TEST(DisplayChannel, RequestSwitchesAndChangedAnnouncesListThenChanged) {
  Harness h;
  // An accepted request marks the switch, calls onDisplayRequest, tells the viewer switching, and
  // releases input and focus once.
  h.request(kSecond);
  EXPECT_TRUE(h.channel->displaySwitching());
  EXPECT_EQ(h.requests, std::vector<std::string>{kSecond});
  EXPECT_EQ(h.kinds(), std::vector<std::string>{"switching"});
  EXPECT_EQ(h.sink.releases, 1);
  EXPECT_EQ(h.sink.focusStops, 1);

  // Requests during the switch are dropped without an answer.
  h.timers.advance(1);
  h.request(kFirst);
  EXPECT_EQ(h.kinds().size(), 1u);

  // Completing the switch to kSecond at geometry revision 4 sends the new list and then changed.
  // It also moves the authority to revision 4 and sets its deadline 5 seconds from now.
  ASSERT_TRUE(h.channel->displayChanged(kSecond, 7, {4, 1280, 1024}, twoDisplays()));
  EXPECT_FALSE(h.channel->displaySwitching());
  EXPECT_EQ(h.kinds(), (std::vector<std::string>{"switching", "list", "changed"}));
  const auto changed = h.sent->json().back();
  EXPECT_EQ(changed["displayID"], kSecond);
  EXPECT_EQ(changed["geometry"]["revision"], 4);
  ASSERT_TRUE(h.authority.has_value());
  EXPECT_EQ(h.authority->geometryRevision(), 4);
  EXPECT_EQ(h.authority->deadline(), h.timers.uptime() + 5);
  EXPECT_EQ(*h.channel->activeDisplayID(), kSecond);

  // A second change without a switch changes nothing.
  EXPECT_FALSE(h.channel->displayChanged(kFirst, 1, {5, 1920, 1080}, twoDisplays()));
  EXPECT_EQ(*h.channel->activeDisplayID(), kSecond);
}

// One refusal row: what the test does to the harness, and the note the viewer must receive.
struct RefusalCase {
  const char* name;
  std::function<void(Harness&)> act;
  std::string note;
};

TEST(DisplayChannel, RefusesWithTheirNotes) {
  // Each row runs on a fresh harness, so earlier requests cannot affect the spacing.
  const RefusalCase cases[] = {
      {"AlreadySelected", [](Harness& h) { h.request(kFirst); }, "This display is already selected."},
      {"NotListed", [](Harness& h) { h.request(kGone); }, "This display is not available."},
      {"TooSoonAfterAnother",
       [](Harness& h) {
         // The first request is refused as already selected but still starts the spacing window,
         // so the request 0.3 seconds later is refused too.
         h.request(kFirst);
         h.timers.advance(0.3);
         h.request(kSecond);
       },
       "This display is not available."},
      {"ExtendedSession",
       [](Harness& h) {
         // In an extended-display session, a switch request is refused with the generic note.
         h.channel->extendedDisplaySession = true;
         h.request(kSecond);
       },
       "This display is not available."},
      {"AdaptiveWithoutHandler",
       [](Harness& h) {
         h.viewer({{"kind", "adaptive"}, {"adaptiveSize", {{"width", 1280}, {"height", 800}}}});
       },
       "Enable device-sized displays in Varnex Host, then try again."},
      {"AdaptiveTooSoonAfterRequest",
       [](Harness& h) {
         // Even with a handler installed, an adaptive request 0.9 seconds after a display request
         // is refused, so the adaptive spacing is longer than 0.9 seconds.
         h.channel->onAdaptiveDisplayRequest = [&h](const auto& s) { h.adaptive.push_back(s); };
         h.request(kFirst);
         h.timers.advance(0.9);
         h.viewer({{"kind", "adaptive"}, {"adaptiveSize", {{"width", 1280}, {"height", 800}}}});
       },
       "Enable device-sized displays in Varnex Host, then try again."},
  };
  for (const auto& c : cases) {
    Harness h;
    c.act(h);
    ASSERT_FALSE(h.sent->sent.empty()) << c.name;
    EXPECT_EQ(h.kinds().back(), "rejected") << c.name;
    EXPECT_EQ(h.lastNote(), c.note) << c.name;
    EXPECT_TRUE(h.requests.empty()) << c.name;
    EXPECT_TRUE(h.adaptive.empty()) << c.name;
    EXPECT_FALSE(h.channel->displaySwitching()) << c.name;
  }
}

TEST(DisplayChannel, SpacingWindowRestartsOnARefusedRequest) {
  Harness h;
  h.request(kFirst);  // refused: already selected
  h.timers.advance(0.3);
  h.request(kSecond);  // too soon: refused, and the window starts again
  h.timers.advance(0.3);
  // Only 0.3 seconds after the refused request, so this one is refused again and the window
  // restarts once more.
  h.request(kSecond);
  EXPECT_TRUE(h.requests.empty());
  h.timers.advance(0.35);
  // 0.35 seconds after the last request is enough. The window therefore lies between 0.3 and 0.35
  // seconds, measured from the latest request, refused or not.
  h.request(kSecond);
  EXPECT_EQ(h.requests, std::vector<std::string>{kSecond});
}

TEST(DisplayChannel, AdaptiveRequestFreezesInputAndAsksTheController) {
  Harness h;
  h.channel->onAdaptiveDisplayRequest = [&](const session::AdaptiveDesktopSize& s) {
    h.adaptive.push_back(s);
  };
  // An adaptive request goes to onAdaptiveDisplayRequest and starts a switch that releases input.
  h.viewer({{"kind", "adaptive"}, {"adaptiveSize", {{"width", 1280}, {"height", 800}}}});
  ASSERT_EQ(h.adaptive.size(), 1u);
  EXPECT_EQ(h.adaptive[0].width, 1280);
  EXPECT_TRUE(h.channel->displaySwitching());
  EXPECT_TRUE(h.sent->sent.empty());  // no "switching" for this kind
  EXPECT_EQ(h.sink.releases, 1);
  // Rejecting closes the open switch.
  h.channel->rejectDisplayRequest("Nope");
  EXPECT_FALSE(h.channel->displaySwitching());
}

TEST(DisplayChannel, IgnoresStaleUnauthorisedOrForeignMessages) {
  Harness h;
  // One rejection for an unlisted display sets the baseline; every message below must leave the
  // count at one.
  h.request(kGone);
  ASSERT_EQ(h.sent->sent.size(), 1u);
  h.timers.advance(1);
  // The same sequence again.
  --h.viewerSequence;
  h.request(kGone);
  EXPECT_EQ(h.sent->sent.size(), 1u);
  // A revoked authority.
  h.authority->revoke();
  h.request(kGone);
  EXPECT_EQ(h.sent->sent.size(), 1u);
  // Not approved.
  h.authority.emplace(kChannelSessionID, 3, true, h.timers.uptime());
  h.conditions.approved = false;
  h.request(kGone);
  EXPECT_EQ(h.sent->sent.size(), 1u);
  h.conditions.approved = true;
  // Another session's message.
  h.channel->handleMessage(
      R"({"version":1,"sessionID":"11111111-2222-4333-8444-555555555555","kind":"refresh","sequence":99})");
  EXPECT_EQ(h.sent->sent.size(), 1u);
}

TEST(DisplayChannel, RefreshSendsOneListPerQuarterSecondUnlessThePointerChanged) {
  Harness h;
  bool pointer = false;
  // The cursor-preference handler toggles the state that macPointerActive reports, so a refresh
  // carrying the preference changes the pointer.
  h.channel->automaticPointerHandoff = [] { return true; };
  h.channel->macPointerActive = [&] { return pointer; };
  h.channel->onCursorPreference = [&](bool, bool) { pointer = !pointer; };
  h.viewer({{"kind", "refresh"}});
  h.timers.advance(0.1);
  // Only 0.1 seconds after the first list, within the quarter second, so no second list is sent.
  h.viewer({{"kind", "refresh"}});
  EXPECT_EQ(h.kinds(), std::vector<std::string>{"list"});
  // The preference flips the local pointer: a list at once, carrying the new state.
  h.timers.advance(0.05);
  h.viewer({{"kind", "refresh"}, {"hideCapturedCursor", true}, {"automaticPointerHandoff", true}});
  ASSERT_EQ(h.kinds().size(), 2u);
  EXPECT_EQ(h.sent->json().back()["macPointerActive"], true);
  EXPECT_EQ(h.sent->json().back()["supportsCapturedCursorPreference"], true);
  // 0.25 seconds later, a plain refresh gets a list again.
  h.timers.advance(0.25);
  h.viewer({{"kind", "refresh"}});
  EXPECT_EQ(h.kinds().size(), 3u);
}

TEST(DisplayChannel, RejectedNoteIsCutToTheViewersByteLimitAtACharacterBoundary) {
  Harness h;
  // 200 two-byte characters: 400 bytes; the viewer accepts at most 160 bytes.
  std::string note;
  for (int i = 0; i < 200; ++i) note += "\xC3\xA9";
  // rejectDisplayRequest cuts the note before sending. Here 160 bytes end on a character boundary,
  // so exactly 80 characters remain.
  h.channel->rejectDisplayRequest(note);
  const std::string sentNote = h.lastNote();
  EXPECT_EQ(sentNote.size(), 160u);
  EXPECT_EQ(sentNote, note.substr(0, 160));
  // A three-byte character across the limit is dropped whole.
  const std::string odd = std::string(159, 'a') + "\xE2\x82\xAC";
  // The three-byte character would occupy bytes 159 to 161, past the limit, so only the 159
  // single-byte characters stay.
  EXPECT_EQ(cutNote(odd), std::string(159, 'a'));
  EXPECT_EQ(cutNote("short"), "short");
  // What goes out decodes on the viewer's side.
  EXPECT_TRUE(session::DisplayControlMessage::decode(h.sent->sent.back(), kChannelSessionID).has_value());
}

TEST(DisplayChannel, ARefusedInputMoveLeavesTheOneRejectionToTheController) {
  Harness h;
  // The sink refuses to move input to the new display, so displayChanged cannot finish the switch.
  h.sink.refusesDisplayMove = true;
  h.request(kSecond);
  EXPECT_FALSE(h.channel->displayChanged(kSecond, 9, {4, 1280, 1024}, twoDisplays()));
  // Nothing goes out yet: the switch waits for the controller, which restores the former display.
  EXPECT_EQ(h.kinds(), std::vector<std::string>{"switching"});
  EXPECT_TRUE(h.channel->displaySwitching());
  EXPECT_EQ(*h.channel->activeDisplayID(), kFirst);
  EXPECT_EQ(h.authority->geometryRevision(), 3);

  h.sink.refusesDisplayMove = false;
  // The failure report names the display that is still active and its current geometry, and the
  // channel answers with the list and one rejection.
  ASSERT_TRUE(h.channel->displaySwitchFailed(kFirst, 1, {3, 1920, 1080}, twoDisplays()));
  EXPECT_EQ(h.kinds(), (std::vector<std::string>{"switching", "list", "rejected"}));
  EXPECT_FALSE(h.channel->displaySwitching());
}

TEST(DisplayChannel, AnInvalidNewListKeepsTheActiveDisplayAndItsList) {
  // The two valid displays plus fifteen generated ones make seventeen, a list the channel refuses.
  std::vector<session::ShareableDisplay> seventeen = twoDisplays();
  for (int i = 0; i < 15; ++i) {
    seventeen.push_back(session::ShareableDisplay::make(
        "0b8d1f4e-6c3a-4d2e-9f10-2a3b4c5d6e" + std::string(i < 10 ? "0" : "") + std::to_string(i), "D", 800,
        600));
  }
  std::vector<session::ShareableDisplay> unnamed = twoDisplays();
  unnamed.push_back(session::ShareableDisplay::make(kGone, "", 800, 600));
  const std::pair<const char*, std::vector<session::ShareableDisplay>> cases[] = {
      {"Seventeen", seventeen}, {"AnEntryWithoutAName", unnamed}};
  for (const auto& [name, displays] : cases) {
    Harness h;
    h.request(kSecond);
    // displayChanged still reports success and ends the switch, but the active display stays
    // kFirst and the list keeps its two entries.
    ASSERT_TRUE(h.channel->displayChanged(kSecond, 7, {4, 1280, 1024}, displays)) << name;
    EXPECT_FALSE(h.channel->displaySwitching()) << name;
    EXPECT_EQ(*h.channel->activeDisplayID(), kFirst) << name;
    EXPECT_EQ(h.channel->shareableDisplays().size(), 2u) << name;
    // No list for the invalid displays; the viewer still hears how the switch ended.
    EXPECT_EQ(h.kinds(), (std::vector<std::string>{"switching", "changed"})) << name;
  }
}

TEST(DisplayChannel, SwitchFailedRepublishesThenRejectsKeepingTheAuthority) {
  Harness h;
  h.request(kSecond);
  const double deadline = h.authority->deadline();
  // Wrong display or geometry: not applied.
  EXPECT_FALSE(h.channel->displaySwitchFailed(kSecond, 1, {3, 1920, 1080}, twoDisplays()));
  EXPECT_FALSE(h.channel->displaySwitchFailed(kFirst, 1, {3, 1920, 1000}, twoDisplays()));
  ASSERT_TRUE(h.channel->displaySwitchFailed(kFirst, 1, {3, 1920, 1080}, twoDisplays()));
  EXPECT_EQ(h.kinds(), (std::vector<std::string>{"switching", "list", "rejected"}));
  EXPECT_EQ(h.lastNote(),
            "The requested display could not be shared. Your previous display is still connected.");
  EXPECT_FALSE(h.channel->displaySwitching());
  // The failure changes no geometry, so the authority's deadline stays where the request left it.
  EXPECT_EQ(h.authority->deadline(), deadline);
}

TEST(DisplayChannel, PendingDockIsRevealedAfterTheSwitchToItsDisplayAndDroppedOnRejection) {
  Harness h;
  std::vector<std::uint64_t> revealed;
  h.channel->revealPendingDock = [&](std::uint64_t s) { revealed.push_back(s); };
  // The pending dock is tied to kSecond with value 41. beginDisplaySwitch starts the switch
  // directly, without a viewer request.
  h.channel->setPendingDock(kSecond, 41);
  h.channel->beginDisplaySwitch(kSecond);
  ASSERT_TRUE(h.channel->displayChanged(kSecond, 7, {4, 1280, 1024}, twoDisplays()));
  EXPECT_EQ(revealed, std::vector<std::uint64_t>{41});

  // The rejection drops this pending dock for kFirst, so the later successful switch to kFirst
  // reveals nothing new.
  h.channel->setPendingDock(kFirst, 42);
  h.channel->beginDisplaySwitch(kFirst);
  h.channel->rejectDisplayRequest("No");
  h.channel->beginDisplaySwitch(kFirst);
  ASSERT_TRUE(h.channel->displayChanged(kFirst, 1, {5, 1920, 1080}, twoDisplays()));
  EXPECT_EQ(revealed, std::vector<std::uint64_t>{41});
}

TEST(DisplayChannel, NothingIsSentOverAFullBufferOrWhenClosed) {
  Harness h;
  // A buffered amount one above kMaxBuffered is enough to hold back a list.
  h.sent->buffered = DisplayChannel::kMaxBuffered + 1;
  h.channel->sendDisplayList();
  EXPECT_TRUE(h.sent->sent.empty());
  h.sent->buffered = 0;
  // With the channel marked closed, neither the rejection nor the list is sent.
  h.conditions.closed = true;
  h.channel->rejectDisplayRequest("x");
  h.channel->sendDisplayList();
  EXPECT_TRUE(h.sent->sent.empty());
}

}  // namespace
}  // namespace varnex::runtime
