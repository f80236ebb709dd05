// Reading a file of an attached folder through the host's WebDAV path against the raw data channel
// carrying the same bytes, on loopback (two webrtcbin peers in this process).
//
// WebDAV run: the device's end of "brevont.attachments.v1" is a read store of a temporary folder; the
// host's end feeds the attachment bridge (as the session hands it screened messages), whose loopback
// workspace curl reads the file from, sequentially and whole: HTTP, the workspace's requests one at a
// time, JSON with base64 pieces of 9,216 bytes, the store's reads and SHA-256 per piece on both sides.
// Raw runs: the same channel and the same bytes with no protocol: the host asks for each next piece with
// a short text and the device answers with the next 9,216 bytes of the file as a binary message, read
// from the file (lock-step, as the WebDAV path goes); and the device streams the whole file in 9,216-byte
// pieces keeping at most 1 MiB buffered (what the channel itself can carry). A third raw run carries the
// WebDAV path's own messages in lock-step: the same read requests, answered by the same read store with
// the same JSON and base64 replies, which the host only counts. Base64 makes every piece a third longer on
// the wire than the bare binary piece, and the record format fixes that; against this run the ratio shows
// what the host's own handling of each piece costs (hop, decoding, checks, the HTTP write).
// The runs alternate so that the machine's load falls on all alike; the figures are MB/s and the WebDAV
// path's ratio to each raw figure.
//
//   attached_folder_bench [--megabytes M] [--rounds N]     (defaults 256 and 2)
#include "attachments/attachment_read_store.h"
#include "bench_support.h"
#include "platform/system_clock.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "runtime/workspace/host_attachment_bridge.h"
#include "support/event_loop.h"
#include "support/rtc_test_peer.h"
#include "support/transfer_peer.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace varnex;
using bench_support::monotonicNs;
using namespace std::chrono_literals;

constexpr std::size_t kPiece = 9216;
constexpr std::uint64_t kMaxBuffered = 1024 * 1024;

// What the device does with the host's messages in the current run.
enum class Mode { webdav, lockStep, streamed, protocolLockStep };

