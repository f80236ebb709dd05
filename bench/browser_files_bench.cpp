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
//   browser_files_bench [--megabytes M] [--rounds N]
#include "bench_support.h"
#include "platform/system_clock.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "runtime/file_channel.h"
#include "runtime/host_file_sender.h"
#include "session/clipboard_records.h"
#include "session/identifier.h"
#include "session/text.h"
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

constexpr char kHostAddress[] = "10.77.0.1";
constexpr double kMiB = 1024.0 * 1024.0;

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A network namespace is per thread and threads made later inherit it: this runs first.
std::optional<std::string> enterPrivateNetwork() {
  if (threadCount() != 1) return "threads already run";
  if (unshare(CLONE_NEWNET) != 0) return "no right to make a network namespace";
  const std::vector<std::vector<std::string>> setup{
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "vx-host", "type", "veth", "peer", "name", "vx-viewer"},
      {"ip", "addr", "add", std::string(kHostAddress) + "/24", "dev", "vx-host"},
      {"ip", "addr", "add", "10.77.0.2/24", "dev", "vx-viewer"},
      {"ip", "link", "set", "vx-host", "up"},
      {"ip", "link", "set", "vx-viewer", "up"},
      {"ip", "route", "add", "default", "via", "10.77.0.2", "dev", "vx-host"},
  };
  for (const auto& command : setup) {
    if (testing_support::runCommand(command) != 0) return "could not set up the veth pair";
  }
  return std::nullopt;
}

struct ChannelText final : runtime::TextChannel {
  rtc::DataChannel& channel;
  explicit ChannelText(rtc::DataChannel& c) : channel(c) {}
  bool isOpen() const override { return channel.state() == rtc::DataChannelState::open; }
  std::uint64_t bufferedAmount() const override { return channel.bufferedAmount(); }
  bool sendText(std::string_view text) override {
    return channel.send(rtc::DataBuffer::text(text)).has_value();
  }
};

// Moves every message of a channel to the main thread, where `handle` takes it, as the session does.
void postMessages(testing_support::ChannelRecorder& recorder, std::function<void(std::string)>* handle) {
  recorder.screen = [handle](rtc::DataChannel&, const rtc::DataBuffer& message) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle, text = std::string(message.textView())] { (*handle)(text); },
        Qt::QueuedConnection);
    return false;
  };
}

// The page, through the driver script's JSON lines.
class Browser {
 public:
  Browser() {
    process_.setWorkingDirectory(QStringLiteral(VARNEX_SOURCE_DIR "/tests/support/browser_viewer"));
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    testing_support::endsWithTest(process_);
    process_.start(QStringLiteral("node"), {QStringLiteral("files_bench.mjs")});
  }
  ~Browser() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished(2000);
    }
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends a command and runs the event loop until its answer; exits the program on an error.
  QJsonObject ask(const QJsonObject& command, std::chrono::milliseconds timeout = 120s) {
    process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    if (!testing_support::waitUntil(
            [&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, timeout) ||
        !process_.canReadLine()) {
      std::fprintf(stderr, "no answer from the browser to %s\n",
                   command.value(QStringLiteral("cmd")).toString().toUtf8().constData());
      std::exit(1);
    }
    QJsonObject answer = QJsonDocument::fromJson(process_.readLine()).object();
    if (answer.contains(QStringLiteral("error"))) {
      std::fprintf(stderr, "browser: %s\n",
                   answer.value(QStringLiteral("error")).toString().toUtf8().constData());
      std::exit(1);
    }
    return answer;
  }

 private:
  QProcess process_;
};

QCoro::Task<> sendOnce(runtime::HostFileSender& sender, std::filesystem::path file, std::optional<bool>* sent) {
  *sent = co_await sender.send(std::move(file), session::makeUppercaseUUID(), false);
}

double median(std::vector<double> values) { return bench_support::percentile(std::move(values), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 4;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (const auto why = enterPrivateNetwork()) {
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
  files.conditions = [] {
    return runtime::TransferConditions{.closed = false, .approved = true, .authority = true};
  };
  files.closeSession = [](std::string_view reason) {
    std::fprintf(stderr, "the session would end: %.*s\n", int(reason.size()), reason.data());
    std::exit(1);
  };
  runtime::HostFileSender sender(std::make_shared<ChannelText>(deliveryEnd.channel()), sessionID,
                                 *platform::systemClock(), folder / "staging");
  std::function<void(std::string)> filesHandle = [&](std::string text) { files.handleMessage(text); };
  std::function<void(std::string)> deliveryHandle = [&](std::string text) { sender.receive(text); };
  postMessages(filesEnd, &filesHandle);
  postMessages(deliveryEnd, &deliveryHandle);

  const auto rate = [&](double ms) { return static_cast<double>(size) / kMiB / (ms / 1000.0); };
  const auto baseline = [&] {
    return rate(browser.ask({{QStringLiteral("cmd"), QStringLiteral("baseline")}})
                    .value(QStringLiteral("ms"))
                    .toDouble());
  };
  const auto upload = [&](int round) {
    const std::string name = "upload-" + std::to_string(round) + ".bin";
    browser.ask({{QStringLiteral("cmd"), QStringLiteral("prepare")},
                 {QStringLiteral("sessionID"), QString::fromStdString(sessionID)},
                 {QStringLiteral("transferID"),
                  QString::fromStdString(session::asciiUppercased(session::makeLowercaseUUID()))},
                 {QStringLiteral("name"), QString::fromStdString(name)},
                 {QStringLiteral("size"), static_cast<qint64>(size)}});
    const QJsonObject done = browser.ask({{QStringLiteral("cmd"), QStringLiteral("upload")}});
    if (done.value(QStringLiteral("status")).toString() != QStringLiteral("complete") ||
        std::filesystem::file_size(folder / "received" / name) != size) {
      std::fprintf(stderr, "the upload was not saved: %s\n",
                   QJsonDocument(done).toJson(QJsonDocument::Compact).constData());
      std::exit(1);
    }
    return rate(done.value(QStringLiteral("ms")).toDouble());
  };
  const auto download = [&] {
    browser.ask({{QStringLiteral("cmd"), QStringLiteral("arm")}});
    std::optional<bool> sent;
    const std::int64_t start = bench_support::monotonicNs();
    auto task = sendOnce(sender, outgoing, &sent);
    const QJsonObject done = browser.ask({{QStringLiteral("cmd"), QStringLiteral("downloaded")}});
    if (!testing_support::waitUntil([&] { return sent.has_value(); }) || !*sent ||
        !done.value(QStringLiteral("verified")).toBool()) {
      std::fprintf(stderr, "the download failed: %s\n", sender.state().status.c_str());
      std::exit(1);
    }
    const double hostMs = static_cast<double>(bench_support::monotonicNs() - start) / 1e6;
    std::printf("  (host->viewer with the snapshot, timed on the host: %.2f MiB/s)\n", rate(hostMs));
    return rate(done.value(QStringLiteral("ms")).toDouble());
  };

  std::printf("load before: %s\n", bench_support::loadAverage().c_str());
  // Warm-up: the channels' congestion windows and the disk cache settle.
  (void)upload(0);
  (void)baseline();
  (void)download();
  std::vector<double> baselines, uploads, downloads;
  for (int round = 1; round <= rounds; ++round) {
    const double pair = baseline();
    const double up = upload(round);
    const double pairAgain = baseline();
    const double down = download();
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
  std::filesystem::remove_all(folder);
  return 0;
}
