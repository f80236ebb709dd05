// Files with a real browser as the viewer's device, at the browser's own pace, against two browser peers
// exchanging the same messages in lock-step.
//
// The host's side is a webrtcbin peer with the host's files channel (file receiver) and delivery channel
// (file sender), each message handed to the main thread as the session does. Headless Chromium (Debian's
// package, driven from node with playwright-core by tests/support/browser_viewer/files_bench.mjs) answers
// the host's offer and plays the device:
//   viewer -> host: begin, 9,216-byte chunks and commit, each sent after the host's reply to the last;
//   host -> viewer: the host's sender sends a file; the page checks and answers each chunk;
//   baseline:       two RTCPeerConnections in the page exchange the upload's messages in lock-step, the
//                   answering one replying to each with a reply of the host's size.
// The three alternate for every round so that the machine's load falls on all alike. Figures are MiB of
// file per second, timed in the page; the ratios are each direction / the baseline of the same round.
//
// Chromium gathers no candidate on loopback alone, nor on an interface without the default route: the
// program moves into a private network namespace with a veth pair before it starts any thread, as the
// browser viewer's end-to-end test does. Needs root (or the right to make namespaces).
//
//   browser_files_bench [--megabytes M] [--rounds N] [--raw]
// --raw adds, each round, the same exchanges with the host's part taken out (answers on the library's
// thread at once, a page that answers at once), to tell the host's share from the channel's.
#include "bench_file_channel.h"
#include "bench_support.h"
#include "platform/system_clock.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "runtime/file_channel.h"
#include "runtime/host_file_sender.h"
#include "session/clipboard_records.h"
#include "session/identifier.h"
#include "session/text.h"
#include "support/browser_network.h"
#include "support/browser_script.h"
#include "support/event_loop.h"
#include "support/rtc_test_peer.h"
#include "support/run_command.h"
#include "support/transfer_peer.h"
#include "transfer/file_receiver.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QProcess>

#include <qcoro/qcorotask.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace varnex;
using namespace std::chrono_literals;
using testing_support::TestPeer;

constexpr const char* kHostAddress = testing_support::kBrowserHostAddress;
constexpr double kMiB = 1024.0 * 1024.0;

// Where a chunk's time goes on the host: when each message reached the library's thread and the main
// thread, and when the host's next message left (after the send call returned).
struct Trace {
  std::vector<std::int64_t> arrived, handled, sent;
  std::vector<double> sendCalls;  // us in the library's send call
  void clear() { arrived.clear(), handled.clear(), sent.clear(), sendCalls.clear(); }
  // Medians: library thread to main thread, main thread to the host's next message sent, and that send
  // to the next arrival (the library's send and receive paths, the wire and the page).
  // `lead`: 1 when the host sent first (its file), 0 when it answers.
  void print(const char* what, std::size_t lead) const {
    std::vector<double> hop, work, outside;
    for (std::size_t i = 0; i < handled.size(); ++i) {
      hop.push_back(static_cast<double>(handled[i] - arrived[i]) / 1e3);
      if (i + lead < sent.size()) work.push_back(static_cast<double>(sent[i + lead] - handled[i]) / 1e3);
    }
    for (std::size_t j = 0; j < sent.size() && j + 1 - lead < arrived.size(); ++j)
      outside.push_back(static_cast<double>(arrived[j + 1 - lead] - sent[j]) / 1e3);
    std::printf(
        "  %s, median us: to the main thread %.0f, host's work to its next send %.0f, "
        "of which in the send call %.0f, send to the next arrival %.0f (%zu messages)\n",
        what, bench_support::percentile(hop, 0.5), bench_support::percentile(work, 0.5),
        bench_support::percentile(sendCalls, 0.5), bench_support::percentile(outside, 0.5), handled.size());
    const auto tail = [](const char* name, const std::vector<double>& values) {
      double sum = 0;
      for (double v : values) sum += v;
      std::printf("    %s: mean %.0f, p90 %.0f, p99 %.0f, max %.0f, total %.0f ms\n", name,
                  values.empty() ? 0.0 : sum / static_cast<double>(values.size()),
                  bench_support::percentile(values, 0.9), bench_support::percentile(values, 0.99),
                  bench_support::percentile(values, 1.0), sum / 1e3);
    };
    tail("to the main thread", hop);
    tail("host's work", work);
    tail("outside", outside);
  }
};
Trace trace;

