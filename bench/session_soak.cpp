// A long run of one live session, to see whether anything grows or ends: the program's controller with
// its own services on a private Xvfb desktop, and the webrtcbin test viewer on loopback in the same
// process. For the whole run the viewer
//   - sends control input (pointer moves and heartbeats) at 400 messages a second (by default), under
//     the host's limit of 500 in any one-second window with room for messages that arrive bunched,
//   - sends pointer samples on the performance channel at 200 a second (the host's limit is 240),
//   - and, in a loop, pushes a clipboard text, then sends a 64 MiB file into the receive folder, one
//     message after the other's reply, as a viewer does (the saved file is checked, then removed).
// It prints the process's resident memory (host and viewer together) and open descriptors at the start
// (once connected and warmed up with one round), every minute and at the end, and every session that
// ended, with the status the window showed.
//
// To see what a session leaves behind, the run can also end the session itself every S seconds (between
// two rounds: the host stops sharing, the viewer is dropped) and pair again. After every teardown it
// prints the memory as the kernel and the allocator see it: resident (anonymous, file, shared), the
// allocator's bytes in use and the free bytes it keeps, its arenas and the process's threads; with
// --gst-live also the GStreamer elements and buffer pools still alive (GStreamer's leak tracer). That
// one is for looking, not for measuring: the tracer takes a reference to every object it lists, which
// races with an object another thread is finalising at that moment (one run on a heavily loaded machine
// crashed at a teardown with it), and it slows every element's creation.
//
// The program's main bounds glibc's arenas before any thread starts (app/freed_memory.h); so does this
// one, so its figures are the program's. --trim adds a trim of its own after each teardown, on top of
// the one the controller makes.
//
//   session_soak [--minutes M] [--control-rate N] [--reconnect-every S] [--file-mib M] [--gst-live]
//                [--trim]   (malloc_trim(0) after each teardown, printing the memory before and after)
//   (defaults 10 minutes, 400 control messages a second, no deliberate reconnects, 64 MiB files)
#include "app/freed_memory.h"
#include "app/host_delegate.h"
#include "app/host_services.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "session/clipboard_records.h"
#include "session/identifier.h"
#include "session/json.h"
#include "support/event_loop.h"
#include "support/gst_leaks.h"
#include "support/open_descriptors.h"
#include "support/qt_application.h"
#include "support/test_viewer.h"
#include "support/transfer_peer.h"
#include "support/xvfb_server.h"
#include "transfer/file_records.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gst/gst.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace varnex;
using namespace std::chrono_literals;
using testing_support::ChannelRecorder;
using testing_support::waitUntil;

constexpr int kControlTickMs = 5;  // 400 a second: 2 a tick
constexpr int kPointerTickMs = 5;  // 200 a second

double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A number field of /proc/self/status ("VmRSS", "RssAnon", "Threads"...); memory fields are in KiB.
long statusField(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  return -1;
}

long residentKiB() { return statusField("VmRSS"); }

// How many arenas the allocator has made (one "<heap nr=" element each in its report).
int mallocArenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* report = open_memstream(&text, &size);
  if (report == nullptr) return -1;
  malloc_info(0, report);
  std::fclose(report);
  int arenas = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; at += 9) ++arenas;
  std::free(text);
  return arenas;
}

// One line on the process's memory: what is resident, and how much of it the allocator hands out or
// only keeps (freed, not yet given back to the system).
std::string memoryLine() {
  const struct mallinfo2 info = mallinfo2();
  char line[320];
  std::snprintf(line, sizeof line,
                "RSS %ld KiB (anon %ld, file %ld, shmem %ld); malloc in use %zu KiB, kept free %zu KiB, "
                "%d arenas; %ld threads",
                residentKiB(), statusField("RssAnon"), statusField("RssFile"), statusField("RssShmem"),
                (info.uordblks + info.hblkhd) / 1024, info.fordblks / 1024, mallocArenas(),
                statusField("Threads"));
  return line;
}

// With --gst-live: GStreamer's leak tracer (chosen before GStreamer starts) lists the live elements
// and buffer pools; this counts them by type.
std::string liveObjectsByType(GstTracer* tracer) {
  return testing_support::describe(testing_support::countByType(testing_support::liveObjects(tracer)));
}

using testing_support::openDescriptors;

