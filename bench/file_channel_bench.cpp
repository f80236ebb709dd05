// Receiving a file from the viewer through a real data channel on loopback (two webrtcbin peers in this
// process) against the same channel with no file protocol behind it.
//
// Both runs send the same messages, begin, 9,216-byte chunks and commit, one after the other's reply, as a
// viewer does. In the file run the host's files channel hands them to the file receiver (decode, per-chunk
// and whole-file SHA-256, write, exclusive publish) and answers with its reply. In the raw run the host
// answers each message at once with a reply of the same size and does nothing else. The runs alternate
// so that the machine's load falls on both alike; the figure is file throughput / raw throughput.
//
//   file_channel_bench [--megabytes M] [--rounds N]
#include "bench_file_channel.h"
#include "bench_support.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "runtime/data_channel_text.h"
#include "runtime/file_channel.h"
#include "session/json.h"
#include "support/event_loop.h"
#include "support/rtc_test_peer.h"
#include "support/transfer_peer.h"
#include "transfer/file_receiver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace varnex;
using bench_support::monotonicNs;
using testing_support::TestPeer;

// Moves every message of a channel to the main thread, where `handle` takes it.
void postMessages(testing_support::ChannelRecorder& recorder, std::function<void(std::string)>* handle) {
  recorder.screen = [handle](rtc::DataChannel&, const rtc::DataBuffer& message) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle, text = std::string(message.textView())] { (*handle)(text); },
        Qt::QueuedConnection);
    return false;
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 8;
  int rounds = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  testing_support::application();
  rtc::WebrtcbinPeerConnectionFactory factory;
  TestPeer host{factory, testing_support::loopbackConfiguration()};
  TestPeer viewer{factory, testing_support::loopbackConfiguration()};
  auto& hostEnd = host.open("brevont.files.v1", {});
  if (!testing_support::negotiate(host, viewer, true) ||
      !testing_support::waitUntil([&] { return viewer.remoteChannels.contains("brevont.files.v1"); })) {
    std::fprintf(stderr, "the peers did not connect\n");
    return 1;
  }
  auto& viewerEnd = *viewer.remoteChannels.at("brevont.files.v1");
  if (!testing_support::waitUntil(
          [&] { return viewerEnd.channel().state() == rtc::DataChannelState::open; })) {
    std::fprintf(stderr, "the channel did not open\n");
    return 1;
  }

  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "varnex-file-channel-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  testing_support::DevicePeer device;
  device.content = testing_support::patternBytes(megabytes * 1024 * 1024, 5);
  auto receiver = transfer::FileReceiver::open(device.sessionID, folder,
                                               transfer::FileTransferDirection::mobileToMac, false);
  if (!receiver) return 1;
  runtime::FileChannel files(std::shared_ptr<transfer::FileReceiver>(std::move(*receiver)),
                             std::make_shared<runtime::DataChannelText>(hostEnd.sharedChannel()));
  bench_support::runApproved(files);

  bool raw = false;
  std::string rawReply;
  std::function<void(std::string)> hostHandle = [&](std::string text) {
    if (!raw) return files.handleMessage(text);
    if (!hostEnd.channel().send(rtc::DataBuffer::text(rawReply))) std::exit(1);
  };
  postMessages(hostEnd, &hostHandle);

  // The viewer: the next message after each reply; the loop ends after the last reply.
  std::vector<std::string> messages;
  std::size_t next = 0;
  QEventLoop loop;
  std::function<void(std::string)> viewerHandle = [&](std::string) {
    if (next == messages.size()) return loop.quit();
    if (!viewerEnd.channel().send(rtc::DataBuffer::text(messages[next++]))) std::exit(1);
  };
  postMessages(viewerEnd, &viewerHandle);

  const auto run = [&](bool rawRun, int round) {
    device.transferID = session::asciiUppercased(session::makeLowercaseUUID());
    device.name = "received-" + std::to_string(round) + ".bin";
    messages = {device.begin()};
    for (auto& chunk : device.chunks()) messages.push_back(std::move(chunk));
    messages.push_back(device.plain("commit"));
    rawReply = *session::encodeJson(transfer::FileReply{
        device.transferID,
        transfer::FileTransferDirection::mobileToMac,
        "ready",
        static_cast<std::int64_t>(device.content.size()),
        {}}.toJson());
    raw = rawRun;
    next = 1;
    const std::int64_t start = monotonicNs();
    if (!viewerEnd.channel().send(rtc::DataBuffer::text(messages[0]))) std::exit(1);
    loop.exec();
    const double seconds = static_cast<double>(monotonicNs() - start) / 1e9;
    return static_cast<double>(device.content.size()) / seconds / 1e6;
  };

  std::printf("load before: %s\n", bench_support::loadAverage().c_str());
  const double warmUp = run(true, 0);  // the channel's congestion window and the disk cache settle
  std::printf("warm-up: raw %.1f MB/s\n", warmUp);
  double fileTotal = 0;
  double rawTotal = 0;
  for (int round = 1; round <= rounds; ++round) {
    const double rawRate = run(true, round);
    const double fileRate = run(false, round);
    if (!std::filesystem::exists(folder / device.name)) {
      std::fprintf(stderr, "round %d: the file was not saved\n", round);
      return 1;
    }
    std::printf("round %d: file %.1f MB/s, raw %.1f MB/s\n", round, fileRate, rawRate);
    fileTotal += fileRate;
    rawTotal += rawRate;
  }
  std::printf("load after: %s\n", bench_support::loadAverage().c_str());
  std::printf("file transfer %.1f MB/s, raw channel %.1f MB/s, ratio %.2f (%zu MB x %d rounds)\n",
              fileTotal / rounds, rawTotal / rounds, fileTotal / rawTotal, megabytes, rounds);
  std::filesystem::remove_all(folder);
  return 0;
}