struct ChannelText final : runtime::TextChannel {
  rtc::DataChannel& channel;
  explicit ChannelText(rtc::DataChannel& c) : channel(c) {}
  bool isOpen() const override { return channel.state() == rtc::DataChannelState::open; }
  std::uint64_t bufferedAmount() const override { return channel.bufferedAmount(); }
  bool sendText(std::string_view text) override {
    const std::int64_t before = bench_support::monotonicNs();
    const bool sent = channel.send(rtc::DataBuffer::text(text)).has_value();
    trace.sent.push_back(bench_support::monotonicNs());
    trace.sendCalls.push_back(static_cast<double>(trace.sent.back() - before) / 1e3);
    return sent;
  }
};

// Answers on the library's thread when set (the raw runs): what the channel costs without the host.
using RawAnswer = std::function<void(rtc::DataChannel&)>;

// Moves every message of a channel to the main thread, where `handle` takes it, as the session does.
void postMessages(testing_support::ChannelRecorder& recorder, std::function<void(std::string)>* handle,
                  RawAnswer* raw) {
  recorder.screen = [handle, raw](rtc::DataChannel& channel, const rtc::DataBuffer& message) {
    if (*raw) {
      (*raw)(channel);
      return false;
    }
    const std::int64_t arrived = bench_support::monotonicNs();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [handle, arrived, text = std::string(message.textView())] {
          trace.arrived.push_back(arrived);
          trace.handled.push_back(bench_support::monotonicNs());
          (*handle)(text);
        },
        Qt::QueuedConnection);
    return false;
  };
}

// The page, through the driver script's JSON lines.
class Browser {
 public:
  // Sends a command and runs the event loop until its answer; exits the program on an error.
  QJsonObject ask(const QJsonObject& command, std::chrono::milliseconds timeout = 120s) {
    script_.send(command);
    QJsonObject answer = script_.next(timeout);
    if (answer.contains(QStringLiteral("error"))) {
      std::fprintf(stderr, "browser, asked to %s: %s\n",
                   command.value(QStringLiteral("cmd")).toString().toUtf8().constData(),
                   answer.value(QStringLiteral("error")).toString().toUtf8().constData());
      std::exit(1);
    }
    return answer;
  }

 private:
  testing_support::BrowserScript script_{QStringLiteral("files_bench.mjs"), QProcess::ForwardedErrorChannel};
};

QCoro::Task<> sendOnce(runtime::HostFileSender& sender, std::filesystem::path file, std::optional<bool>* sent) {
  *sent = co_await sender.send(std::move(file), session::makeUppercaseUUID(), false);
}

