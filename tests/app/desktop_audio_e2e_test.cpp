// Desktop audio and the remote microphone end to end: the real controller with the program's own services
// on a private X server and a private PulseAudio daemon, "Share the desktop's audio", remote-only audio and a
// microphone route set in its window, and a test viewer on loopback. A tone another program plays
// reaches the viewer decoded from Opus at its frequency while it no longer sounds on its own output; the
// viewer's tone plays on the chosen output and never comes back to the viewer; after "Stop sharing" the
// program's stream is back on its output and nothing of ours is loaded in the sound server.
#include "rtc/webrtcbin_peer_connection.h"
#include "session/signal_message.h"
#include "support/event_loop.h"
#include "support/host_window.h"
#include "support/pulse_server.h"
#include "support/qt_application.h"
#include "support/test_viewer.h"
#include "support/tone_analysis.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStandardPaths>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using session::wallClockNow;
using testing_support::ChildProcess;
using testing_support::dominantFrequency;
using testing_support::peakLevel;
using testing_support::PulseServer;
using testing_support::waitUntil;
using testing_support::XvfbServer;

constexpr double kDesktopTone = 1'000.0;
constexpr double kViewerTone = 440.0;

const XvfbServer& audioDesktop() { return testing_support::programDesktop(1024, 768); }

std::size_t fileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

std::vector<std::int16_t> readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// What the viewer decodes of the host's audio, from the decoder's thread.
struct Heard {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  void add(std::span<const std::int16_t> pcm) {
    std::lock_guard guard(mutex);
    samples.insert(samples.end(), pcm.begin(), pcm.end());
  }
  std::vector<std::int16_t> take() {
    std::lock_guard guard(mutex);
    return std::exchange(samples, {});
  }
  std::size_t size() {
    std::lock_guard guard(mutex);
    return samples.size();
  }
};

