// The main-display switch on a real X server with the dummy video driver and two or three outputs,
// checked with xrandr, an independent client: which output is primary, and where each one sits.
#include <gtest/gtest.h>

#include "platform/display_server.h"
#include "platform/primary_display.h"
#include "support/captured_log.h"
#include "support/held_child.h"
#include "support/xorg_dummy_server.h"

#include <signal.h>

#include <map>
#include <regex>
#include <sstream>

namespace varnex::platform {
namespace {

using testing_support::XorgDummyServer;

struct OutputState {
  PixelPoint origin;
  bool primary = false;
  friend bool operator==(const OutputState&, const OutputState&) = default;
};

// Enabled outputs from xrandr's query: "DUMMY1 connected primary 1920x1080+1024+0 ...".
std::map<std::string, OutputState> outputs(XorgDummyServer& server) {
  std::map<std::string, OutputState> found;
  const auto text = server.xrandr({});
  if (!text) return found;
  const std::regex line(R"(^(\S+) connected (primary )?\d+x\d+\+(\d+)\+(\d+))");
  std::istringstream in(*text);
  for (std::string row; std::getline(in, row);) {
    std::smatch m;
    if (std::regex_search(row, m, line)) found[m[1]] = {{std::stoi(m[3]), std::stoi(m[4])}, m[2].matched};
  }
  return found;
}

class PrimaryDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XorgDummyServer::available()) GTEST_SKIP() << "Xorg with the dummy driver is not installed";
    server_ = XorgDummyServer::start();
    ASSERT_NE(server_, nullptr) << "Xorg did not start";
  }

  // The display number (monitor) of an output, from the display list.
  std::uint32_t numberOf(const std::string& output) {
    auto list = createDisplayServer(server_->displayName());
    if (!list) return 0;
    const auto displays = (*list)->displays();
    if (!displays) return 0;
    for (const auto& d : *displays) {
      if (d.name == output) return d.number;
    }
    return 0;
  }

  std::unique_ptr<MainDisplaySwitcher> switcher() {
    auto made = createMainDisplaySwitcher(server_->displayName());
    return made ? std::move(*made) : nullptr;
  }

  std::unique_ptr<XorgDummyServer> server_;
};

TEST_F(PrimaryDisplayTest, SideBySideMakesTheRightOneMainKeepingTheShapeAndRestores) {
  // A at (0, 0), B at (1920, 0), as two monitors side by side.
  ASSERT_TRUE(server_->enableOutput(0, 1920, 1080, 0, 0));
  ASSERT_TRUE(server_->enableOutput(1, 1920, 1080, 1920, 0));
  ASSERT_TRUE(server_->xrandr({"--output", "DUMMY0", "--primary"}));
  const auto before = outputs(*server_);
  ASSERT_EQ(before.at("DUMMY0"), (OutputState{{0, 0}, true}));
  ASSERT_EQ(before.at("DUMMY1"), (OutputState{{1920, 0}, false}));

  auto switcher = this->switcher();
  ASSERT_NE(switcher, nullptr);
  const std::uint32_t b = numberOf("DUMMY1");
  ASSERT_NE(b, 0u);
  auto made = switcher->makeMain(b);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->displayID(), b);
  EXPECT_EQ(switcher->mainDisplay(), b);
  const auto during = outputs(*server_);
  EXPECT_TRUE(during.at("DUMMY1").primary);
  EXPECT_FALSE(during.at("DUMMY0").primary);
  // A stays 1920 to the left of B: the screen cannot hold a negative origin, so the pair keeps its place.
  EXPECT_EQ(during.at("DUMMY0").origin.x - during.at("DUMMY1").origin.x, -1920);
  EXPECT_EQ(during.at("DUMMY0").origin.y, during.at("DUMMY1").origin.y);

  ASSERT_TRUE(made->restore());
  EXPECT_EQ(outputs(*server_), before);
  EXPECT_TRUE(made->restore());  // nothing left to undo
}

TEST_F(PrimaryDisplayTest, ThreeDisplaysKeepTheirShapeAroundTheNewMain) {
  // A at the origin, B to its right, C below it; C becomes main.
  ASSERT_TRUE(server_->enableOutput(1, 800, 600, 1024, 0));
  ASSERT_TRUE(server_->enableOutput(2, 640, 480, 0, 768));
  ASSERT_TRUE(server_->xrandr({"--output", "DUMMY0", "--primary"}));
  const auto before = outputs(*server_);

  auto switcher = this->switcher();
  ASSERT_NE(switcher, nullptr);
  const std::uint32_t c = numberOf("DUMMY2");
  auto made = switcher->makeMain(c);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(switcher->mainDisplay(), c);
  const auto during = outputs(*server_);
  EXPECT_TRUE(during.at("DUMMY2").primary);
  const auto offset = [&](const char* name) {
    return PixelPoint{during.at(name).origin.x - during.at("DUMMY2").origin.x,
                      during.at(name).origin.y - during.at("DUMMY2").origin.y};
  };
  // Shifted by C's origin, as one piece: A at (0, -768) from C, B at (1024, -768).
  EXPECT_EQ(offset("DUMMY0"), (PixelPoint{0, -768}));
  EXPECT_EQ(offset("DUMMY1"), (PixelPoint{1024, -768}));

  ASSERT_TRUE(made->restore());
  EXPECT_EQ(outputs(*server_), before);
}