// Replies of one channel, taken off the library's thread. They are handed over one by one and not kept:
// a recorder that kept every reply would grow by a megabyte a file (one reply a 16 KiB chunk) and copy
// all of them on every request, which is the soak's own growth and load, not the program's.
class Replies {
 public:
  void listen(ChannelRecorder& recorder) {
    recorder.screen = [this](rtc::DataChannel&, const rtc::DataBuffer& message) {
      {
        std::lock_guard lock(mutex_);
        waiting_.emplace_back(message.textView());
      }
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
      return false;
    };
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return std::nullopt;
    std::string reply = std::move(waiting_.front());
    waiting_.pop_front();
    return reply;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> waiting_;
};

class Soak {
 public:
  struct Options {
    double minutes = 10;
    int controlPerSecond = 400;
    double reconnectEvery = 0;  // seconds; 0: only after a session ended by itself
    std::size_t fileBytes = 64 * 1024 * 1024;
    bool gstLive = false;
    bool trim = false;  // malloc_trim(0) after each teardown, printing the memory before and after
  };

  explicit Soak(const Options& options)
      : minutes_(options.minutes),
        controlPerSecond_(options.controlPerSecond),
        reconnectEvery_(options.reconnectEvery),
        fileBytes_(options.fileBytes),
        gstLive_(options.gstLive),
        trim_(options.trim),
        content_(testing_support::patternBytes(fileBytes_, 7)) {}
  ~Soak() {
    if (tracer_ != nullptr) gst_object_unref(tracer_);
  }

  int run() {
    auto desktop = testing_support::XvfbServer::start(1280, 800);
    if (!desktop) return fail("Xvfb did not start");
    qputenv("DISPLAY", desktop->displayName().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data_.path().toStdString()));
    testing_support::qtApplication();
    settings_ = std::make_shared<QSettings>(data_.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
    app::ServiceOptions options;
    options.localAddresses = {"127.0.0.1"};
    delegate_ = std::make_unique<app::HostDelegate>(settings_, app::makeDefaultServices(options));
    delegate_->applicationDidFinishLaunching();
    if (!connect()) return fail("the session did not connect: " + status());
    // GStreamer has started by now (the viewer's factory starts it).
    if (gstLive_ && (tracer_ = testing_support::leakTracer()) == nullptr)
      return fail("GStreamer's leak tracer did not load");

    QTimer control;
    control.callOnTimeout([this] { sendControl(); });
    control.start(kControlTickMs);
    QTimer pointer;
    pointer.callOnTimeout([this] { sendPointer(); });
    pointer.start(kPointerTickMs);
    QTimer watch;
    watch.callOnTimeout([this] { watchSession(); });
    watch.start(100);

    // One round before the first reading, so that buffers and caches that fill once are in it.
    for (int tries = 0; !round(0); ++tries) {
      std::printf("the first round failed: %s\n", status().c_str());
      if (tries == 3 || !reconnect()) return fail("no round completed: " + status());
    }
    const long rssStart = residentKiB();
    const long fdStart = openDescriptors();
    std::printf("start: RSS %ld KiB, %ld open descriptors\n  memory: %s\n", rssStart, fdStart,
                memoryLine().c_str());
    if (tracer_ != nullptr) std::printf("  GStreamer objects alive:%s\n", liveObjectsByType(tracer_).c_str());
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    const long controlBefore = controlSent_;
    const long pointerBefore = pointerSent_;
    double nextReport = 60;
    int rounds = 0;
    int failedRounds = 0;
    while (secondsSince(start) < minutes_ * 60) {
      if (!sessionAlive()) {
        if (!reconnect()) return fail("could not start a new session: " + status());
      } else if (reconnectEvery_ > 0 && secondsSince(sessionStarted_) >= reconnectEvery_) {
        ++deliberateEnds_;
        if (!reconnect()) return fail("could not start a new session: " + status());
      }
      if (round(++rounds)) {
        ++completedRounds_;
      } else {
        ++failedRounds;
        std::printf("round %d failed at %.0f s: %s\n", rounds, secondsSince(start), status().c_str());
      }
      if (secondsSince(start) >= nextReport) {
        std::printf(
            "%4.0f min: RSS %ld KiB, %ld descriptors, %d rounds, %ld control, %ld pointer, longest "
            "main-thread stall %.1f s\n",
            secondsSince(start) / 60, residentKiB(), openDescriptors(), completedRounds_, controlSent_,
            pointerSent_, longestStallThisMinute_);
        longestStallThisMinute_ = 0;
        std::fflush(stdout);
        nextReport += 60;
      }
    }
    control.stop();
    pointer.stop();
    const double elapsed = secondsSince(start);
    const long rssEnd = residentKiB();
    const long fdEnd = openDescriptors();
    std::printf("end after %.1f min: RSS %ld KiB (%+.1f %%), %ld open descriptors (%+ld)\n  memory: %s\n",
                elapsed / 60, rssEnd,
                100.0 * static_cast<double>(rssEnd - rssStart) / static_cast<double>(rssStart), fdEnd,
                fdEnd - fdStart, memoryLine().c_str());
    std::printf("rounds: %d complete, %d failed; %d clipboard pushes, %d files of %zu MiB (%.1f MB/s)\n",
                completedRounds_, failedRounds, clipboardPushes_, filesSaved_, fileBytes_ >> 20,
                static_cast<double>(filesSaved_) * static_cast<double>(fileBytes_) / fileSeconds_ / 1e6);
    std::printf("sessions ended by the soak itself: %d\n", deliberateEnds_);
    std::printf("input: %ld control messages (%.0f/s), %ld pointer samples (%.0f/s), %ld not sent\n",
                controlSent_ - controlBefore, static_cast<double>(controlSent_ - controlBefore) / elapsed,
                pointerSent_ - pointerBefore, static_cast<double>(pointerSent_ - pointerBefore) / elapsed,
                notSent_);
    std::printf("longest main-thread stall: %.1f s\n", longestStall_);
    std::printf("sessions ended: %zu\n", ended_.size());
    for (const auto& end : ended_) std::printf("  %s\n", end.c_str());
    std::fflush(stdout);
    viewer_.reset();
    delegate_.reset();
    return ended_.empty() && failedRounds == 0 ? 0 : 2;
  }