class DesktopAudioSession : public testing_support::HostWindowTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "pulseaudio", "pactl", "paplay", "parec"}) {
      ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
          << tool << " is missing: run scripts/install-deps";
    }
    audioDesktop();
    testing_support::qtApplication();
    // The sound server first: the program finds it (PULSE_SERVER) when its services are made.
    pulse_ = PulseServer::start();
    ASSERT_NE(pulse_, nullptr) << "pulseaudio did not start";
    // A virtual output whose recording side programs could take as their microphone.
    ASSERT_FALSE(pulse_
                     ->run({"pactl", "load-module", "module-null-sink", "sink_name=viewer_mic",
                            "sink_properties=device.description=Viewer-Mic"})
                     .empty());
    ASSERT_TRUE(testing_support::writeToneWav(pulse_->folder() + "/desktop.wav", kDesktopTone, 44'100, 120));

    launch();
  }
  void TearDown() override {
    speaking_ = {};
    if (viewer_) {
      for (auto& transceiver : viewer_->connection().transceivers()) transceiver->setAudioSink({});
    }
    viewer_.reset();
    HostWindowTest::TearDown();
    player_.reset();
    pulse_.reset();
  }

  // The sink index each playing stream is on, in stream order.
  std::vector<std::string> streamSinks() const { return pulse_->streamSinks(); }
  // Records `source` as 48 kHz stereo until half a second is there, keeping the event loop turning.
  std::vector<std::int16_t> record(const std::string& source, const std::string& name) {
    const std::string path = pulse_->folder() + "/" + name + ".raw";
    auto parec = ChildProcess::start({"parec", "--device=" + source, "--raw", "--format=s16le",
                                      "--rate=48000", "--channels=2", "--latency-msec=20"},
                                     path);
    EXPECT_TRUE(waitUntil([&] { return fileSize(path) >= 48'000 * 4 + 9'600 * 2; }, 20s))
        << "nothing recorded from " << source;
    parec->stop();
    auto samples = readRaw(path);
    // The first 100 ms may hold what was queued before.
    if (samples.size() > 9'600) samples.erase(samples.begin(), samples.begin() + 9'600);
    return samples;
  }

  // The viewer's microphone: a 440 Hz tone in 10 ms steps at the pace of real time.
  void startSpeaking(std::shared_ptr<rtc::AudioSource> microphone) {
    speaking_ = std::jthread([microphone = std::move(microphone)](std::stop_token stop) {
      std::vector<std::int16_t> step(960);
      const auto start = std::chrono::steady_clock::now();
      for (std::uint64_t chunk = 0; !stop.stop_requested(); ++chunk) {
        std::this_thread::sleep_until(start + chunk * 10ms);
        for (std::uint64_t i = 0; i < 480; ++i) {
          const double t = static_cast<double>(chunk * 480 + i) / 48'000;
          step[2 * i] = step[2 * i + 1] =
              static_cast<std::int16_t>(16'000 * std::sin(2 * std::numbers::pi * kViewerTone * t));
        }
        if (!microphone->pushPcm(step)) continue;  // not attached yet
      }
    });
  }

  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<ChildProcess> player_;
  rtc::WebrtcbinPeerConnectionFactory viewerFactory_;
  std::unique_ptr<testing_support::TestViewer> viewer_;
  Heard heard_;
  std::jthread speaking_;
};

TEST_F(DesktopAudioSession, RemoteOnlyToneReachesTheViewerAndTheViewersMicrophonePlaysOnTheChosenOutput) {
  const HostControls& c = delegate_->controls();
  ASSERT_TRUE(waitUntil([&] { return c.picker->count() == 1; }, 10s));
  // Another program plays a tone on the speakers, and it really sounds there before the session.
  player_ = ChildProcess::start({"paplay", "--device=speakers", pulse_->folder() + "/desktop.wav"});
  ASSERT_TRUE(waitUntil([&] { return streamSinks().size() == 1; }, 20s));
  const std::string speakers = pulse_->sinks()["speakers"];
  ASSERT_EQ(streamSinks(), std::vector{speakers});
  const auto before = record("speakers.monitor", "before");
  EXPECT_NEAR(dominantFrequency(before), kDesktopTone, 10);

  // The window's options: control (the microphone comes with it), audio for the viewer only, and the
  // viewer's voice to the virtual output.
  c.control->setChecked(true);
  c.shareAudio->setChecked(true);
  c.remoteOnlyAudio->setChecked(true);
  const int route = c.microphoneRoute->findData(QStringLiteral("loopback:viewer_mic"));
  ASSERT_GE(route, 0) << "the virtual output is not offered";
  c.microphoneRoute->setCurrentIndex(route);

  ASSERT_NO_FATAL_FAILURE(createInvitation());

  viewer_ =
      std::make_unique<testing_support::TestViewer>(viewerFactory_, testing_support::loopbackConfiguration());
  // The viewer's microphone goes out on its audio transceiver, which also receives the desktop's audio.
  const auto microphone = viewerFactory_.createAudioSource();
  ASSERT_TRUE(microphone);
  ASSERT_TRUE(viewer_->connection().addTransceiver(
      rtc::MediaKind::audio,
      rtc::TransceiverInit{
          rtc::TransceiverDirection::sendRecv, {"VIEWER"}, "microphone", nullptr, microphone}));
  viewer_->sendsMicrophone = true;
  viewer_->keepAlive();  // the control lease
  const auto answer = viewer_->answer(c.invitation->toPlainText().toStdString(), wallClockNow());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(viewer_->offer()->audio.value_or(false));
  std::shared_ptr<rtc::RtpTransceiver> audio;
  for (auto& transceiver : viewer_->connection().transceivers()) {
    if (transceiver->kind() == rtc::MediaKind::audio) audio = transceiver;
  }
  ASSERT_TRUE(audio);
  audio->setAudioSink([this](std::span<const std::int16_t> pcm) { heard_.add(pcm); });
  startSpeaking(microphone);

  approve(QString::fromStdString(*answer));
  ASSERT_TRUE(waitUntil([&] { return status() == QStringLiteral("Connected · screen and control"); }, 30s))
      << status().toStdString();
  // Sharing begins once the display has been checked again, just after the session connected.
  EXPECT_TRUE(waitUntil([&] { return delegate_->microphoneOutput() != nullptr; }, 10s))
      << c.audioRoutingStatus->text().toStdString();
  // The program's sessions run the statistics loop: a pass chose the stream profile, and a later one saw
  // video bytes sent (what the first-frame watchdog reads).
  ASSERT_TRUE(waitUntil([&] { return delegate_->peer() && delegate_->peer()->streamProfile(); }, 10s));
  EXPECT_TRUE(waitUntil([&] { return delegate_->peer() && delegate_->peer()->sentVideoFrames(); }, 20s));

  // The desktop's tone arrives at the viewer through Opus, at its frequency...
  heard_.take();
  ASSERT_TRUE(waitUntil([&] { return heard_.size() >= 2 * 48'000; }, 30s)) << "the viewer heard nothing";
  const auto atViewer = heard_.take();
  EXPECT_NEAR(dominantFrequency(atViewer), kDesktopTone, 10);
  EXPECT_GT(peakLevel(atViewer), 4'000);
  // ...and no longer sounds on the speakers.
  EXPECT_LT(peakLevel(record("speakers.monitor", "during")), 200);

  // The viewer's 440 Hz plays on the chosen output.
  const auto onOutput = record("viewer_mic.monitor", "microphone");
  EXPECT_NEAR(dominantFrequency(onOutput), kViewerTone, 10);
  EXPECT_GT(peakLevel(onOutput), 4'000);

  // With the desktop's program gone, the viewer hears silence although its microphone still plays here:
  // its own voice is never tapped back.
  player_->stop();
  ASSERT_TRUE(waitUntil([&] { return streamSinks().size() == 1; }, 20s));  // the microphone's alone
  testing_support::drainEvents(500ms);                                     // what was already on its way
  heard_.take();
  ASSERT_TRUE(waitUntil([&] { return heard_.size() >= 2 * 48'000; }, 30s));
  EXPECT_LT(peakLevel(heard_.take()), 500);
  EXPECT_NEAR(dominantFrequency(record("viewer_mic.monitor", "still")), kViewerTone, 10);

  // A program that plays again is tapped again; after the session it plays on its own output, and
  // nothing of ours stays in the sound server.
  player_ = ChildProcess::start({"paplay", "--device=speakers", pulse_->folder() + "/desktop.wav"});
  ASSERT_TRUE(waitUntil([&] { return streamSinks().size() == 2; }, 20s));
  click(QStringLiteral("Stop sharing"));
  speaking_ = {};
  EXPECT_TRUE(waitUntil([&] { return streamSinks() == std::vector{speakers}; }, 20s));
  const std::string modules = pulse_->run({"pactl", "list", "modules", "short"});
  EXPECT_EQ(modules.find("varnex_desktop_audio"), std::string::npos) << modules;
  EXPECT_NEAR(dominantFrequency(record("speakers.monitor", "after")), kDesktopTone, 10);
}

}  // namespace
}  // namespace varnex::app