TEST_F(PrimaryDisplayTest, TheMainDisplayNeedsNoChangeAndRestoresNothing) {
  ASSERT_TRUE(server_->enableOutput(1, 1280, 720, 1024, 0));
  ASSERT_TRUE(server_->xrandr({"--output", "DUMMY0", "--primary"}));
  const auto before = outputs(*server_);
  auto switcher = this->switcher();
  ASSERT_NE(switcher, nullptr);
  auto made = switcher->makeMain(numberOf("DUMMY0"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(outputs(*server_), before);
  EXPECT_TRUE(made->restore());
  EXPECT_EQ(outputs(*server_), before);
}

TEST_F(PrimaryDisplayTest, RefusesAnUnknownOrClonedDisplay) {
  ASSERT_TRUE(server_->enableOutput(1, 1024, 768, 0, 0));  // a clone of DUMMY0's rectangle
  ASSERT_TRUE(server_->xrandr({"--output", "DUMMY0", "--primary"}));
  const auto before = outputs(*server_);
  auto switcher = this->switcher();
  ASSERT_NE(switcher, nullptr);
  EXPECT_EQ(switcher->makeMain(0xFFFFFFu), nullptr);
  const std::uint32_t clone = numberOf("DUMMY1");
  ASSERT_NE(clone, 0u);
  EXPECT_EQ(switcher->makeMain(clone), nullptr);
  EXPECT_EQ(outputs(*server_), before);
}

TEST_F(PrimaryDisplayTest, RestoreWithTheFormerMainDisplayGoneMovesNothingLogsAndForgets) {
  ASSERT_TRUE(server_->enableOutput(1, 1280, 720, 1024, 0));
  ASSERT_TRUE(server_->enableOutput(2, 800, 600, 2304, 0));
  ASSERT_TRUE(server_->xrandr({"--output", "DUMMY0", "--primary"}));
  auto switcher = this->switcher();
  ASSERT_NE(switcher, nullptr);
  auto made = switcher->makeMain(numberOf("DUMMY2"));
  ASSERT_NE(made, nullptr);
  ASSERT_TRUE(server_->xrandr({"--output", "DUMMY0", "--off"}));
  const auto withoutFormerMain = outputs(*server_);
  ASSERT_TRUE(withoutFormerMain.at("DUMMY2").primary);

  testing_support::CapturedLog log("app.orvanta.PrimaryDisplay");
  EXPECT_TRUE(made->restore());
  EXPECT_EQ(outputs(*server_), withoutFormerMain);
  EXPECT_EQ(log.count("The former main display is gone; the display arrangement was left as it is."), 1u);

  // The saved arrangement is forgotten: the former main display coming back changes nothing, and a
  // later switch is made from the arrangement as it is then.
  ASSERT_TRUE(server_->xrandr({"--output", "DUMMY0", "--mode", "1024x768", "--pos", "0x0"}));
  const auto back = outputs(*server_);
  EXPECT_TRUE(made->restore());
  EXPECT_EQ(outputs(*server_), back);
  EXPECT_EQ(log.lines().size(), 1u);
  made.reset();
  EXPECT_EQ(outputs(*server_), back);
  auto next = switcher->makeMain(numberOf("DUMMY1"));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(switcher->mainDisplay(), numberOf("DUMMY1"));
  ASSERT_TRUE(next->restore());
  EXPECT_EQ(outputs(*server_), back);
}

TEST_F(PrimaryDisplayTest, ASigtermDuringTheSwitchStillRestores) {
  ASSERT_TRUE(server_->enableOutput(1, 1280, 720, 1024, 0));
  ASSERT_TRUE(server_->xrandr({"--output", "DUMMY0", "--primary"}));
  const auto before = outputs(*server_);
  const std::uint32_t target = numberOf("DUMMY1");
  const pid_t child = testing_support::forkHolding([&](const auto& hold) {
    auto made = createMainDisplaySwitcher(server_->displayName());
    if (!made) return;
    auto held = (*made)->makeMain(target);
    if (held) hold();
  });
  ASSERT_GT(child, 0) << "the child could not make DUMMY1 the main display";
  EXPECT_TRUE(outputs(*server_).at("DUMMY1").primary);
  EXPECT_TRUE(testing_support::endsBySignal(child, SIGTERM));
  EXPECT_EQ(outputs(*server_), before);
}

}  // namespace
}  // namespace varnex::platform
