// Files and the clipboard in a live session, end to end on a private X server: the real controller with
// the program's own services, the clipboard and file boxes set in its window, a test viewer on loopback
// that reads and writes the X clipboard (checked against xclip, an independent X client) and sends a
// file into the receive folder chosen in the window.

#include "rtc/webrtcbin_peer_connection.h"
#include "session/clipboard_records.h"
#include "session/signal_message.h"
#include "support/child_lifetime.h"
#include "support/event_loop.h"
#include "support/host_window.h"
#include "support/qt_application.h"
#include "support/test_viewer.h"
#include "support/transfer_peer.h"
#include "support/xvfb_server.h"
#include "transfer/file_receiver.h"
#include "transfer/file_records.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <list>
#include <optional>
#include <set>

// After Qt: Xlib defines macros (Status, Bool) that break Qt's headers.
// clang-format off
#include "support/x11_test_desktop.h"
// clang-format on
#include <X11/keysym.h>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using session::ClipboardPayload;
using session::ClipboardReply;
using session::ClipboardRequest;
using session::wallClockNow;
using testing_support::ChannelRecorder;
using testing_support::DevicePeer;
using testing_support::waitUntil;
using testing_support::XvfbServer;

const XvfbServer& transferDesktop() { return testing_support::programDesktop(1024, 768); }

std::optional<QByteArray> xclipOut(const QString& target) {
  return testing_support::runOnEventLoop(QStringLiteral("xclip"),
                                         {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                          QStringLiteral("-t"), target, QStringLiteral("-o")});
}

std::vector<std::uint8_t> bytesOf(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()),
          reinterpret_cast<const std::uint8_t*>(data.constData()) + data.size()};
}

// The viewer's channels record on the media library's thread; a posted no-op wakes the waiting event loop
// so that a reply is seen at once rather than at the next poll.
void wakeOnMessages(ChannelRecorder& recorder) {
  recorder.screen = [](rtc::DataChannel&, const rtc::DataBuffer&) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    return true;
  };
}

