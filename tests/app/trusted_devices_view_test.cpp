// The trusted-devices screen over plain callbacks: the access summary, and what the screen does with
// each callback's answer.

#include "app/trusted_devices_view.h"

#include "support/named_case.h"
#include "support/qt_application.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

namespace varnex::app {
namespace {

// One row of the summary table: case name, access flags, and the exact text expected.
struct SummaryCase {
  const char* name;
  session::TrustedAccess access;
  const char* summary;
};

// allDisplays stays optional so "absent" and "false" can both be tested; the microphone is set to
// talkback only when asked, otherwise left at its default.
session::TrustedAccess access(bool control, bool audio, bool clipboard, bool files, std::optional<bool> all,
                              bool microphone = false) {
  session::TrustedAccess a;
  a.control = control;
  a.audio = audio;
  a.clipboard = clipboard;
  a.fileTransfer = files;
  a.allDisplays = all;
  if (microphone) a.microphone = session::RemoteMicrophoneDestination::talkback;
  return a;
}

// The scope comes first ("All host-approved displays" or "Selected display"), then each granted
// right in a fixed order, joined by ", "; absent and false allDisplays both give "Selected
// display".
const SummaryCase kSummaries[] = {
    {"ControlAudioAllDisplays", access(true, true, false, false, true),
     "All host-approved displays, keyboard and pointer, desktop audio"},
    {"NothingGrantedAllDisplaysAbsent", access(false, false, false, false, std::nullopt), "Selected display"},
    {"NothingGrantedAllDisplaysFalse", access(false, false, false, false, false), "Selected display"},
    {"EveryRightInOrder", access(true, true, true, true, true, true),
     "All host-approved displays, keyboard and pointer, desktop audio, clipboard, file receiving, remote "
     "microphone"},
    {"ClipboardAndFilesOnly", access(false, false, true, true, std::nullopt),
     "Selected display, clipboard, file receiving"},
};
class Summary : public ::testing::TestWithParam<SummaryCase> {};
TEST_P(Summary, JoinsTheScopeAndEachGrantedRight) {
  EXPECT_EQ(TrustedDevicesView::accessSummary(GetParam().access).toStdString(), GetParam().summary);
}
INSTANTIATE_TEST_SUITE_P(Table, Summary, ::testing::ValuesIn(kSummaries), testing_support::NamedCase{});

TEST(TrustedDevicesScreen, OneEmptyListShowsTheOtherKindsRowsAndDoneClosesThroughItsCallback) {
  testing_support::qtApplication();
  QTemporaryDir dir;
  int dones = 0;
  TrustedDevicesInputs in;
  in.settings = std::make_shared<QSettings>(dir.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
  // A successful empty account list next to one USB device: the empty state must stay hidden and
  // the USB row must show. No revoke callbacks are given.
  in.load = [] { return TrustResult<std::vector<session::TrustedDeviceGrant>>{}; };
  in.loadUSB = [] {
    return TrustResult<std::vector<session::USBTrustedDevice>>{
        {session::USBTrustedDevice::make("c", "k", "h", "Desk iPhone", false)}};
  };
  in.done = [&] { ++dones; };
  TrustedDevicesView view(std::move(in));
  view.show();
  EXPECT_EQ(view.usbGrants().size(), 1u);
  EXPECT_FALSE(view.findChild<QWidget*>(QStringLiteral("trustedEmpty"))->isVisible());
  bool wired = false;
  for (auto* label : view.findChildren<QLabel*>()) wired |= label->text() == QStringLiteral("Wired Extended Display");
  EXPECT_TRUE(wired);
  // Done runs only through the done callback, counted once.
  view.findChild<QPushButton*>(QStringLiteral("trustedDone"))->click();
  EXPECT_EQ(dones, 1);
}

// A device names itself; a name that looks like markup is shown as its characters in every row.
TEST(TrustedDevicesScreen, DeviceNamesShowAsWrittenNotAsMarkup) {
  testing_support::qtApplication();
  QTemporaryDir dir;
  // Tags that would render differently as rich text; the row must show these characters unchanged.
  const QString markup = QStringLiteral("<b>Desk</b><br><img src=x>");
  TrustedDevicesInputs in;
  in.settings = std::make_shared<QSettings>(dir.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
  in.load = [] { return TrustResult<std::vector<session::TrustedDeviceGrant>>{}; };
  in.loadUSB = [&] {
    return TrustResult<std::vector<session::USBTrustedDevice>>{
        {session::USBTrustedDevice::make("c", "k", "h", markup.toStdString(), false)}};
  };
  TrustedDevicesView view(std::move(in));
  view.show();
  const QLabel* row = nullptr;
  for (auto* label : view.findChildren<QLabel*>())
    if (label->text() == markup) row = label;
  ASSERT_NE(row, nullptr) << "no row shows the name as written";
  // Plain-text format ensures the label renders the characters instead of interpreting them.
  EXPECT_EQ(row->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace varnex::app
