// The main window as it opens on real X servers of different sizes and scales: at its minimum size no
// card is cut and no sideways scroll bar appears, at scale 2 on a 2560x1600 screen it opens within the
// screen, and revealing the manual pairing steps brings them into view. Screenshots of each land in
// build/artifacts/screenshots/. Each case runs in its own process, so each sets its own scale before
// the application starts.

#include "app/host_delegate.h"
#include "app/host_services.h"
#include "app/unavailable_services.h"
#include "support/event_loop.h"
#include "support/qt_application.h"
#include "support/screenshots.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include <QAccessible>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <memory>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;
using testing_support::XvfbServer;

using testing_support::kScreenshots;

class WindowLayout : public ::testing::Test {
 protected:
  // Starts an X server of `width` x `height` and the program's window on it at `scale`.
  void open(int width, int height, const char* scale) {
    server_ = XvfbServer::start(width, height);
    ASSERT_NE(server_, nullptr);
    qputenv("DISPLAY", server_->displayName().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_SCALE_FACTOR", scale);
    testing_support::qtApplication();
    settings_ = std::make_shared<QSettings>(dir_.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
    delegate_ = std::make_unique<HostDelegate>(settings_, makeUnavailableServices());
    delegate_->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return delegate_->window()->isVisible(); }, 10s));
    settle();
  }
  void TearDown() override { delegate_.reset(); }

  static void settle() { testing_support::drainEvents(300ms); }
  QMainWindow& window() { return *delegate_->window(); }
  QScrollArea& column() {
    auto* scroll = window().findChild<QScrollArea*>(QStringLiteral("contentScroll"));
    if (scroll == nullptr) std::abort();
    return *scroll;
  }
  void screenshot(const QString& name) {
    QDir().mkpath(kScreenshots);
    const QPixmap shot = window().grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(kScreenshots + QLatin1Char('/') + name)) << name.toStdString();
  }
  // The widgets that ask for the most width, for a failure's message.
  QString widest() {
    QList<QWidget*> all = column().widget()->findChildren<QWidget*>();
    std::sort(all.begin(), all.end(), [](QWidget* a, QWidget* b) {
      return a->minimumSizeHint().width() > b->minimumSizeHint().width();
    });
    QStringList out;
    for (QWidget* w : all.mid(0, 12)) {
      if (!w->isVisible()) continue;
      auto* asButton = qobject_cast<QPushButton*>(w);
      out << QStringLiteral("%1 %2 %3")
                 .arg(QString::fromLatin1(w->metaObject()->className()),
                      asButton ? asButton->text() : w->objectName())
                 .arg(w->minimumSizeHint().width());
    }
    return out.join(QStringLiteral("; "));
  }
  QPushButton* button(const QString& text) {
    for (QPushButton* b : window().findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }

  std::unique_ptr<XvfbServer> server_;
  QTemporaryDir dir_;
  std::shared_ptr<QSettings> settings_;
  std::unique_ptr<HostDelegate> delegate_;
};

TEST_F(WindowLayout, AtTheMinimumSizeNothingScrollsSideways) {
  open(1280, 800, "1");
  window().resize(window().minimumSize());
  settle();
  EXPECT_EQ(window().size(), window().minimumSize());
  EXPECT_FALSE(column().horizontalScrollBar()->isVisible())
      << "column content " << column().widget()->width() << " wide in a viewport of "
      << column().viewport()->width() << "; widest: " << widest().toStdString();
  // Every card's right edge lies inside the column's viewport.
  for (QWidget* card : column().widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!card->isVisible()) continue;
    EXPECT_LE(card->geometry().right(), column().viewport()->width()) << card->metaObject()->className();
  }
  screenshot(QStringLiteral("main-window-minimum-size.png"));

  // Revealing the manual steps scrolls them into view.
  QPushButton* reveal = button(QStringLiteral("Show advanced local pairing"));
  ASSERT_NE(reveal, nullptr);
  QTest::mouseClick(reveal, Qt::LeftButton);
  settle();
  const HostControls& c = delegate_->controls();
  ASSERT_TRUE(c.advancedStack->isVisible());
  const QPoint top = c.advancedStack->mapTo(column().viewport(), QPoint(0, 0));
  EXPECT_GE(top.y(), 0);
  EXPECT_LT(top.y(), column().viewport()->height()) << "the steps start below the visible column";
  screenshot(QStringLiteral("main-window-minimum-size-advanced.png"));
}

TEST_F(WindowLayout, At1280x800TheWindowFitsTheScreen) {
  open(1280, 800, "1");
  const QRect available = window().screen()->availableGeometry();
  EXPECT_TRUE(available.contains(window().frameGeometry()))
      << "frame " << window().frameGeometry().width() << "x" << window().frameGeometry().height();
  EXPECT_FALSE(column().horizontalScrollBar()->isVisible());
  screenshot(QStringLiteral("main-window-1280x800.png"));
}

TEST_F(WindowLayout, AtScale2OnA2560x1600ScreenTheWindowOpensWithinIt) {
  open(2560, 1600, "2");
  const QRect available = window().screen()->availableGeometry();
  EXPECT_EQ(available.size(), QSize(1280, 800));  // in the scaled coordinates the window lives in
  EXPECT_TRUE(available.contains(window().frameGeometry()))
      << "frame at " << window().frameGeometry().x() << "," << window().frameGeometry().y() << " size "
      << window().frameGeometry().width() << "x" << window().frameGeometry().height();
  EXPECT_FALSE(column().horizontalScrollBar()->isVisible());
  screenshot(QStringLiteral("main-window-scale-2-2560x1600.png"));
}

TEST_F(WindowLayout, TextViewsStatusAndButtonsCarryAccessibleNames) {
  open(1280, 800, "1");
  const HostControls& c = delegate_->controls();
  auto name = [](QObject* object) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
    return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
  };
  EXPECT_EQ(name(c.invitation), QStringLiteral("Invitation"));
  EXPECT_EQ(name(c.answer), QStringLiteral("Answer"));
  EXPECT_EQ(name(c.status), QStringLiteral("Status"));
  for (QPushButton* b : window().findChildren<QPushButton*>()) {
    EXPECT_FALSE(name(b).isEmpty()) << "a button without a name, showing \"" << b->text().toStdString()
                                    << "\"";
  }
  // The status line's current text is what a screen reader reads with it.
  QPushButton* permissions = button(QStringLiteral("Permissions…"));
  ASSERT_NE(permissions, nullptr);
  QTest::mouseClick(permissions, Qt::LeftButton);
  QAccessibleInterface* status = QAccessible::queryAccessibleInterface(c.status);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(QAccessible::Description), c.status->text());
  EXPECT_EQ(
      c.status->text(),
      QStringLiteral("On X11, Varnex Host needs no permission to capture the screen or to send keyboard "
                     "and pointer input: both are allowed."));
}

}  // namespace
}  // namespace varnex::app