class FilesAndClipboard : public testing_support::HostWindowTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xclip"}) {
      ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
          << tool << " is missing: run scripts/install-deps";
    }
    transferDesktop();
    testing_support::qtApplication();
    ASSERT_TRUE(receive_.isValid());
    launch();
    // The viewer's heartbeat keeps its input lease (five seconds) for as long as the test runs.
    heartbeat_.callOnTimeout([this] {
      if (viewer_ && viewer_->hostChannel("brevont.control.v1") &&
          !viewer_->sendInput(viewer_->input("heartbeat")))
        ++missedHeartbeats_;
    });
    heartbeat_.start(1000);
  }
  void TearDown() override {
    heartbeat_.stop();
    // Only a clue for a failure: a lapsed lease ends the session, which the test then reports.
    if (missedHeartbeats_ > 0) std::fprintf(stderr, "%d heartbeats could not be sent\n", missedHeartbeats_);
    viewer_.reset();
    HostWindowTest::TearDown();
    for (QProcess& owner : owners_) {
      if (owner.state() != QProcess::NotRunning) {
        owner.kill();
        owner.waitForFinished(2000);
      }
    }
  }

  // Another X client owns the clipboard with `text`.
  bool copyElsewhere(const QByteArray& text) {
    QProcess& owner = owners_.emplace_back();
    testing_support::endsWithTest(owner);
    owner.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                          QStringLiteral("-i"), QStringLiteral("-quiet")});
    if (!owner.waitForStarted(5000)) return false;
    owner.write(text);
    owner.closeWriteChannel();
    return waitUntil([&] { return xclipOut(QStringLiteral("UTF8_STRING")) == text; }, 10s);
  }

  // Sends one text on a host channel and returns the next reply it gets.
  std::optional<std::string> request(ChannelRecorder& channel, const std::string& text) {
    const std::size_t before = channel.messageCount();
    if (!channel.channel().send(rtc::DataBuffer::text(text))) return std::nullopt;
    if (!waitUntil([&] { return channel.messageCount() > before; }, 20s)) return std::nullopt;
    return std::string(channel.message(before).textView());
  }
  std::optional<ClipboardReply> ask(const ClipboardRequest& r) {
    const auto reply =
        request(*viewer_->hostChannel("brevont.clipboard.v1"), *session::encodeJson(r.toJson()));
    return reply ? ClipboardReply::decode(*reply) : std::nullopt;
  }
  std::optional<transfer::FileReply> sendFileMessage(const std::string& message) {
    const auto reply = request(*viewer_->hostChannel("brevont.files.v1"), message);
    return reply ? transfer::FileReply::decode(*reply) : std::nullopt;
  }
  // The viewer's clipboard client pushing one item.
  bool push(const std::string& mime, const std::vector<std::uint8_t>& content) {
    const std::string id = viewer_->offer()->sessionID;
    const auto begun = ask(ClipboardRequest::make(
        id, "begin", {}, mime, static_cast<std::int64_t>(content.size()), ClipboardPayload::digest(content)));
    if (!begun || begun->error) return false;
    for (std::size_t at = 0; at < content.size(); at += ClipboardPayload::chunkSize) {
      std::vector<std::uint8_t> part(
          content.begin() + static_cast<std::ptrdiff_t>(at),
          content.begin() +
              static_cast<std::ptrdiff_t>(std::min(content.size(), at + ClipboardPayload::chunkSize)));
      const auto digest = ClipboardPayload::digest(part);
      const auto written = ask(ClipboardRequest::make(id, "writeChunk", begun->transferID, {}, {}, digest,
                                                      static_cast<std::int64_t>(at), std::move(part)));
      if (!written || written->error) return false;
    }
    const auto finished = ask(ClipboardRequest::make(id, "finish", begun->transferID));
    return finished && !finished->error;
  }

  // Up to the approved session with the clipboard and the receive folder on, and the viewer's channels.
  void connectWithFilesAndClipboard() {
    const HostControls& c = delegate_->controls();
    ASSERT_TRUE(waitUntil([&] { return c.picker->count() == 1; }, 10s));
    c.control->setChecked(true);
    c.shareClipboard->setChecked(true);
    click(QStringLiteral("Choose folder for received files…"));
    auto* dialog = delegate_->window()->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(receive_.path());
    dialog->selectFile(receive_.path());
    static_cast<QDialog*>(dialog)->accept();
    EXPECT_EQ(c.folderStatus->text(),
              QStringLiteral("Receive files in: ") + QFileInfo(receive_.path()).fileName());

    ASSERT_NO_FATAL_FAILURE(createInvitation());
    EXPECT_EQ(status(), QStringLiteral("Invitation ready. It expires in five minutes."));

    viewer_ = std::make_unique<testing_support::TestViewer>(viewerFactory_,
                                                            testing_support::loopbackConfiguration());
    const auto answer = viewer_->answer(c.invitation->toPlainText().toStdString(), wallClockNow());
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(viewer_->offer()->clipboard.value_or(false));
    approve(QString::fromStdString(*answer));
    ASSERT_TRUE(waitUntil([&] { return status() == QStringLiteral("Connected · screen and control"); }, 30s))
        << status().toStdString();
    ASSERT_TRUE(waitUntil([&] {
      return viewer_->hostChannel("brevont.clipboard.v1") && viewer_->hostChannel("brevont.files.v1");
    }));
    wakeOnMessages(*viewer_->hostChannel("brevont.clipboard.v1"));
    wakeOnMessages(*viewer_->hostChannel("brevont.files.v1"));
  }

  // The viewer's device for files sent from the program: announces where it receives, saves what comes
  // with our own receiver and confirms "pause" and "resume" at their offset, as a device that supports
  // them does. Answers whatever arrived so far; called while the test waits.
  struct Device {
    testing_support::TemporaryFolder folder;
    std::unique_ptr<transfer::FileReceiver> receiver;
    ChannelRecorder* channel = nullptr;
    std::size_t answered = 0;
    std::vector<std::string> kinds;
  };
  // The device opens its delivery channel and, once the host says files may come, names itself their
  // destination (able to pause or not); the host's send button then turns on.
  void openDestination(Device& device, const std::string& id, bool supportsPause) {
    device.receiver = *transfer::FileReceiver::open(id, device.folder.path,
                                                    transfer::FileTransferDirection::macToMobile, false);
    device.channel = &viewer_->open("varnex.file-delivery.v1");
    wakeOnMessages(*device.channel);
    ASSERT_TRUE(waitUntil([&] { return device.channel->messageCount() > 0; }));  // "available"
    transfer::FileReceiveAvailability destination;
    destination.sessionID = id;
    destination.kind = transfer::FileReceiveAvailability::Kind::destination;
    destination.grantID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    if (supportsPause) destination.supportsPause = true;
    ASSERT_TRUE(
        device.channel->channel().send(rtc::DataBuffer::text(*session::encodeJson(destination.toJson()))));
    ASSERT_TRUE(waitUntil([&] { return delegate_->controls().sendFilesButton->isEnabled(); }));
  }
  void serve(Device& device) {
    const auto messages = device.channel->messages();
    for (; device.answered < messages.size(); ++device.answered) {
      const std::string text(messages[device.answered].textView());
      const auto message = transfer::FileMessage::decode(text);
      if (!message) continue;  // the host's availability request
      device.kinds.push_back(message->kind);
      transfer::FileReply reply;
      if (message->kind == "pause" || message->kind == "resume") {
        reply = {message->transferID,
                 transfer::FileTransferDirection::macToMobile,
                 "ready",
                 message->offset.value_or(0),
                 {}};
      } else {
        reply = device.receiver->consume(text);
      }
      ASSERT_TRUE(
          device.channel->channel().send(rtc::DataBuffer::text(*session::encodeJson(reply.toJson()))));
    }
  }
  // Serves the device until it has committed `files` files and the host's sending panel is done.
  void serveUntilDelivered(Device& device, std::ptrdiff_t files) {
    const HostControls& c = delegate_->controls();
    ASSERT_TRUE(waitUntil(
        [&] {
          serve(device);
          return std::count(device.kinds.begin(), device.kinds.end(), "commit") == files &&
                 !c.cancelFileSendButton->isVisible();
        },
        60s))
        << c.fileDeliveryStatus->text().toStdString();
  }

  QTemporaryDir receive_;
  rtc::WebrtcbinPeerConnectionFactory viewerFactory_;
  std::unique_ptr<testing_support::TestViewer> viewer_;
  std::list<QProcess> owners_;
  QTimer heartbeat_;
  int missedHeartbeats_ = 0;
};

