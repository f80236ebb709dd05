// The desktop audio tap and the remote microphone output against a private PulseAudio daemon: tones
// played by other processes (paplay) are taken off their output and reach the audio device at their
// frequency, streams go back and nothing of ours stays loaded after the tap, a dead run's leftover is
// removed, and the viewer's microphone plays on the chosen output without reaching the tap.
#include "platform/audio_server.h"
#include "runtime/audio_device_delegate.h"
#include "runtime/desktop_audio_tap.h"
#include "runtime/remote_microphone_output.h"
#include "runtime/vx_system_audio_device.h"
#include "support/pulse_server.h"
#include "support/tone_analysis.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace varnex::runtime {
namespace {

using testing_support::ChildProcess;
using testing_support::dominantFrequency;
using testing_support::peakLevel;
using testing_support::PulseServer;

constexpr double kDesktopTone = 1'000.0;
constexpr double kSecondTone = 660.0;
constexpr double kViewerTone = 440.0;

// Polls for a condition with a generous bound (real processes on a loaded machine).
template <typename Condition>
bool eventually(Condition condition, double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Collects what the device hands to the media stack.
class CollectingDelegate final : public AudioDeviceDelegate {
 public:
  int deliverRecordedData(std::uint32_t, const AudioTimeStamp&, int, std::uint32_t frames,
                          const RecordedAudioRender& render) override {
    std::vector<std::int16_t> chunk(2 * frames);
    AudioBufferView buffer{2, static_cast<std::uint32_t>(chunk.size() * 2), chunk.data()};
    if (render.render(frames, std::span(&buffer, 1)) != kAudioNoError) return kAudioParameterError;
    std::lock_guard guard(mutex_);
    samples_.insert(samples_.end(), chunk.begin(), chunk.end());
    return kAudioNoError;
  }
  int fillPlayoutData(std::uint32_t, const AudioTimeStamp&, int, std::uint32_t,
                      std::span<AudioBufferView>) override {
    return kAudioUnavailable;
  }
  std::vector<std::int16_t> samples() const {
    std::lock_guard guard(mutex_);
    return samples_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    samples_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int16_t> samples_;
};

std::vector<std::int16_t> readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

std::size_t fileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

// The viewer's 440 Hz, fed to a microphone output as the device's pump would: 480 frames every 10 ms.
class ViewerTone {
 public:
  explicit ViewerTone(RemoteMicrophoneOutput& output) : feeder_([this, &output] { feed(output); }) {}
  ~ViewerTone() { stop(); }
  void stop() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
  }

 private:
  void feed(RemoteMicrophoneOutput& output) {
    std::vector<std::int16_t> chunk(960);
    std::uint64_t frame = 0;
    auto next = std::chrono::steady_clock::now();
    while (feeding_) {
      for (std::size_t i = 0; i < 480; ++i, ++frame) {
        const auto value = static_cast<std::int16_t>(
            16'000 * std::sin(2 * std::numbers::pi * kViewerTone * static_cast<double>(frame) / 48'000));
        chunk[2 * i] = chunk[2 * i + 1] = value;
      }
      output.write(chunk.data(), 480);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);  // pacing of a real-time producer, not a wait for a result
    }
  }

  std::atomic<bool> feeding_{true};
  std::thread feeder_;
};

class DesktopAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PulseServer::start();
    ASSERT_NE(server_, nullptr) << "pulseaudio did not start";
    audio_ = platform::makeAudioServer();
    ASSERT_TRUE(testing_support::writeToneWav(server_->folder() + "/desktop.wav", kDesktopTone, 44'100, 60));
    ASSERT_TRUE(testing_support::writeToneWav(server_->folder() + "/second.wav", kSecondTone, 44'100, 60));
    ASSERT_TRUE(testing_support::writeToneWav(server_->folder() + "/viewer.wav", kViewerTone, 48'000, 2));
  }

  std::map<std::string, std::string> sinks() const { return server_->sinks(); }
  std::vector<std::string> streamSinks() const { return server_->streamSinks(); }
  bool ourModuleLoaded() const {
    return server_->run({"pactl", "list", "modules", "short"}).find("varnex_desktop_audio") !=
           std::string::npos;
  }
  std::unique_ptr<ChildProcess> play(const std::string& file, const std::string& device = "speakers") {
    return ChildProcess::start({"paplay", "--device=" + device, server_->folder() + "/" + file});
  }
  // Records half a second (or more) of `source` as 48 kHz stereo.
  std::vector<std::int16_t> record(const std::string& source, const std::string& name) {
    const std::string path = server_->folder() + "/" + name + ".raw";
    auto parec = ChildProcess::start({"parec", "--device=" + source, "--raw", "--format=s16le",
                                      "--rate=48000", "--channels=2", "--latency-msec=20"},
                                     path);
    EXPECT_TRUE(eventually([&] { return fileSize(path) >= 48'000 * 4; }))
        << "nothing recorded from " << source;
    parec->stop();
    auto samples = readRaw(path);
    // The first 100 ms may hold what was queued before.
    if (samples.size() > 9'600) samples.erase(samples.begin(), samples.begin() + 9'600);
    return samples;
  }

  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<platform::AudioServer> audio_;
};

TEST_F(DesktopAudio, TapTakesOtherProgramsOffTheirOutputAndPutsThemBack) {
  auto first = play("desktop.wav");
  ASSERT_TRUE(eventually([&] { return streamSinks().size() == 1; }));
  const std::string speakers = sinks().at("speakers");
  // The tone really plays on the speakers before the tap, so the silence checked below means something.
  const auto before = record("speakers.monitor", "before");
  EXPECT_NEAR(dominantFrequency(before), kDesktopTone, 10);
  EXPECT_GT(peakLevel(before), 8'000);

  // Our own stream (the viewer's microphone) stays where it plays.
  auto microphone = RemoteMicrophoneOutput::create(*audio_, std::nullopt, false);
  ASSERT_TRUE(microphone.has_value());
  ASSERT_TRUE(eventually([&] { return streamSinks().size() == 2; }));

  auto device = VXSystemAudioDevice::create();
  auto delegate = std::make_shared<CollectingDelegate>();
  ASSERT_TRUE(device->initialize(delegate));
  ASSERT_TRUE(device->startRecording());
  auto tap = DesktopAudioTap::start(*audio_, device);
  ASSERT_TRUE(tap.has_value()) << platform::describe(tap.error());
  const std::string tapSink = sinks().at((*tap)->outputName());

  // The player's stream moved to the tap; ours did not.
  ASSERT_TRUE(eventually([&] {
    const auto now = streamSinks();
    return std::count(now.begin(), now.end(), tapSink) == 1 &&
           std::count(now.begin(), now.end(), speakers) == 1;
  }));
  ASSERT_TRUE(eventually([&] { return delegate->samples().size() >= 2 * 48'000; }));
  EXPECT_NEAR(dominantFrequency(delegate->samples()), kDesktopTone, 10);
  // ...and no longer sounds on the speakers.
  EXPECT_LT(peakLevel(record("speakers.monitor", "during")), 200);

  // A program that starts playing later follows.
  auto second = play("second.wav");
  EXPECT_TRUE(eventually([&] {
    const auto now = streamSinks();
    return std::count(now.begin(), now.end(), tapSink) == 2;
  }));

  (*tap)->stop();
  (*microphone)->stop();
  EXPECT_TRUE(eventually([&] {
    const auto now = streamSinks();
    return now.size() == 2 && std::count(now.begin(), now.end(), speakers) == 2;
  }));
  EXPECT_FALSE(ourModuleLoaded());
  EXPECT_EQ(sinks().count((*tap)->outputName()), 0u);
  device->invalidate();
}

TEST_F(DesktopAudio, SharedAudioReachesTheDeviceAndStillPlaysHere) {
  auto player = play("desktop.wav");
  ASSERT_TRUE(eventually([&] { return streamSinks().size() == 1; }));
  const std::string speakers = sinks().at("speakers");

  auto device = VXSystemAudioDevice::create();
  auto delegate = std::make_shared<CollectingDelegate>();
  ASSERT_TRUE(device->initialize(delegate));
  ASSERT_TRUE(device->startRecording());
  auto tap = DesktopAudioTap::start(*audio_, device, /*keepLocalPlayback=*/true);
  ASSERT_TRUE(tap.has_value()) << platform::describe(tap.error());
  const std::string tapSink = sinks().at((*tap)->outputName());

  // The player's stream is on the tap; the tap's own loopback to the speakers stays there (were it
  // taken too, the tap would feed itself).
  ASSERT_TRUE(eventually([&] {
    const auto now = streamSinks();
    return now.size() == 2 && std::count(now.begin(), now.end(), tapSink) == 1 &&
           std::count(now.begin(), now.end(), speakers) == 1;
  }));
  ASSERT_TRUE(eventually([&] { return delegate->samples().size() >= 2 * 48'000; }));
  EXPECT_NEAR(dominantFrequency(delegate->samples()), kDesktopTone, 10);
  // Still heard here, through the loopback.
  const auto during = record("speakers.monitor", "during");
  EXPECT_NEAR(dominantFrequency(during), kDesktopTone, 10);
  EXPECT_GT(peakLevel(during), 8'000);

  (*tap)->stop();
  EXPECT_TRUE(eventually([&] { return streamSinks() == std::vector{speakers}; }));
  EXPECT_FALSE(ourModuleLoaded());
  EXPECT_EQ(server_->run({"pactl", "list", "modules", "short"}).find("module-loopback"), std::string::npos);
  device->invalidate();
}

TEST_F(DesktopAudio, LeftoverOfADeadRunIsRemovedAndItsStreamsReturnToTheDefault) {
  // A pid that no longer exists, and one that does (this test's parent).
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string deadSink = "varnex_desktop_audio_" + std::to_string(dead);
  const std::string liveSink = "varnex_desktop_audio_" + std::to_string(getppid());
  ASSERT_FALSE(server_->run({"pactl", "load-module", "module-null-sink", "sink_name=" + deadSink}).empty());
  ASSERT_FALSE(server_->run({"pactl", "load-module", "module-null-sink", "sink_name=" + liveSink}).empty());
  auto player = play("desktop.wav", deadSink);
  ASSERT_TRUE(eventually([&] { return streamSinks() == std::vector{sinks().at(deadSink)}; }));

  EXPECT_EQ(audio_->removeLeftoverTaps(), 1u);
  const auto now = sinks();
  EXPECT_EQ(now.count(deadSink), 0u);
  EXPECT_EQ(now.count(liveSink), 1u);
  EXPECT_TRUE(eventually([&] { return streamSinks() == std::vector{sinks().at("speakers")}; }));
  EXPECT_EQ(audio_->removeLeftoverTaps(), 0u);
}

TEST_F(DesktopAudio, MicrophonePlaysOnTheChosenVirtualOutputAndNeverReachesTheTap) {
  std::string module = server_->run({"pactl", "load-module", "module-null-sink", "sink_name=viewer_mic",
                                     "sink_properties=device.description=Viewer-Mic"});
  ASSERT_FALSE(module.empty());
  module.erase(module.find_last_not_of("\n") + 1);
  auto device = VXSystemAudioDevice::create();
  auto delegate = std::make_shared<CollectingDelegate>();
  ASSERT_TRUE(device->initialize(delegate));
  ASSERT_TRUE(device->startRecording());
  auto tap = DesktopAudioTap::start(*audio_, device);
  ASSERT_TRUE(tap.has_value());

  std::atomic<bool> stoppedByItself{false};
  auto microphone =
      RemoteMicrophoneOutput::create(*audio_, "viewer_mic", true, [&] { stoppedByItself = true; });
  ASSERT_TRUE(microphone.has_value()) << platform::describe(microphone.error());
  ViewerTone tone(**microphone);
  delegate->clear();
  const auto heard = record("viewer_mic.monitor", "microphone");
  EXPECT_NEAR(dominantFrequency(heard), kViewerTone, 10);
  EXPECT_GT(peakLevel(heard), 8'000);
  // The tap ran all along and heard nothing of it.
  EXPECT_LT(peakLevel(delegate->samples()), 200);

  // Removing the output stops the microphone for good.
  server_->run({"pactl", "unload-module", module});
  EXPECT_TRUE(eventually([&] { return stoppedByItself.load(); }));
  EXPECT_TRUE((*microphone)->stopped());
  tone.stop();
  (*tap)->stop();
  device->invalidate();
}

// Headphones plugged in make a new default output: the viewer's voice moves there and goes on.
TEST_F(DesktopAudio, MicrophoneOnTheDefaultOutputFollowsANewDefault) {
  ASSERT_FALSE(server_->run({"pactl", "load-module", "module-null-sink", "sink_name=headphones"}).empty());
  std::atomic<bool> stoppedByItself{false};
  auto microphone =
      RemoteMicrophoneOutput::create(*audio_, std::nullopt, false, [&] { stoppedByItself = true; });
  ASSERT_TRUE(microphone.has_value()) << platform::describe(microphone.error());
  ViewerTone tone(**microphone);
  const auto before = record("speakers.monitor", "before");
  EXPECT_NEAR(dominantFrequency(before), kViewerTone, 10);
  EXPECT_GT(peakLevel(before), 8'000);

  server_->run({"pactl", "set-default-sink", "headphones"});
  EXPECT_TRUE(eventually([&] { return streamSinks() == std::vector{sinks().at("headphones")}; }));
  const auto after = record("headphones.monitor", "after");
  EXPECT_NEAR(dominantFrequency(after), kViewerTone, 10);
  EXPECT_GT(peakLevel(after), 8'000);
  EXPECT_FALSE(stoppedByItself.load());
  EXPECT_FALSE((*microphone)->stopped());
}

// Whether the stream playing with media role `role` is held back (corked or muted, as the stock
// configuration's module-role-cork does to music and video while a phone call plays), from
// "pactl list sink-inputs"; none when no such stream plays.
std::optional<bool> heldBack(const PulseServer& server, const std::string& role) {
  std::istringstream lines(server.run({"pactl", "list", "sink-inputs"}));
  bool corked = false, muted = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Sink Input #")) corked = muted = false;
    if (line.find("Corked: yes") != std::string::npos) corked = true;
    if (line.find("Mute: yes") != std::string::npos) muted = true;
    if (line.find("media.role = \"" + role + "\"") != std::string::npos) return corked || muted;
  }
  return std::nullopt;
}

// Debian's stock configuration loads module-role-cork: the viewer's voice must not silence the music
// and video this computer plays (and the viewer hears) for as long as Talkback is on.
TEST_F(DesktopAudio, MicrophoneLeavesMusicPlayingWhereRoleCorkingIsLoaded) {
  ASSERT_FALSE(server_->run({"pactl", "load-module", "module-role-cork"}).empty());
  auto music = ChildProcess::start(
      {"paplay", "--property=media.role=music", "--device=speakers", server_->folder() + "/desktop.wav"});
  ASSERT_TRUE(eventually([&] { return heldBack(*server_, "music") == false; }));
  // The module is at work: a phone call holds the music back while it plays.
  auto call = ChildProcess::start(
      {"paplay", "--property=media.role=phone", "--device=speakers", server_->folder() + "/second.wav"});
  ASSERT_TRUE(eventually([&] { return heldBack(*server_, "music") == true; }));
  call->stop();
  ASSERT_TRUE(eventually([&] { return heldBack(*server_, "music") == false; }));

  auto microphone = RemoteMicrophoneOutput::create(*audio_, std::nullopt, false);
  ASSERT_TRUE(microphone.has_value()) << platform::describe(microphone.error());
  ViewerTone tone(**microphone);
  // Heard on the speakers: the viewer's stream plays, and any corking would have come with its start.
  const auto heard = record("speakers.monitor", "with-music");
  EXPECT_GT(peakLevel(heard), 8'000);
  EXPECT_EQ(heldBack(*server_, "music"), false);
  tone.stop();
  (*microphone)->stop();
}

TEST_F(DesktopAudio, OutputListsKeepTheirKindAndNaturalOrder) {
  for (const auto& [name, description] :
       std::vector<std::pair<std::string, std::string>>{{"mic10", "Mic-10"}, {"mic2", "Mic-2"}}) {
    ASSERT_FALSE(server_
                     ->run({"pactl", "load-module", "module-null-sink", "sink_name=" + name,
                            "sink_properties=device.description=" + description})
                     .empty());
  }
  auto device = VXSystemAudioDevice::create();
  auto tap = DesktopAudioTap::start(*audio_, device);
  ASSERT_TRUE(tap.has_value());
  // Null sinks are virtual outputs; the tap's own output is never offered.
  std::vector<std::string> names;
  for (const auto& output : RemoteMicrophoneOutput::devices(*audio_, true)) names.push_back(output.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Mic-2", "Mic-10", "Speakers"}));
  EXPECT_TRUE(RemoteMicrophoneOutput::devices(*audio_, false).empty());
  // A virtual output is not found among sound cards, and the reverse kind of miss is the same error.
  const auto wrongKind = RemoteMicrophoneOutput::create(*audio_, "mic2", false);
  ASSERT_FALSE(wrongKind.has_value());
  EXPECT_EQ(wrongKind.error(), platform::AudioServerError::deviceNotFound);
  const auto missing = RemoteMicrophoneOutput::create(*audio_, "nowhere", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), platform::AudioServerError::deviceNotFound);
  (*tap)->stop();
  device->invalidate();
}

TEST(DesktopAudioWithoutServer, StartingReportsTheServerUnavailable) {
  setenv("PULSE_SERVER", "unix:/nonexistent/varnex-no-server", 1);
  auto audio = platform::makeAudioServer();
  auto device = VXSystemAudioDevice::create();
  const auto tap = DesktopAudioTap::start(*audio, device);
  ASSERT_FALSE(tap.has_value());
  EXPECT_EQ(tap.error(), platform::AudioServerError::unavailable);
  EXPECT_TRUE(audio->outputDevices(true).empty());
  EXPECT_EQ(audio->removeLeftoverTaps(), 0u);
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace varnex::runtime
