/*
 * Tests ApplicationCatalog against desktop entry files written into a temporary XDG tree, and
 * against a fake window list. The Catalog fixture builds home, system and bin directories, plus a
 * recorder script that writes its arguments to the file named by VARNEX_RECORD, and polls that
 * file to see what a launch passed. The Running fixture adds three installed entries, two
 * side-by-side displays and a FakeWindowList. Running applications, the frontmost application and
 * activation are all derived from these. Launch and activation failures that surface after the
 * call reach the callback only once the Qt event loop runs, so tests call processEvents before
 * checking them.
 */
#include "runtime/application_catalog.h"

#include "platform/fake/fake_window_list.h"
#include "session/json.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnex::runtime {
namespace {

using platform::DesktopWindow;
using session::MacApplication;
using session::MacControlIssue;
using session::RunningMacApplication;

// Each call replaces the whole file, which later tests rely on to change an entry after a scan.
// Parent directories are created first, so an id holding a slash such as "kde/konsole" lands in a
// subdirectory.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// The extra keys are appended verbatim and must end in a newline. An empty name still writes a
// "Name=" line, which the NoName case depends on.
std::string entry(const std::string& name, const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

class Catalog : public testing::Test {
 protected:
  void SetUp() override {
    (void)testing_support::application();
    home_ = dir_.path().toStdString() + "/home";
    system_ = dir_.path().toStdString() + "/system";
    bin_ = dir_.path().toStdString() + "/bin";
    // The recorder writes to a ".part" file and renames it. recorded() waits only for the final
    // name to exist, so it never reads a half-written argument list.
    std::filesystem::create_directories(bin_);
    // Records its arguments, one a line, where the test says; it never interprets them.
    write(bin_ + "/recorder",
          "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$VARNEX_RECORD.part\" && mv \"$VARNEX_RECORD.part\" "
          "\"$VARNEX_RECORD\"\n");
    // Without the execute bits, the entry's Exec line could not start the script.
    chmod((bin_ + "/recorder").c_str(), 0755);
    record_ = dir_.path().toStdString() + "/record";
    // Launched programs find the record path in their environment. The 1 replaces a value set by
    // an earlier test.
    setenv("VARNEX_RECORD", record_.c_str(), 1);
  }

  // "GNOME" is the desktop that the OnlyShowIn=KDE and NotShowIn=GNOME entries of the first test
  // are judged against. Both are expected to be skipped.
  XdgDataDirectories directories() const { return {home_, {system_}, "", {"GNOME"}}; }
  std::string app(const std::string& root, const std::string& id) const {
    return root + "/applications/" + id + ".desktop";
  }

  // What the recorder was started with; empty when it did not run within a few seconds.
  std::optional<std::vector<std::string>> recorded() const {
    // Polls at most 200 times, 25 ms apart, so it waits about 5 seconds before giving up.
    for (int i = 0; i < 200 && !std::filesystem::exists(record_); ++i) QThread::msleep(25);
    std::ifstream in(record_);
    if (!in) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  QTemporaryDir dir_;
  std::string home_, system_, bin_, record_;
};

TEST_F(Catalog, ListsStartableEntriesOncePerIdWithTheUsersFirst) {
  write(app(home_, "org.example.Editor"), entry("Editor (mine)", "true"));
  write(app(system_, "org.example.Editor"), entry("Editor (system)", "true"));
  write(app(home_, "org.example.Removed"), entry("Removed", "true", "Hidden=true\n"));
  write(app(system_, "org.example.Removed"), entry("Removed", "true"));
  write(app(system_, "org.example.Calculator"), entry("calculator", "true %U"));
  write(app(system_, "firefox-esr"), entry("Firefox ESR", "true"));
  write(app(system_, "kde/konsole"), entry("Konsole", "true"));
  write(app(system_, "gimp_2.10"), entry("GNU Image Manipulation Program", "true"));
  // Each of these entries is excluded for a single reason of its own. None may appear in the
  // result.
  const std::vector<std::pair<std::string, std::string>> skipped{
      {"org.example.NoDisplay", entry("NoDisplay", "true", "NoDisplay=true\n")},
      {"org.example.Terminal", entry("Terminal", "true", "Terminal=true\n")},
      {"org.example.NoExec", "[Desktop Entry]\nType=Application\nName=NoExec\n"},
      {"org.example.Missing", entry("Missing", "no-such-program-anywhere")},
      {"org.example.TryExec", entry("TryExec", "true", "TryExec=no-such-program-anywhere\n")},
      {"org.example.Link", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://example.org\n"},
      {"org.example.OtherDesktop", entry("KDE only", "true", "OnlyShowIn=KDE;\n")},
      {"org.example.NotHere", entry("Not on GNOME", "true", "NotShowIn=GNOME;\n")},
      {"org.example.Shell", entry("Shell", "true; touch /tmp/varnex-catalog-pwned")},
      {"org.example.NoName", entry("", "true")},
      {"org.example.BadName", entry("Bell\x07", "true")},
      {".org.example.Dotfile", entry("Dotfile", "true")},
  };
  for (const auto& [id, text] : skipped) write(app(system_, id), text);
  // Only the lowercase ".desktop" suffix is read, so this entry must not be listed.
  write(system_ + "/applications/org.example.Upper.DESKTOP", entry("Upper", "true"));

  const auto catalog = ApplicationCatalog::scan(directories());
  // Ordered by name ignoring case: "calculator" comes first although lowercase. Ids like
  // "gimp_2.10" and "kde/konsole" come back with "desktop." and dashes. The user's Editor wins
  // over the system one with the same id.
  const std::vector<MacApplication> expected{
      {"org.example.Calculator", "calculator"}, {"org.example.Editor", "Editor (mine)"},
      {"desktop.firefox-esr", "Firefox ESR"},   {"desktop.gimp-2-10", "GNU Image Manipulation Program"},
      {"desktop.kde-konsole", "Konsole"},
  };
  EXPECT_EQ(catalog.applications(), expected);
  EXPECT_EQ(catalog.pathOf("org.example.Editor"), app(home_, "org.example.Editor"));
  // The user's Hidden entry masks the visible system entry of the same id, so the id has no path
  // at all.
  EXPECT_EQ(catalog.pathOf("org.example.Removed"), std::nullopt);
}

TEST_F(Catalog, StaysWithinItsCountAndByteBudgets) {
  // Long identifiers make the byte budget bind before the count does; small entries after them fit.
  const std::string padding(230, 'x');
  // The names "Big 1000" to "Big 1199" sort before "S0" to "S2". That puts the small entries last,
  // after the large ones have nearly used up the byte budget.
  for (int i = 0; i < 200; ++i) {
    // Each id is 8 + 230 + 4 = 242 characters. That is under the 250 that
    // bundleIdentifierForDesktopID rejects, so every id stays eligible.
    const std::string id = "org.big." + padding + std::to_string(1000 + i);
    write(app(system_, id), entry("Big " + std::to_string(1000 + i), "true"));
  }
  for (int i = 0; i < 3; ++i)
    write(app(system_, "zz.small" + std::to_string(i)), entry("S" + std::to_string(i), "true"));
  const auto catalog = ApplicationCatalog::scan(directories());
  std::size_t bytes = 0;
  int small = 0;
  for (const auto& a : catalog.applications()) {
    // The test measures each entry as its encoded JSON plus 2 bytes. It expects the total to land
    // within 300 bytes below the budget.
    bytes += session::encodeJson(a.toJson())->size() + 2;
    if (a.id.starts_with("zz.small")) ++small;
  }
  EXPECT_LE(bytes, ApplicationCatalog::kMaxApplicationBytes);
  EXPECT_GT(bytes, ApplicationCatalog::kMaxApplicationBytes - 300);
  EXPECT_GE(small, 1);  // a later, smaller entry still fits the rest of the budget
  EXPECT_LT(catalog.applications().size(), 200u);

  QTemporaryDir many;
  const std::string root = many.path().toStdString();
  for (int i = 0; i < 300; ++i)
    write(app(root, "org.n.a" + std::to_string(i)), entry("A" + std::to_string(i), "true"));
  // 300 tiny entries in a tree with no system directories and no desktops. Here the count limit
  // binds before the byte limit.
  EXPECT_EQ(ApplicationCatalog::scan({root, {}, "", {}}).applications().size(),
            ApplicationCatalog::kMaxApplications);
}

// The "\\\\$" in the C++ source is "\\$" in the file. It must reach the program as a bare "$". %U,
// with no files given, expands to nothing, and %c expands to the entry's Name.
TEST_F(Catalog, LaunchesTheArgumentListWithoutAShell) {
  const std::string work = dir_.path().toStdString() + "/work";
  std::filesystem::create_directories(work);
  // A hostile line whose shell characters are quoted (and escaped where the format wants it): the
  // program must get them as plain text, and nothing may run them.
  write(app(home_, "org.example.Recorder"),
        entry("Recorder",
              bin_ + "/recorder \"a;b \\\\$(touch pwned) \\\\`touch pwned2\\\\`\" \"\\\\$HOME\" %U --name=%c",
              "Path=" + work + "\n"));
  const auto catalog = ApplicationCatalog::scan(directories());
  ASSERT_TRUE(catalog.pathOf("org.example.Recorder").has_value());
  std::vector<MacControlIssue> issues;
  ASSERT_TRUE(
      catalog.launch("org.example.Recorder", [&](MacControlIssue i) { issues.push_back(i); }).has_value());
  const auto arguments = recorded();
  ASSERT_TRUE(arguments.has_value());
  EXPECT_EQ(*arguments,
            (std::vector<std::string>{"a;b $(touch pwned) `touch pwned2`", "$HOME", "--name=Recorder"}));
  // Path= makes work the program's working directory. So a shell that ran the touch commands would
  // leave these files there.
  EXPECT_FALSE(std::filesystem::exists(work + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(work + "/pwned2"));
  // Issues from a launch arrive through the event loop, so pending events are run before asserting
  // none came.
  QCoreApplication::processEvents();
  EXPECT_TRUE(issues.empty());
}

TEST_F(Catalog, LaunchRefusesWhatIsNoLongerTheListedApplication) {
  write(app(home_, "org.example.Recorder"), entry("Recorder", bin_ + "/recorder"));
  write(app(home_, "org.example.Elsewhere"), entry("Elsewhere", bin_ + "/recorder", "Path=/no/such/dir\n"));
  const auto catalog = ApplicationCatalog::scan(directories());
  // An id the scan never listed is refused synchronously. The empty callback is never needed.
  EXPECT_EQ(catalog.launch("org.example.Unknown", {}).error(), MacControlIssue::applicationUnavailable);

  // Hidden since the scan: refused at once, nothing starts.
  write(app(home_, "org.example.Recorder"), entry("Recorder", bin_ + "/recorder", "Hidden=true\n"));
  // The catalog from the earlier scan still refuses this. So launch rereads the entry and does not
  // trust what was scanned.
  EXPECT_EQ(catalog.launch("org.example.Recorder", {}).error(), MacControlIssue::applicationUnavailable);
  // Changed into a line that needs a shell: refused too.
  write(app(home_, "org.example.Recorder"), entry("Recorder", bin_ + "/recorder | sh"));
  EXPECT_EQ(catalog.launch("org.example.Recorder", {}).error(), MacControlIssue::applicationUnavailable);
  // A launch accepted after the refusals has run to its end, so a refused one would have by then too.
  const std::string marker = record_ + ".marker";
  write(bin_ + "/marker", "#!/bin/sh\ntouch \"$VARNEX_RECORD.marker\"\n");
  chmod((bin_ + "/marker").c_str(), 0755);
  write(app(home_, "org.example.Marker"), entry("Marker", bin_ + "/marker"));
  // A new scan is needed because the earlier catalog was made before the Marker entry existed.
  const auto scanned = ApplicationCatalog::scan(directories());
  ASSERT_TRUE(scanned.launch("org.example.Marker", {}).has_value());
  // Up to 400 polls of 25 ms each, about 10 seconds, for the marker script to finish.
  for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i) QThread::msleep(25);
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(record_));

  // A start the system refuses (its working directory is gone) is reported later, once.
  std::vector<MacControlIssue> issues;
  ASSERT_TRUE(
      catalog.launch("org.example.Elsewhere", [&](MacControlIssue i) { issues.push_back(i); }).has_value());
  // The accepted launch reports nothing synchronously. The missing working directory shows up only
  // after the event loop runs, and exactly once.
  EXPECT_TRUE(issues.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(issues, (std::vector<MacControlIssue>{MacControlIssue::applicationUnavailable}));
}

// Running applications, from the window manager's list.

constexpr char kUuidA[] = "6f1d7a2e-3b5c-5d8e-9f00-112233445566";

class Running : public Catalog {
 protected:
  void SetUp() override {
    Catalog::SetUp();
    write(app(system_, "org.example.Editor"), entry("Editor", "true"));
    write(app(system_, "org.gnome.Nautilus"), entry("Files", "true"));
    // StartupWMClass ties windows of class "Gimp-2.10" to this entry. Such windows come out as
    // "desktop.gimp" named GIMP, not as a window class.
    write(app(system_, "gimp"), entry("GIMP", "true", "StartupWMClass=Gimp-2.10\n"));
    catalog_ = ApplicationCatalog::scan(directories());
    // Display 1 (A) covers x 0 to 1000 and display 2 (B) covers x 1000 to 2000, each 800 pixels
    // high.
    displays_ = {{"a", 1, "A", {{0, 0}, {1000, 800}}, true, true, false},
                 {"b", 2, "B", {{1000, 0}, {1000, 800}}, true, false, false}};
  }
  static DesktopWindow window(std::uint64_t id, std::int64_t pid, std::string cls, platform::PixelRect r,
                              std::string appID = "", bool viewable = true, bool regular = true) {
    return {id, pid, "", std::move(cls), std::move(appID), r, viewable, regular};
  }
  ApplicationCatalog catalog_;
  std::vector<platform::DisplayInfo> displays_;
  platform::FakeWindowList windows_;
};

TEST_F(Running, AssignsEachApplicationTheDisplayOfItsFrontmostWindow) {
  const std::int64_t self = getpid();
  windows_.list = {
      window(1, 100, "whatever", {{900, 0}, {300, 300}}, "org.example.Editor"),  // mostly on B
      window(2, 101, "Gimp-2.10", {{10, 10}, {40, 400}}),                        // too narrow to count
      window(3, 101, "Gimp-2.10", {{10, 10}, {400, 400}}),                       // on A
      window(4, 102, "Gimp-2.10", {{1500, 10}, {400, 400}}),                     // another process of it
      window(5, 103, "Nautilus", {{1100, 10}, {400, 400}}, "", /*viewable=*/false),
      window(6, 103, "Nautilus", {{0, 0}, {400, 400}}, "", /*viewable=*/false),
      window(7, self, "Varnex", {{0, 0}, {400, 400}}),
      window(8, 104, "Panel", {{0, 0}, {1000, 30}}, "", true, /*regular=*/false),
      window(9, 105, "XTerm", {{1000, 0}, {500, 500}}),
      window(10, 106, "", {{0, 0}, {500, 500}}),  // names no application
  };
  // Only display 1 has an identifier, so an application placed on display 2 reports no display.
  const std::map<std::uint32_t, std::string> displayIDs{{1, kUuidA}};
  const std::vector<RunningMacApplication> expected{
      {{"org.example.Editor", "Editor"}, std::nullopt},  // its display is not offered
      {{"org.gnome.Nautilus", "Files"}, std::nullopt},   // no window shown
      {{"desktop.gimp", "GIMP"}, std::string(kUuidA)},
      {{"window.XTerm", "XTerm"}, std::nullopt},
  };
  // The expected list is sorted the way the catalog must order it: by name, ignoring case, giving
  // Editor, Files, GIMP, XTerm.
  auto sorted = expected;
  std::ranges::sort(sorted, [](const auto& a, const auto& b) {
    return QString::fromStdString(a.application.name)
               .compare(QString::fromStdString(b.application.name), Qt::CaseInsensitive) < 0;
  });
  EXPECT_EQ(catalog_.runningApplications(windows_, displays_, displayIDs), sorted);
  // A failing window list yields an empty result rather than an error.
  windows_.failure = platform::PlatformError::noDisplayServer;
  EXPECT_TRUE(catalog_.runningApplications(windows_, displays_, displayIDs).empty());
}

// The 120 names are compared by their numbers as values, so "App 9" precedes "App 10". Only the
// first 96 in that order are kept.
TEST_F(Running, KeepsTheFirst96ByNaturalNameOrder) {
  for (int i = 1; i <= 120; ++i)
    windows_.list.push_back(
        window(static_cast<std::uint64_t>(i), 1000 + i, "App " + std::to_string(i), {{0, 0}, {100, 100}}));
  const auto running = catalog_.runningApplications(windows_, displays_, {});
  ASSERT_EQ(running.size(), ApplicationCatalog::kMaxRunningApplications);
  EXPECT_EQ(running[0].application.name, "App 1");
  EXPECT_EQ(running[8].application.name, "App 9");
  EXPECT_EQ(running[9].application.name, "App 10");
  EXPECT_EQ(running.back().application.name, "App 96");
}

TEST_F(Running, FrontmostAndActivation) {
  windows_.list = {window(1, 100, "Gimp-2.10", {{0, 0}, {400, 400}}),
                   window(2, 101, "Nautilus", {{0, 0}, {400, 400}}),
                   window(3, 101, "Nautilus", {{0, 0}, {400, 400}})};
  // No active window has been set yet, so there is no frontmost application.
  EXPECT_EQ(catalog_.frontmostApplication(windows_), std::nullopt);
  windows_.active = 3;
  EXPECT_EQ(catalog_.frontmostApplication(windows_), (MacApplication{"org.gnome.Nautilus", "Files"}));

  std::vector<MacControlIssue> issues;
  const auto record = [&](MacControlIssue i) { issues.push_back(i); };
  ASSERT_TRUE(catalog_.activate(windows_, "org.gnome.Nautilus", record).has_value());
  EXPECT_EQ(windows_.activated, (std::vector<std::uint64_t>{2}));  // its frontmost window
  // Activation needs a running window. The installed Editor has none in this list, so it is
  // refused synchronously.
  EXPECT_EQ(catalog_.activate(windows_, "org.example.Editor", record).error(),
            MacControlIssue::applicationUnavailable);  // installed but not running

  // Forwards every call to the fake except activate, which always fails with eventRefused.
  struct Refusing final : platform::WindowList {
    platform::FakeWindowList& inner;
    explicit Refusing(platform::FakeWindowList& i) : inner(i) {}
    std::expected<std::vector<DesktopWindow>, platform::PlatformError> windows() override {
      return inner.windows();
    }
    std::expected<std::uint64_t, platform::PlatformError> activeWindow() override {
      return inner.activeWindow();
    }
    std::expected<void, platform::PlatformError> activate(std::uint64_t) override {
      return std::unexpected(platform::PlatformError::eventRefused);
    }
    std::expected<std::optional<platform::PixelRect>, platform::PlatformError> workArea() override {
      return inner.workArea();
    }
  } refusing(windows_);
  // The refusal still gives a successful result here. It turns into applicationActivationFailed
  // only once the event loop delivers it.
  ASSERT_TRUE(catalog_.activate(refusing, "desktop.gimp", record).has_value());
  EXPECT_TRUE(issues.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(issues, (std::vector<MacControlIssue>{MacControlIssue::applicationActivationFailed}));
}

TEST(BundleIdentifiers, DesktopIdsBecomeValidIdentifiers) {
  EXPECT_EQ(bundleIdentifierForDesktopID("org.gnome.Calculator"), "org.gnome.Calculator");
  EXPECT_EQ(bundleIdentifierForDesktopID("vim"), "desktop.vim");
  // The reverse-domain form is kept only when it is valid. "org..double" has an empty label, so it
  // gets the prefix and its dots become dashes.
  EXPECT_EQ(bundleIdentifierForDesktopID("org..double"), "desktop.org--double");
  // The two UTF-8 bytes of the accented letter each become one dash.
  EXPECT_EQ(bundleIdentifierForDesktopID("caf\xC3\xA9"), "desktop.caf--");
  EXPECT_EQ(bundleIdentifierForDesktopID(std::string(250, 'a')), std::nullopt);
  EXPECT_EQ(bundleIdentifierForWindowClass("XTerm"), "window.XTerm");
  EXPECT_EQ(bundleIdentifierForWindowClass(""), std::nullopt);
}

}  // namespace
}  // namespace varnex::runtime