 private:
  int fail(const std::string& why) {
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    return 1;
  }
  std::string status() const { return delegate_->controls().status->text().toStdString(); }

  QPushButton* button(const QString& text) const {
    for (QPushButton* b : delegate_->window()->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  bool click(const QString& text) {
    QPushButton* b = button(text);
    if (b == nullptr) return false;
    b->click();
    return true;
  }

  bool sessionAlive() const {
    return delegate_->peer() && !delegate_->peer()->closed() && viewer_ &&
           viewer_->hostChannel("brevont.control.v1") != nullptr;
  }

  // The window's pairing, up to "Connected · screen and control" with the clipboard and files on.
  bool connect() {
    const app::HostControls& c = delegate_->controls();
    if (!waitUntil([&] { return c.picker->count() >= 1; }, 20s)) return false;
    if (!configured_) {
      c.control->setChecked(true);
      c.shareClipboard->setChecked(true);
      if (!click(QStringLiteral("Choose folder for received files…"))) return false;
      auto* dialog = delegate_->window()->findChild<QFileDialog*>();
      if (dialog == nullptr) return false;
      dialog->setDirectory(receive_.path());
      dialog->selectFile(receive_.path());
      static_cast<QDialog*>(dialog)->accept();
      click(QStringLiteral("Show advanced local pairing"));
      configured_ = true;
    }
    c.invitation->clear();
    if (!click(QStringLiteral("1. Create invitation"))) return false;
    if (!waitUntil([&] { return !c.invitation->toPlainText().isEmpty(); }, 30s)) return false;
    viewer_ = std::make_unique<testing_support::TestViewer>(viewerFactory_,
                                                            testing_support::loopbackConfiguration());
    const auto answer = viewer_->answer(c.invitation->toPlainText().toStdString(), wallClockNow());
    if (!answer) return false;
    c.answer->setPlainText(QString::fromStdString(*answer));
    if (!click(QStringLiteral("3. Approve and share"))) return false;
    if (!waitUntil([&] { return status() == "Connected · screen and control"; }, 60s)) return false;
    if (!waitUntil([&] {
          return viewer_->hostChannel("brevont.clipboard.v1") && viewer_->hostChannel("brevont.files.v1") &&
                 viewer_->hostChannel("brevont.control.v1");
        }))
      return false;
    clipboardReplies_.clear();
    fileReplies_.clear();
    clipboardReplies_.listen(*viewer_->hostChannel("brevont.clipboard.v1"));
    fileReplies_.listen(*viewer_->hostChannel("brevont.files.v1"));
    session_ = delegate_->peer();
    watching_ = true;
    sessionStarted_ = std::chrono::steady_clock::now();
    id_ = viewer_->offer()->sessionID;
    return true;
  }

  // A new session after one ended. The descriptors are counted at each step (after the event loop has
  // had a moment), so that what an ended session leaves open shows on the side that keeps it.
  bool reconnect() {
    watching_ = false;  // an end the soak makes is not a session that ended
    const long ended = openDescriptors();
    viewer_.reset();
    testing_support::drainEvents(std::chrono::milliseconds(500));
    const long viewerGone = openDescriptors();
    if (delegate_->peer()) click(QStringLiteral("Stop sharing"));
    // The libraries finish their teardown on their own threads; a generous moment for it.
    testing_support::drainEvents(std::chrono::milliseconds(2000));
    std::printf(
        "reconnecting at %.0f s: %ld descriptors; %ld after the viewer went, %ld after the host stopped "
        "sharing\n  memory: %s\n",
        secondsSince(started_), ended, viewerGone, openDescriptors(), memoryLine().c_str());
    if (tracer_ != nullptr) std::printf("  GStreamer objects alive:%s\n", liveObjectsByType(tracer_).c_str());
    if (trim_) {
      malloc_trim(0);
      std::printf("  after malloc_trim(0): %s\n", memoryLine().c_str());
    }
    std::fflush(stdout);
    return connect();
  }

  // A session that ended is recorded once, with what the window said.
  void watchSession() {
    // The main thread runs both the host and the viewer: a long gap between two of these 100 ms ticks is
    // a stall in which neither side sent, read or renewed anything.
    const double now = secondsSince(started_);
    if (lastWatch_ > 0) {
      const double gap = now - lastWatch_;
      longestStall_ = std::max(longestStall_, gap);
      longestStallThisMinute_ = std::max(longestStallThisMinute_, gap);
    }
    lastWatch_ = now;
    if (!watching_) return;
    auto held = session_.lock();
    if (held && !held->closed()) return;
    char stall[64];
    std::snprintf(stall, sizeof stall, " (longest main-thread stall this minute %.1f s)",
                  longestStallThisMinute_);
    ended_.push_back(std::to_string(static_cast<int>(secondsSince(started_))) + " s: " + status() + stall);
    std::printf("session ended: %s\n", ended_.back().c_str());
    std::fflush(stdout);
    watching_ = false;
  }

  void sendControl() {
    if (!sessionAlive()) return;
    // Whole messages per tick, the remainder carried, so that the rate holds for any setting.
    owedControl_ += controlPerSecond_ * kControlTickMs / 1000.0;
    for (; owedControl_ >= 1; owedControl_ -= 1) {
      const bool heartbeat = (controlSent_ % 200) == 0;
      const auto message = heartbeat ? viewer_->input("heartbeat")
                                     : viewer_->input("pointer", [this](session::InputMessage& m) {
                                         const double t = static_cast<double>(controlSent_ % 1000) / 1000.0;
                                         m.x = 0.1 + 0.8 * t;
                                         m.y = 0.5;
                                       });
      if (viewer_->sendInput(message)) {
        ++controlSent_;
      } else {
        ++notSent_;
      }
    }
  }

  void sendPointer() {
    if (!sessionAlive()) return;
    const double t = static_cast<double>(pointerSent_ % 500) / 500.0;
    if (viewer_->sendPointerSample(0.2 + 0.6 * t, 0.3)) {
      ++pointerSent_;
    } else {
      ++notSent_;
    }
  }

  std::optional<std::string> request(ChannelRecorder& channel, Replies& replies, const std::string& text) {
    if (!channel.channel().send(rtc::DataBuffer::text(text))) return std::nullopt;
    std::optional<std::string> reply;
    if (!waitUntil([&] { return (reply = replies.take()).has_value(); }, 30s)) return std::nullopt;
    return reply;
  }

  bool pushClipboard(int n) {
    using session::ClipboardPayload;
    using session::ClipboardReply;
    using session::ClipboardRequest;
    auto& channel = *viewer_->hostChannel("brevont.clipboard.v1");
    const auto ask = [&](const ClipboardRequest& r) -> std::optional<ClipboardReply> {
      const auto reply = request(channel, clipboardReplies_, *session::encodeJson(r.toJson()));
      return reply ? ClipboardReply::decode(*reply) : std::nullopt;
    };
    const std::string text = "soak clipboard " + std::to_string(n) + " · ✓";
    const std::vector<std::uint8_t> content(text.begin(), text.end());
    const auto begun =
        ask(ClipboardRequest::make(id_, "begin", {}, "text/plain", static_cast<std::int64_t>(content.size()),
                                   ClipboardPayload::digest(content)));
    if (!begun || begun->error) return false;
    const auto written = ask(ClipboardRequest::make(id_, "writeChunk", begun->transferID, {}, {},
                                                    ClipboardPayload::digest(content), 0, content));
    if (!written || written->error) return false;
    const auto finished = ask(ClipboardRequest::make(id_, "finish", begun->transferID));
    return finished && !finished->error;
  }

  bool sendFile(int n) {
    auto& channel = *viewer_->hostChannel("brevont.files.v1");
    const auto send = [&](const std::string& message) -> std::optional<transfer::FileReply> {
      const auto reply = request(channel, fileReplies_, message);
      return reply ? transfer::FileReply::decode(*reply) : std::nullopt;
    };
    testing_support::DevicePeer file;
    file.sessionID = id_;
    file.transferID = session::asciiUppercased(session::makeLowercaseUUID());
    file.name = "soak-" + std::to_string(n) + ".bin";
    file.content = content_;
    const auto start = std::chrono::steady_clock::now();
    const auto begun = send(file.begin());
    if (!begun || begun->status != "ready") return false;
    for (std::size_t at = 0; at < content_.size(); at += transfer::FileMessage::maximumChunk) {
      const auto reply =
          send(file.chunk(at, std::min(transfer::FileMessage::maximumChunk, content_.size() - at)));
      if (!reply || reply->status != "ready") return false;
    }
    const auto committed = send(file.plain("commit"));
    if (!committed || committed->status != "complete") return false;
    fileSeconds_ += secondsSince(start);
    const auto saved = std::filesystem::path(receive_.path().toStdString()) / file.name;
    std::error_code error;
    const bool whole = std::filesystem::file_size(saved, error) == content_.size();
    std::filesystem::remove(saved, error);
    return whole;
  }

  bool round(int n) {
    if (!sessionAlive()) return false;
    if (!pushClipboard(n)) return false;
    ++clipboardPushes_;
    if (!sendFile(n)) return false;
    ++filesSaved_;
    return true;
  }

  const double minutes_;
  const int controlPerSecond_;
  const double reconnectEvery_;
  const std::size_t fileBytes_;
  const bool gstLive_;
  const bool trim_;
  GstTracer* tracer_ = nullptr;
  double owedControl_ = 0;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  QTemporaryDir data_;
  QTemporaryDir receive_;
  std::shared_ptr<QSettings> settings_;
  std::unique_ptr<app::HostDelegate> delegate_;
  rtc::WebrtcbinPeerConnectionFactory viewerFactory_;
  std::unique_ptr<testing_support::TestViewer> viewer_;
  std::weak_ptr<app::LiveSession> session_;
  bool watching_ = false;
  bool configured_ = false;
  std::string id_;
  const std::vector<std::uint8_t> content_;
  std::chrono::steady_clock::time_point sessionStarted_ = started_;
  int deliberateEnds_ = 0;
  long controlSent_ = 0;
  long pointerSent_ = 0;
  long notSent_ = 0;
  int clipboardPushes_ = 0;
  int filesSaved_ = 0;
  int completedRounds_ = 0;
  double fileSeconds_ = 0;
  std::vector<std::string> ended_;
  Replies clipboardReplies_;
  Replies fileReplies_;
  double lastWatch_ = 0;
  double longestStall_ = 0;
  double longestStallThisMinute_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  varnex::app::boundMallocArenas();  // as the program does, before any thread starts
  Soak::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
      options.minutes = std::strtod(argv[++i], nullptr);
    } else if (std::strcmp(argv[i], "--control-rate") == 0 && i + 1 < argc) {
      options.controlPerSecond = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--reconnect-every") == 0 && i + 1 < argc) {
      options.reconnectEvery = std::strtod(argv[++i], nullptr);
    } else if (std::strcmp(argv[i], "--file-mib") == 0 && i + 1 < argc) {
      options.fileBytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i]))) << 20;
    } else if (std::strcmp(argv[i], "--gst-live") == 0) {
      options.gstLive = true;
    } else if (std::strcmp(argv[i], "--trim") == 0) {
      options.trim = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--minutes M] [--control-rate N] [--reconnect-every S] [--file-mib M] "
                   "[--gst-live] [--trim]\n",
                   argv[0]);
      return 64;
    }
  }
  // The leak tracer must be chosen before GStreamer starts (the viewer's factory starts it).
  if (options.gstLive) setenv("GST_TRACERS", "leaks(filters=\"GstElement,GstBufferPool\")", 1);
  Soak soak(options);
  return soak.run();
}