TEST_F(FilesAndClipboard, ClipboardBothWaysAndAFileIntoTheChosenFolder) {
  // Made before the session: the viewer's lease must not lapse while the test computes.
  const auto content = testing_support::patternBytes(20 * 1024 * 1024, 11);
  const std::string contentHash = transfer::hashHex(content);
  connectWithFilesAndClipboard();
  if (HasFatalFailure()) return;
  const std::string id = viewer_->offer()->sessionID;

  // Copied by another program, read by the viewer.
  const QByteArray copied = QStringLiteral("kopiert von xclip · ✓").toUtf8();
  ASSERT_TRUE(copyElsewhere(copied));
  const auto read = ask(ClipboardRequest::make(id, "read"));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->error) << *read->error;
  EXPECT_EQ(read->mime, "text/plain");
  const auto chunk = ask(ClipboardRequest::make(id, "readChunk", read->transferID, {}, {}, {}, 0));
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->data, bytesOf(copied));
  ASSERT_TRUE(ask(ClipboardRequest::make(id, "cancel", read->transferID)).has_value());

  // Text and an image pushed by the viewer, read back by another program.
  const QByteArray text = QStringLiteral("vom Gerät").toUtf8();
  ASSERT_TRUE(push("text/plain", bytesOf(text)));
  EXPECT_EQ(xclipOut(QStringLiteral("UTF8_STRING")), text);
  QImage image(16, 9, QImage::Format_RGB32);
  image.fill(qRgb(10, 200, 90));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "PNG"));
  ASSERT_TRUE(push("image/png", bytesOf(png)));
  EXPECT_EQ(xclipOut(QStringLiteral("image/png")), png);

  // A 20 MB file, one message after the other's reply, and a cancelled one that leaves nothing.
  DevicePeer file;
  file.sessionID = id;
  file.name = "big.bin";
  file.content = content;
  ASSERT_EQ(sendFileMessage(file.begin())->status, "ready");
  for (std::size_t at = 0; at < content.size(); at += transfer::FileMessage::maximumChunk) {
    const auto reply =
        sendFileMessage(file.chunk(at, std::min(transfer::FileMessage::maximumChunk, content.size() - at)));
    ASSERT_TRUE(reply.has_value()) << "at " << at << ": " << status().toStdString();
    ASSERT_EQ(reply->status, "ready") << reply->error.value_or("");
  }
  ASSERT_EQ(sendFileMessage(file.plain("commit"))->status, "complete");
  EXPECT_EQ(status(), QStringLiteral("File verified and saved. Screen sharing remains active."));

  DevicePeer dropped;
  dropped.sessionID = id;
  dropped.name = "dropped.bin";
  dropped.transferID = session::asciiUppercased(session::makeLowercaseUUID());
  dropped.content.assign(content.begin(), content.begin() + 3 * 9216);
  ASSERT_EQ(sendFileMessage(dropped.begin())->status, "ready");
  ASSERT_EQ(sendFileMessage(dropped.chunks()[0])->status, "ready");
  const auto cancelled = sendFileMessage(dropped.plain("cancel"));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(testing_support::folderEntries(receive_.path().toStdString()), std::set<std::string>{"big.bin"});
  const auto saved =
      testing_support::fileBytes(std::filesystem::path(receive_.path().toStdString()) / "big.bin");
  EXPECT_EQ(transfer::hashHex(saved), contentHash);
}

