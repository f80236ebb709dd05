// The X11 clipboard seen from an independent client: xclip puts content on the CLIPBOARD selection and
// reads back what the pasteboard wrote, on a private Xvfb.
#include <gtest/gtest.h>

#include "platform/pasteboard.h"
#include "support/child_lifetime.h"
#include "support/event_loop.h"
#include "support/xvfb_server.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnex::platform {
namespace {

using namespace std::chrono_literals;
using session::ClipboardFailure;
using testing_support::waitUntil;
using testing_support::XvfbServer;

std::vector<std::uint8_t> bytesOf(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()),
          reinterpret_cast<const std::uint8_t*>(data.constData()) + data.size()};
}

QByteArray encoded(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return out;
}

// A small picture with distinct pixels, so that a re-encoding that lost them shows.
QImage picture() {
  QImage image(7, 5, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(30 * x, 40 * y, 200 - 10 * x));
  return image;
}

class PasteboardOnXvfb : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = XvfbServer::start(320, 240).release();  // the suite's own, ended in TearDownTestSuite
    // No fatal failure here (GoogleTest would skip the cases, and CTest count them as skipped): SetUp
    // fails each case instead.
    if (server_ == nullptr) return;
    qputenv("DISPLAY", QByteArray::fromStdString(server_->displayName()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "varnex-test";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
  }

  // The application's X connection closes before its server stops, so the server ends with the suite
  // instead of outliving the test process.
  static void TearDownTestSuite() {
    delete QGuiApplication::instance();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
        << "xclip is missing: run scripts/install-deps";
    pasteboard_ = createSystemPasteboard();
  }
  void TearDown() override {
    for (QProcess& owner : owners_) {
      if (owner.state() != QProcess::NotRunning) {
        owner.kill();
        owner.waitForFinished(2000);
      }
    }
  }

  // xclip -o of the selection in `target`, run while the event loop serves our side of the request.
  static std::optional<QByteArray> readBack(const QString& target = QStringLiteral("UTF8_STRING")) {
    return testing_support::runOnEventLoop(QStringLiteral("xclip"),
                                           {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                            QStringLiteral("-t"), target, QStringLiteral("-o")});
  }

  // Another client takes the selection with `bytes` in `target`; waits until the pasteboard saw the
  // new owner (its change count moved) and the content is served.
  bool copyElsewhere(const QByteArray& bytes, const QString& target) {
    const std::int64_t before = pasteboard_->changeCount();
    QProcess& owner = owners_.emplace_back();
    testing_support::endsWithTest(owner);
    owner.start(QStringLiteral("xclip"),
                {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"), target,
                 QStringLiteral("-i"), QStringLiteral("-quiet")});
    if (!owner.waitForStarted(5000)) return false;
    owner.write(bytes);
    owner.closeWriteChannel();
    return waitUntil([&] { return pasteboard_->changeCount() != before && readBack(target) == bytes; }, 10s);
  }

  static XvfbServer* server_;
  std::unique_ptr<HostPasteboard> pasteboard_;
  std::list<QProcess> owners_;
};

XvfbServer* PasteboardOnXvfb::server_ = nullptr;

TEST_F(PasteboardOnXvfb, NothingOnTheClipboardIsUnavailable) {
  // Each test starts from whatever the last one left; drop ownership by handing the selection to a
  // client that then exits.
  ASSERT_TRUE(copyElsewhere("gone", QStringLiteral("UTF8_STRING")));
  for (QProcess& owner : owners_) owner.kill();
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto item = pasteboard_->readItem();
        return !item.has_value() && item.error() == ClipboardFailure::unavailable;
      },
      10s));
}

TEST_F(PasteboardOnXvfb, ReadsTextAnotherClientCopied) {
  const QByteArray text = QStringLiteral("grüße aus xclip\nzweite Zeile").toUtf8();
  ASSERT_TRUE(copyElsewhere(text, QStringLiteral("UTF8_STRING")));
  const auto item = pasteboard_->readItem();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->mime(), "text/plain");
  EXPECT_EQ(item->data(), bytesOf(text));
}

TEST_F(PasteboardOnXvfb, PassesPngThroughAndReencodesOtherImages) {
  const QByteArray png = encoded(picture(), "PNG");
  ASSERT_TRUE(copyElsewhere(png, QStringLiteral("image/png")));
  auto item = pasteboard_->readItem();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->mime(), "image/png");
  EXPECT_EQ(item->data(), bytesOf(png));

  ASSERT_TRUE(copyElsewhere(encoded(picture(), "BMP"), QStringLiteral("image/bmp")));
  item = pasteboard_->readItem();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->mime(), "image/png");
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(QByteArray(reinterpret_cast<const char*>(item->data().data()),
                                              static_cast<qsizetype>(item->data().size())),
                                   "PNG"));
  EXPECT_EQ(decoded.convertToFormat(QImage::Format_RGB32), picture());
}

TEST_F(PasteboardOnXvfb, AnImageHidesTextOfferedWithIt) {
  const QByteArray png = encoded(picture(), "PNG");
  auto* both = new QMimeData;
  both->setText(QStringLiteral("caption"));
  both->setData(QStringLiteral("image/png"), png);
  QGuiApplication::clipboard()->setMimeData(both, QClipboard::Clipboard);
  const auto item = pasteboard_->readItem();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->mime(), "image/png");
  EXPECT_EQ(item->data(), bytesOf(png));
}

TEST_F(PasteboardOnXvfb, WritesTextAndPngThatOtherClientsRead) {
  const QByteArray text = QStringLiteral("vom Gerät — ✓").toUtf8();
  const std::int64_t count = pasteboard_->changeCount();
  ASSERT_TRUE(pasteboard_->writeItem("text/plain", bytesOf(text), count).has_value());
  EXPECT_GT(pasteboard_->changeCount(), count);
  EXPECT_EQ(readBack(), text);
  const auto again = pasteboard_->readItem();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->mime(), "text/plain");
  EXPECT_EQ(again->data(), bytesOf(text));

  const QByteArray png = encoded(picture(), "PNG");
  ASSERT_TRUE(pasteboard_->writeItem("image/png", bytesOf(png), pasteboard_->changeCount()).has_value());
  EXPECT_EQ(readBack(QStringLiteral("image/png")), png);
}

// A write that fails, before or at the selection, leaves the other client's content where it was.
TEST_F(PasteboardOnXvfb, RefusedWritesLeaveTheUsersClipboardAlone) {
  const QByteArray kept = QByteArrayLiteral("the user's own text");
  ASSERT_TRUE(copyElsewhere(kept, QStringLiteral("UTF8_STRING")));
  const std::int64_t count = pasteboard_->changeCount();

  struct Case {
    const char* name;
    std::string mime;
    std::vector<std::uint8_t> data;
    std::int64_t expected;
    ClipboardFailure failure;
  };
  const std::vector<Case> cases{
      {"stale change count", "text/plain", bytesOf("new"), count - 1, ClipboardFailure::changed},
      {"image that is not a PNG", "image/png", bytesOf(encoded(picture(), "BMP")), count,
       ClipboardFailure::unavailable},
      {"text that is not UTF-8",
       "text/plain",
       {0x66, 0xff, 0xfe, 0x6f},
       count,
       ClipboardFailure::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = pasteboard_->writeItem(c.mime, c.data, c.expected);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.failure);
    EXPECT_EQ(pasteboard_->changeCount(), count);
    EXPECT_EQ(readBack(), kept);
  }
}

}  // namespace
}  // namespace varnex::platform