// The precise wall clock: std::time reads a coarse clock that can lag a tick behind, and a grant made a
// moment later on the precise one then claims more than its accepted life.
double wallClockNow() { return platform::systemClock()->wallTime(); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 256;
  int rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  testing_support::application();

  const std::filesystem::path root = std::filesystem::temp_directory_path() / "varnex-attached-folder-bench";
  std::filesystem::remove_all(root);
  const std::filesystem::path folder = root / "Shared";
  std::filesystem::create_directories(folder);
  const std::size_t size = megabytes * 1024 * 1024;
  {
    const auto content = testing_support::patternBytes(size, 9);
    std::ofstream(folder / "big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  const int file = ::open((folder / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return 1;

  rtc::WebrtcbinPeerConnectionFactory factory;
  testing_support::TestPeer host{factory, testing_support::loopbackConfiguration()};
  testing_support::TestPeer viewer{factory, testing_support::loopbackConfiguration()};
  auto made = host.connection->createDataChannel("brevont.attachments.v1", {});
  if (!made) return 1;
  std::shared_ptr<rtc::DataChannel> hostChannel = *made;
  testing_support::ChannelRecorder hostEnd(hostChannel);
  if (!testing_support::negotiate(host, viewer, true) ||
      !testing_support::waitUntil([&] { return viewer.remoteChannels.contains("brevont.attachments.v1"); }) ||
      !testing_support::waitUntil([&] { return hostChannel->state() == rtc::DataChannelState::open; })) {
    std::fprintf(stderr, "the peers did not connect\n");
    return 1;
  }
  auto& viewerEnd = *viewer.remoteChannels.at("brevont.attachments.v1");

  const std::string hostID = "9D2C1B3A-4E5F-4A6B-8C7D-0E1F2A3B4C5D";
  const std::string sessionID = "1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9";
  auto store = attachments::AttachmentReadStore::open(folder, hostID, sessionID);
  if (!store) return 1;
  const auto clock = platform::systemClock();
  auto bridge = runtime::HostAttachmentBridge::create(hostChannel, hostID, sessionID, *clock, wallClockNow);
  std::string url;
  bridge->setWorkspaceHook([&](const auto& ready, const auto&) { url = ready ? ready->string() : ""; });

  Mode mode = Mode::webdav;
  std::size_t received = 0;  // raw runs: bytes the host got
  std::size_t offset = 0;    // raw runs: the device's read position
  std::vector<char> piece(kPiece);
  std::optional<attachments::AttachmentRequest> readRequest;  // the first read the bridge asked for
  const auto readPiece = [&]() -> std::vector<std::uint8_t> {
    const ssize_t got = ::pread(file, piece.data(), kPiece, static_cast<off_t>(offset));
    if (got <= 0) return {};
    offset += static_cast<std::size_t>(got);
    return {piece.begin(), piece.begin() + got};
  };

  // The protocol run's next read request, as the bridge words it, at the next piece's offset; a reply
  // that is not the piece ends the bench rather than counting as one.
  const auto askForPiece = [&] {
    if (!readRequest) {
      std::fprintf(stderr, "the WebDAV run before asked for no read\n");
      std::exit(1);
    }
    attachments::AttachmentRequest request = *readRequest;  // the grant of the current read store
    request.offset = static_cast<std::int64_t>(received);
    request.length = static_cast<std::int64_t>(std::min(kPiece, size - received));
    const auto text = attachments::encode(request.toJson());
    if (!text || !hostChannel->send(rtc::DataBuffer::text(*text))) std::exit(1);
  };
  // The host's end: to the bridge as the session would hand it over, or raw pieces counted.
  std::function<void(std::string, bool, std::size_t)> hostHandle = [&](std::string text, bool binary,
                                                                       std::size_t bytes) {
    if (mode == Mode::webdav) {
      if (!binary) bridge->onMessage(hostChannel, text);
      return;
    }
    if (mode == Mode::protocolLockStep) {
      if (text.find("\"error\"") != std::string::npos) {
        std::fprintf(stderr, "the read store refused a read: %s\n", text.c_str());
        std::exit(1);
      }
      received += std::min(kPiece, size - received);
      if (received < size) askForPiece();
      return;
    }
    received += bytes;
    if (mode == Mode::lockStep && received < size)
      if (!hostChannel->send(rtc::DataBuffer::text("next"))) std::exit(1);
  };
  hostEnd.screen = [&](rtc::DataChannel&, const rtc::DataBuffer& message) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&, text = message.binary ? std::string() : std::string(message.textView()), binary = message.binary,
         bytes = message.bytes.size()] { hostHandle(text, binary, bytes); },
        Qt::QueuedConnection);
    return false;
  };
  // The device's end: the read store's replies, or the file's next pieces.
  std::function<void(std::string)> viewerHandle = [&](std::string text) {
    if (mode == Mode::webdav || mode == Mode::protocolLockStep) {
      auto request = attachments::AttachmentRequest::decode(text);
      if (!request) return;
      if (!readRequest && request->kind == "read") readRequest = request;
      const auto reply = attachments::encode((*store)->consume(*request).toJson());
      if (!reply || !viewerEnd.channel().send(rtc::DataBuffer::text(*reply))) std::exit(1);
      return;
    }
    if (!viewerEnd.channel().send(rtc::DataBuffer::binaryBytes(readPiece()))) std::exit(1);
  };
  viewerEnd.screen = [&](rtc::DataChannel&, const rtc::DataBuffer& message) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&, text = std::string(message.textView())] { viewerHandle(text); },
        Qt::QueuedConnection);
    return false;
  };

  // A fresh grant (it lasts 15 minutes at most) and its workspace for each WebDAV run.
  const auto share = [&] {
    auto opened = attachments::AttachmentReadStore::open(folder, hostID, sessionID);
    if (!opened) std::exit(1);
    store = std::move(opened);
    readRequest.reset();
    url.clear();
    const auto announcement =
        attachments::encode(attachments::AttachmentAnnouncement{"share", (*store)->grant()}.toJson());
    if (!announcement || !viewerEnd.channel().send(rtc::DataBuffer::text(*announcement)) ||
        !testing_support::waitUntil([&] { return !url.empty(); })) {
      std::fprintf(stderr, "the workspace did not start\n");
      std::exit(1);
    }
  };

  const auto rate = [&](std::int64_t start) {
    return static_cast<double>(size) / (static_cast<double>(monotonicNs() - start) / 1e9) / 1e6;
  };
  const auto webdav = [&]() -> double {
    mode = Mode::webdav;
    share();
    QProcess curl;
    const std::int64_t start = monotonicNs();
    curl.start("curl", {"-s", "-f", "-o", "/dev/null", "-w", "%{size_download}",
                        QString::fromStdString(url + "big.bin")});
    if (!curl.waitForStarted(10'000) ||
        !testing_support::waitUntil([&] { return curl.state() == QProcess::NotRunning; }, 3600s) ||
        curl.exitCode() != 0 || curl.readAllStandardOutput().toULongLong() != size) {
      std::fprintf(stderr, "the WebDAV read failed\n");
      std::exit(1);
    }
    return rate(start);
  };
  const auto raw = [&](Mode how) -> double {
    mode = how;
    received = 0;
    offset = 0;
    const std::int64_t start = monotonicNs();
    if (how == Mode::lockStep) {
      if (!hostChannel->send(rtc::DataBuffer::text("next"))) std::exit(1);
    } else if (how == Mode::protocolLockStep) {
      // The read store of the WebDAV run just before, which knows the file's item.
      askForPiece();
    } else {
      // Streamed from the device's side, refilled whenever the buffer has room.
      while (offset < size) {
        if (viewerEnd.channel().bufferedAmount() < kMaxBuffered) {
          if (!viewerEnd.channel().send(rtc::DataBuffer::binaryBytes(readPiece()))) std::exit(1);
        } else {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
      }
    }
    if (!testing_support::waitUntil([&] { return received >= size; }, 3600s)) std::exit(1);
    return rate(start);
  };

  std::printf("load before: %s\n", bench_support::loadAverage().c_str());
  std::printf("warm-up: raw lock-step %.1f MB/s\n", raw(Mode::lockStep));
  double webdavTotal = 0;
  double lockStepTotal = 0;
  double streamedTotal = 0;
  double protocolTotal = 0;
  for (int round = 1; round <= rounds; ++round) {
    const double lockStep = raw(Mode::lockStep);
    const double viaWebdav = webdav();
    const double protocol = raw(Mode::protocolLockStep);
    const double streamed = raw(Mode::streamed);
    std::printf(
        "round %d: WebDAV %.1f MB/s, raw lock-step %.1f MB/s (ratio %.2f), raw lock-step of the WebDAV "
        "path's messages %.1f MB/s (ratio %.2f), raw streamed %.1f MB/s\n",
        round, viaWebdav, lockStep, viaWebdav / lockStep, protocol, viaWebdav / protocol, streamed);
    std::fflush(stdout);
    webdavTotal += viaWebdav;
    lockStepTotal += lockStep;
    streamedTotal += streamed;
    protocolTotal += protocol;
  }
  std::printf("load after: %s\n", bench_support::loadAverage().c_str());
  std::printf(
      "%zu MiB sequential read: WebDAV path %.1f MB/s; raw channel lock-step %.1f MB/s (ratio %.2f), "
      "lock-step of the same messages %.1f MB/s (ratio %.2f), streamed %.1f MB/s (ratio %.2f); %d rounds\n",
      megabytes, webdavTotal / rounds, lockStepTotal / rounds, webdavTotal / lockStepTotal,
      protocolTotal / rounds, webdavTotal / protocolTotal, streamedTotal / rounds,
      webdavTotal / streamedTotal, rounds);
  bridge->close();
  ::close(file);
  std::filesystem::remove_all(root);
  return 0;
}