TEST_F(FilesAndClipboard, TheProgramSendsAFileAndAFolderWithAPauseAndAResume) {
  connectWithFilesAndClipboard();
  if (HasFatalFailure()) return;
  const HostControls& c = delegate_->controls();
  const std::string id = viewer_->offer()->sessionID;
  EXPECT_FALSE(c.sendFilesButton->isEnabled());

  Device device;
  openDestination(device, id, true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(c.fileDeliveryStatus->text(), QStringLiteral("Your device is ready to receive files."));

  // A file and a folder copied in a file manager, sent with "Send copied files…".
  testing_support::TemporaryFolder source;
  const auto file = source.path / "notes.bin";
  const auto fileContent = testing_support::patternBytes(300 * 1024, 4);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(fileContent.data()),
             static_cast<std::streamsize>(fileContent.size()));
  std::filesystem::create_directories(source.path / "album");
  std::ofstream(source.path / "album" / "one.txt") << "first";
  auto* copied = new QMimeData;
  copied->setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string())),
                   QUrl::fromLocalFile(QString::fromStdString((source.path / "album").string()))});
  QGuiApplication::clipboard()->setMimeData(copied, QClipboard::Clipboard);
  click(QStringLiteral("Send copied files…"));
  auto* alert = delegate_->window()->findChild<QMessageBox*>();
  ASSERT_NE(alert, nullptr);
  QPushButton* send = nullptr;
  for (QAbstractButton* b : alert->buttons())
    if (b->text() == QStringLiteral("Send")) send = qobject_cast<QPushButton*>(b);
  ASSERT_NE(send, nullptr);
  send->click();

  // Pause after some chunks, resume once paused.
  ASSERT_TRUE(waitUntil([&] {
    serve(device);
    return c.pauseFileSendButton->isVisible() &&
           std::count(device.kinds.begin(), device.kinds.end(), "chunk") >= 3;
  }));
  click(QStringLiteral("Pause transfer"));
  ASSERT_TRUE(waitUntil([&] {
    serve(device);
    return c.fileDeliveryStatus->text().startsWith(QStringLiteral("Paused"));
  })) << c.fileDeliveryStatus->text().toStdString();
  EXPECT_EQ(c.pauseFileSendButton->text(), QStringLiteral("Resume transfer"));
  click(QStringLiteral("Resume transfer"));
  ASSERT_NO_FATAL_FAILURE(serveUntilDelivered(device, 2));
  EXPECT_NE(std::find(device.kinds.begin(), device.kinds.end(), "pause"), device.kinds.end());
  EXPECT_NE(std::find(device.kinds.begin(), device.kinds.end(), "resume"), device.kinds.end());
  EXPECT_EQ(testing_support::fileBytes(device.folder.path / "notes.bin"), fileContent);
  EXPECT_TRUE(std::filesystem::exists(device.folder.path / "album.zip"));

  // A cancelled send leaves nothing on the device.
  const auto big = source.path / "big.bin";
  const auto bigContent = testing_support::patternBytes(600 * 1024, 9);
  std::ofstream(big, std::ios::binary)
      .write(reinterpret_cast<const char*>(bigContent.data()),
             static_cast<std::streamsize>(bigContent.size()));
  auto* again = new QMimeData;
  again->setUrls({QUrl::fromLocalFile(QString::fromStdString(big.string()))});
  QGuiApplication::clipboard()->setMimeData(again, QClipboard::Clipboard);
  ASSERT_TRUE(waitUntil([&] { return c.pasteFilesButton->isEnabled(); }));
  click(QStringLiteral("Send copied files…"));
  alert = delegate_->window()->findChild<QMessageBox*>();
  ASSERT_NE(alert, nullptr);
  for (QAbstractButton* b : alert->buttons())
    if (b->text() == QStringLiteral("Send")) b->click();
  ASSERT_TRUE(waitUntil([&] {
    serve(device);
    return c.cancelFileSendButton->isVisible() &&
           std::count(device.kinds.begin(), device.kinds.end(), "chunk") >= 2;
  }));
  const std::size_t commits = 2;
  click(QStringLiteral("Cancel transfer"));
  ASSERT_TRUE(waitUntil([&] {
    serve(device);
    return !c.cancelFileSendButton->isVisible();
  }));
  EXPECT_EQ(static_cast<std::size_t>(std::count(device.kinds.begin(), device.kinds.end(), "commit")),
            commits);
  EXPECT_FALSE(std::filesystem::exists(device.folder.path / "big.bin"));
  EXPECT_EQ(testing_support::folderEntries(device.folder.path),
            (std::set<std::string>{"notes.bin", "album.zip"}));
}