double median(std::vector<double> values) { return bench_support::percentile(std::move(values), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 4;
  int rounds = 3;
  bool raw = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--raw") == 0) raw = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (const auto why = testing_support::enterBrowserNetwork()) {
    std::fprintf(stderr, "no private network: %s (run as root)\n", why->c_str());
    return 1;
  }
  testing_support::application();
  rtc::WebrtcbinPeerConnectionFactory factory;
  rtc::PeerConnectionConfiguration configuration;
  configuration.localAddresses = {kHostAddress};
  TestPeer host{factory, configuration};
  auto& filesEnd = host.open("brevont.files.v1", {});
  auto& deliveryEnd = host.open("varnex.file-delivery.v1", {});
  auto offer = host.create(true);
  if (!offer || !host.apply(*offer, true) || !testing_support::waitUntil([&] {
        return host.connection->iceGatheringState() == rtc::IceGatheringState::complete;
      })) {
    std::fprintf(stderr, "no offer\n");
    return 1;
  }

  Browser browser;
  const QJsonObject answered = browser.ask(
      {{QStringLiteral("cmd"), QStringLiteral("answer")},
       {QStringLiteral("sdp"), QString::fromStdString(host.connection->localDescription()->sdp)}});
  const rtc::SessionDescription answer{rtc::SdpType::answer,
                                       answered.value(QStringLiteral("answer")).toString().toStdString()};
  if (!host.apply(answer, false) || !testing_support::waitUntil([&] {
        return filesEnd.channel().state() == rtc::DataChannelState::open &&
               deliveryEnd.channel().state() == rtc::DataChannelState::open;
      })) {
    std::fprintf(stderr, "the channels did not open\n");
    return 1;
  }
  browser.ask({{QStringLiteral("cmd"), QStringLiteral("open")}});

  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "varnex-browser-files-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "received");
  std::filesystem::create_directories(folder / "staging");
  const std::string sessionID = "bench-session";
  const std::size_t size = megabytes * 1024 * 1024;
  const std::filesystem::path outgoing = folder / "outgoing.bin";
  {
    const auto content = testing_support::patternBytes(size, 7);
    std::ofstream(outgoing, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }

  auto receiver = transfer::FileReceiver::open(sessionID, folder / "received",
                                               transfer::FileTransferDirection::mobileToMac, false);
  if (!receiver) return 1;
  runtime::FileChannel files(std::shared_ptr<transfer::FileReceiver>(std::move(*receiver)),
                             std::make_shared<ChannelText>(filesEnd.channel()));
  bench_support::runApproved(files);
  runtime::HostFileSender sender(std::make_shared<ChannelText>(deliveryEnd.channel()), sessionID,
                                 *platform::systemClock(), folder / "staging");
  std::function<void(std::string)> filesHandle = [&](std::string text) { files.handleMessage(text); };
  std::function<void(std::string)> deliveryHandle = [&](std::string text) { sender.receive(text); };
  RawAnswer filesRaw, deliveryRaw;
  postMessages(filesEnd, &filesHandle, &filesRaw);
  postMessages(deliveryEnd, &deliveryHandle, &deliveryRaw);

  const auto rate = [&](double ms) { return static_cast<double>(size) / kMiB / (ms / 1000.0); };
  // Each run's median time of one chunk's round trip as the page sees it, which the machine's stalls
  // move much less than the whole run's throughput.
  double lastStepMs = 0;
  const auto baseline = [&] {
    const QJsonObject done = browser.ask({{QStringLiteral("cmd"), QStringLiteral("baseline")}});
    lastStepMs = done.value(QStringLiteral("stepMs")).toDouble();
    return rate(done.value(QStringLiteral("ms")).toDouble());
  };
  const auto upload = [&](int round) {
    const std::string name = "upload-" + std::to_string(round) + ".bin";
    browser.ask({{QStringLiteral("cmd"), QStringLiteral("prepare")},
                 {QStringLiteral("sessionID"), QString::fromStdString(sessionID)},
                 {QStringLiteral("transferID"),
                  QString::fromStdString(session::asciiUppercased(session::makeLowercaseUUID()))},
                 {QStringLiteral("name"), QString::fromStdString(name)},
                 {QStringLiteral("size"), static_cast<qint64>(size)}});
    trace.clear();
    const QJsonObject done = browser.ask({{QStringLiteral("cmd"), QStringLiteral("upload")}});
    trace.print("viewer->host", 0);
    if (done.value(QStringLiteral("status")).toString() != QStringLiteral("complete") ||
        std::filesystem::file_size(folder / "received" / name) != size) {
      std::fprintf(stderr, "the upload was not saved: %s\n",
                   QJsonDocument(done).toJson(QJsonDocument::Compact).constData());
      std::exit(1);
    }
    lastStepMs = done.value(QStringLiteral("stepMs")).toDouble();
    return rate(done.value(QStringLiteral("ms")).toDouble());
  };
  const auto download = [&] {
    browser.ask({{QStringLiteral("cmd"), QStringLiteral("arm")}});
    std::optional<bool> sent;
    const std::int64_t start = bench_support::monotonicNs();
    trace.clear();
    auto task = sendOnce(sender, outgoing, &sent);
    const QJsonObject done = browser.ask({{QStringLiteral("cmd"), QStringLiteral("downloaded")}});
    if (!testing_support::waitUntil([&] { return sent.has_value(); }) || !*sent ||
        !done.value(QStringLiteral("verified")).toBool()) {
      std::fprintf(stderr, "the download failed: %s\n", sender.state().status.c_str());
      std::exit(1);
    }
    trace.print("host->viewer", 1);
    std::printf("  host->viewer: the page's work on a chunk, median %.0f us\n",
                done.value(QStringLiteral("pageWorkMs")).toDouble() * 1000);
    const double hostMs = static_cast<double>(bench_support::monotonicNs() - start) / 1e6;
    std::printf("  (host->viewer with the snapshot, timed on the host: %.2f MiB/s)\n", rate(hostMs));
    lastStepMs = done.value(QStringLiteral("stepMs")).toDouble();
    return rate(done.value(QStringLiteral("ms")).toDouble());
  };

  // The same exchanges with the host's part taken out: the host answers each upload message, or sends the
  // next prepared chunk message, on the library's thread at once; the page answers each chunk at once.
  const auto rawUpload = [&] {
    const std::string reply = *session::encodeJson(
        transfer::FileReply{"raw", transfer::FileTransferDirection::mobileToMac, "ready", 9216, {}}.toJson());
    filesRaw = [reply](rtc::DataChannel& channel) { (void)channel.send(rtc::DataBuffer::text(reply)); };
    const double ms = browser.ask({{QStringLiteral("cmd"), QStringLiteral("upload")}})
                          .value(QStringLiteral("ms"))
                          .toDouble();
    filesRaw = nullptr;
    return rate(ms);
  };
  testing_support::DevicePeer device;
  device.sessionID = sessionID;
  device.content = testing_support::patternBytes(size, 9);
  const std::vector<std::string> chunkMessages = device.chunks();
  const auto rawDownload = [&] {
    browser.ask(
        {{QStringLiteral("cmd"), QStringLiteral("echo")},
         {QStringLiteral("reply"), QStringLiteral("{\"transferID\":\"raw\",\"direction\":\"mac-to-"
                                                  "mobile\",\"status\":\"ready\",\"offset\":9216}")}});
    std::atomic<std::size_t> next = 1;
    std::atomic<bool> done = false;
    deliveryRaw = [&](rtc::DataChannel& channel) {
      const std::size_t at = next++;
      if (at >= chunkMessages.size()) {
        done = true;
        return;
      }
      (void)channel.send(rtc::DataBuffer::text(chunkMessages[at]));
    };
    const std::int64_t start = bench_support::monotonicNs();
    (void)deliveryEnd.channel().send(rtc::DataBuffer::text(chunkMessages[0]));
    if (!testing_support::waitUntil([&] { return done.load(); })) std::exit(1);
    const double ms = static_cast<double>(bench_support::monotonicNs() - start) / 1e6;
    deliveryRaw = nullptr;
    browser.ask({{QStringLiteral("cmd"), QStringLiteral("arm")}});
    return rate(ms);
  };

  std::printf("load before: %s\n", bench_support::loadAverage().c_str());
  // Warm-up: the channels' congestion windows and the disk cache settle.
  (void)upload(0);
  (void)baseline();
  (void)download();
  std::vector<double> baselines, uploads, downloads;
  std::vector<double> baselineSteps, uploadSteps, downloadSteps;
  for (int round = 1; round <= rounds; ++round) {
    const double pair = baseline();
    const double pairStep = lastStepMs;
    const double up = upload(round);
    const double upStep = lastStepMs;
    const double pairAgain = baseline();
    const double pairStepAgain = lastStepMs;
    const double down = download();
    const double downStep = lastStepMs;
    const double referenceStep = (pairStep + pairStepAgain) / 2;
    std::printf(
        "round %d, median chunk: baseline %.3f ms, viewer->host %.3f ms (%.2fx), host->viewer %.3f ms "
        "(%.2fx)\n",
        round, referenceStep, upStep, referenceStep / upStep, downStep, referenceStep / downStep);
    baselineSteps.push_back(referenceStep);
    uploadSteps.push_back(upStep);
    downloadSteps.push_back(downStep);
    if (raw) {
      const double upRaw = rawUpload();
      const double downRaw = rawDownload();
      std::printf("  raw (no host part): viewer->host %.2f MiB/s, host->viewer %.2f MiB/s\n", upRaw, downRaw);
    }
    const double reference = (pair + pairAgain) / 2;
    std::printf(
        "round %d: baseline %.2f MiB/s (%.2f, %.2f), viewer->host %.2f MiB/s (%.2fx), "
        "host->viewer %.2f MiB/s (%.2fx)\n",
        round, reference, pair, pairAgain, up, up / reference, down, down / reference);
    std::fflush(stdout);
    baselines.push_back(reference);
    uploads.push_back(up);
    downloads.push_back(down);
  }
  std::printf("load after: %s\n", bench_support::loadAverage().c_str());
  const double chunks = std::ceil(static_cast<double>(size) / 9216.0);
  const auto perChunk = [&](double mibs) { return static_cast<double>(size) / kMiB / mibs / chunks * 1000; };
  std::printf(
      "median of %d rounds (%zu MiB): baseline %.2f MiB/s (%.2f ms a round trip), viewer->host %.2f MiB/s "
      "(%.2f ms a chunk, %.2fx), host->viewer %.2f MiB/s (%.2f ms a chunk, %.2fx)\n",
      rounds, megabytes, median(baselines), perChunk(median(baselines)), median(uploads),
      perChunk(median(uploads)), median(uploads) / median(baselines), median(downloads),
      perChunk(median(downloads)), median(downloads) / median(baselines));
  std::printf(
      "median chunk round trip of %d rounds: baseline %.3f ms, viewer->host %.3f ms (%.2fx), "
      "host->viewer %.3f ms (%.2fx)\n",
      rounds, median(baselineSteps), median(uploadSteps), median(baselineSteps) / median(uploadSteps),
      median(downloadSteps), median(baselineSteps) / median(downloadSteps));
  std::filesystem::remove_all(folder);
  return 0;
}
