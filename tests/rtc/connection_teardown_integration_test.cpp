// Ending connections gives everything back: pairs of our webrtcbin peers on loopback are connected, carry
// traffic and are destroyed, and afterwards the process holds no more descriptors (ICE sockets, the
// libraries' wake-up descriptors) and no more pipelines or webrtcbin elements than before.
#include "rtc/webrtcbin_peer_connection.h"
#include "support/gst_leaks.h"
#include "support/gstreamer_sanitizer.h"
#include "support/open_descriptors.h"
#include "support/rtc_test_peer.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace varnex::rtc {
namespace {

using testing_support::ChannelRecorder;
using testing_support::leakTracer;
using testing_support::TestPeer;
using testing_support::waitUntil;

// GStreamer's leak tracer keeps a list of the live objects of these types; it must be chosen before
// GStreamer starts, which the first factory does.
const bool kTracerChosen =
    setenv("GST_TRACERS", "leaks(filters=\"GstPipeline,GstWebRTCBin,GstWebRTCDataChannel\")", 1) == 0;

using testing_support::openDescriptors;

std::string descriptorTargets() {
  std::string list;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code readError;
    list += std::filesystem::read_symlink(it->path(), readError).string() + "\n";
  }
  return list;
}

// The tracked objects still alive, with their references, one per line.
std::string liveObjects(GstTracer* tracer) {
  std::string names;
  for (const auto& object : testing_support::liveObjects(tracer))
    names += object.type + " (" + std::to_string(object.references) + " refs)\n";
  return names;
}

// One call: a host that opens two channels, a viewer that opens one, trickled candidates, a message each
// way on each channel, then the host closes and both are destroyed.
void oneCall(WebrtcbinPeerConnectionFactory& factory) {
  TestPeer host{factory, testing_support::loopbackConfiguration()};
  TestPeer viewer{factory, testing_support::loopbackConfiguration()};
  ASSERT_TRUE(host.connection && viewer.connection);
  auto& control = host.open("brevont.control.v1", DataChannelInit{});
  auto& performance = host.open("varnex.performance.v1", DataChannelInit{false, 0});
  ASSERT_TRUE(testing_support::negotiate(host, viewer, true));
  auto& delivery = viewer.open("varnex.file-delivery.v1", DataChannelInit{});
  ASSERT_TRUE(waitUntil([&] {
    return viewer.remoteChannels.size() == 2 && host.remoteChannels.size() == 1 &&
           control.channel().state() == DataChannelState::open &&
           performance.channel().state() == DataChannelState::open &&
           delivery.channel().state() == DataChannelState::open;
  }));
  ASSERT_TRUE(control.channel().send(DataBuffer::text("to the viewer")));
  ASSERT_TRUE(delivery.channel().send(DataBuffer::text("to the host")));
  ASSERT_TRUE(waitUntil([&] {
    return viewer.remoteChannels.at("brevont.control.v1")->messageCount() == 1 &&
           host.remoteChannels.at("varnex.file-delivery.v1")->messageCount() == 1;
  }));
  host.connection->close();
}

TEST(ConnectionTeardown, EndedConnectionsGiveBackTheirDescriptorsAndElements) {
  ASSERT_TRUE(kTracerChosen);
  WebrtcbinPeerConnectionFactory factory;
  GstTracer* tracer = leakTracer();
  ASSERT_NE(tracer, nullptr) << "GStreamer's leak tracer did not load";

  // The first call makes what the libraries keep for the life of the process (thread pools, the DTLS
  // certificate, the wake-up descriptors of shared contexts).
  oneCall(factory);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  testing_support::drainEvents();
  const long baseline = openDescriptors();
  const std::string baselineTargets = descriptorTargets();
  EXPECT_EQ(liveObjects(tracer), "");

  for (int call = 0; call < 4; ++call) {
    SCOPED_TRACE(call);
    oneCall(factory);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
  }
  // Teardown finishes on the libraries' threads: wait for it, with a generous bound.
  const bool returned = waitUntil(
      [&] { return openDescriptors() <= baseline && liveObjects(tracer).empty(); }, std::chrono::seconds(20));
  EXPECT_TRUE(returned) << "descriptors " << openDescriptors() << " (baseline " << baseline << ")\nbefore:\n"
                        << baselineTargets << "after:\n"
                        << descriptorTargets() << "live:\n"
                        << liveObjects(tracer);
  if (!returned) g_signal_emit_by_name(tracer, "log-live-objects");
  gst_object_unref(tracer);
}

// Destroying a connection while the library's threads are still calling in: candidates being gathered,
// and a peer's messages arriving. Under the sanitizers a callback that reached freed state would stop the
// program; what must also hold is that nothing reaches the destroyed connection's observer, and that
// everything is given back.
TEST(ConnectionTeardown, DestroyedWhileCandidatesAndMessagesFlow) {
  ASSERT_TRUE(kTracerChosen);
  WebrtcbinPeerConnectionFactory factory;
  GstTracer* tracer = leakTracer();
  ASSERT_NE(tracer, nullptr);

  // Gathering: the offerer is destroyed right after its local description, while candidates come.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    TestPeer host{factory, testing_support::loopbackConfiguration()};
    ASSERT_TRUE(host.connection);
    (void)host.open("brevont.control.v1", DataChannelInit{});
    const auto offer = host.create(true);
    ASSERT_TRUE(offer);
    std::optional<std::expected<void, RtcError>> applied;
    host.connection->setLocalDescription(*offer, [&](std::expected<void, RtcError> r) { applied = r; });
    // Give the library a moment in some rounds and none in others, so the end lands at different steps.
    if (round % 2 == 1) {
      ASSERT_TRUE(waitUntil([&] { return applied.has_value(); }));
    }
    host.connection.reset();
    const auto candidates = host.candidates.size();
    testing_support::drainEvents(std::chrono::milliseconds(50));
    EXPECT_EQ(host.candidates.size(), candidates);
  }

  // Traffic: the viewer floods a channel of the host's, which is destroyed without closing first.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TestPeer host{factory, testing_support::loopbackConfiguration()};
    TestPeer viewer{factory, testing_support::loopbackConfiguration()};
    ASSERT_TRUE(host.connection && viewer.connection);
    auto& control = host.open("brevont.control.v1", DataChannelInit{});
    ASSERT_TRUE(testing_support::negotiate(host, viewer, true));
    ASSERT_TRUE(waitUntil([&] {
      return viewer.remoteChannels.contains("brevont.control.v1") &&
             control.channel().state() == DataChannelState::open;
    }));
    auto& remote = viewer.remoteChannels.at("brevont.control.v1")->channel();
    for (int message = 0; message < 300; ++message) {
      if (!remote.send(DataBuffer::text(std::string(512, static_cast<char>('a' + message % 26))))) break;
    }
    ASSERT_TRUE(waitUntil([&] { return control.messageCount() > 0; }));
    const auto states = host.iceStates.size();
    host.connection.reset();
    const auto received = control.messageCount();
    testing_support::drainEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(control.messageCount(), received) << "a message reached a destroyed connection's channel";
    EXPECT_EQ(host.iceStates.size(), states);
  }

  EXPECT_TRUE(waitUntil([&] { return liveObjects(tracer).empty(); }, std::chrono::seconds(20)))
      << liveObjects(tracer);
  gst_object_unref(tracer);
}

}  // namespace
}  // namespace varnex::rtc