// While the program's "Send files or folders…" panel is open, the viewer's keys and clicks never reach
// the X display (they would land in the panel or on the desktop behind it); once it closes they do again.
// The panel takes a folder, which arrives on the device as its ZIP.
TEST_F(FilesAndClipboard, ThePanelHoldsTheViewersInputWhileOpenAndSendsAChosenFolder) {
  connectWithFilesAndClipboard();
  if (HasFatalFailure()) return;
  const std::string id = viewer_->offer()->sessionID;

  Device device;
  openDestination(device, id, false);
  if (HasFatalFailure()) return;

  testing_support::TemporaryFolder source;
  std::filesystem::create_directories(source.path / "album");
  std::ofstream(source.path / "album" / "one.txt") << "first";

  click(QStringLiteral("Send files or folders…"));
  QFileDialog* panel = nullptr;
  for (auto* dialog : delegate_->window()->findChildren<QFileDialog*>()) {
    if (dialog->isVisible()) panel = dialog;
  }
  ASSERT_NE(panel, nullptr);

  testing_support::TestDesktop watcher(transferDesktop().displayName());
  const int keyA = XKeysymToKeycode(watcher.display(), XK_a);
  const int keyB = XKeysymToKeycode(watcher.display(), XK_b);
  const auto held = [&](int keycode) { return std::ranges::count(watcher.keycodesDown(), keycode) == 1; };
  const auto pressed = [&] { return (watcher.pointerState() & Button1Mask) != 0; };
  const auto key = [&](const char* code, bool down) {
    return viewer_->sendInput(viewer_->input("key", [&](session::InputMessage& m) {
      m.code = code;
      m.down = down;
    }));
  };
  const auto button = [&](bool down) {
    return viewer_->sendInput(viewer_->input("button", [&](session::InputMessage& m) {
      m.button = 0;
      m.down = down;
      m.x = 0.9;
      m.y = 0.9;
    }));
  };

  // A key and a press while the panel is open, then a heartbeat that asks for a receipt: the control
  // channel is ordered, so once the receipt is back the host has handled the key and the press.
  ASSERT_TRUE(key("KeyA", true));
  ASSERT_TRUE(button(true));
  auto* performance = viewer_->hostChannel("varnex.performance.v1");
  ASSERT_NE(performance, nullptr);
  wakeOnMessages(*performance);
  const auto marker = viewer_->input("heartbeat", [](session::InputMessage& m) { m.requestReceipt = true; });
  ASSERT_TRUE(viewer_->sendInput(marker));
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& message : performance->messages()) {
      const auto json = session::parseJson(message.textView());
      if (json && json->value("sequence", std::uint64_t{0}) == marker.sequence) return true;
    }
    return false;
  })) << "no receipt for the heartbeat";
  EXPECT_FALSE(held(keyA)) << "the viewer's key reached the desktop behind the panel";
  EXPECT_FALSE(pressed()) << "the viewer's click reached the desktop behind the panel";

  // The folder is chosen in the panel: taken as it is, not opened.
  panel->setDirectory(QString::fromStdString(source.path.string()));
  auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  name->setText(QStringLiteral("album"));
  static_cast<QDialog*>(panel)->accept();

  // Input reaches the desktop again.
  ASSERT_TRUE(key("KeyB", true));
  EXPECT_TRUE(waitUntil([&] { return held(keyB); }, 10s)) << "the viewer's key no longer arrives";
  ASSERT_TRUE(key("KeyB", false));
  EXPECT_TRUE(waitUntil([&] { return !held(keyB); }, 10s));
  ASSERT_TRUE(button(true));
  EXPECT_TRUE(waitUntil(pressed, 10s)) << "the viewer's click no longer arrives";
  ASSERT_TRUE(button(false));
  EXPECT_TRUE(waitUntil([&] { return !pressed(); }, 10s));
  EXPECT_FALSE(held(keyA));

  ASSERT_NO_FATAL_FAILURE(serveUntilDelivered(device, 1));
  EXPECT_EQ(testing_support::folderEntries(device.folder.path), (std::set<std::string>{"album.zip"}));
  EXPECT_GT(std::filesystem::file_size(device.folder.path / "album.zip"), 0u);
}

}  // namespace
}  // namespace varnex::app
