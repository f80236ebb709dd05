#include "platform/audio_server.h"
#include "platform/linux/pulse_connection.h"

#include <QLoggingCategory>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

// The desktop tap on PulseAudio. A null sink of ours ("varnex_desktop_audio_<pid>") takes every other
// program's stream; its monitor is recorded and handed on. The pid in the name lets a later run tell a
// sink whose owner died (and left it behind) from one a running instance still uses.
namespace varnex::platform {
namespace {

Q_LOGGING_CATEGORY(audioServerLog, "app.orvanta.DesktopAudio")

using pulse::Connection;

constexpr std::string_view kTapSinkPrefix = "varnex_desktop_audio_";
constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, 48'000, 2};
constexpr std::size_t kFrameBytes = 4;
constexpr std::size_t kTenMillisecondsBytes = 480 * kFrameBytes;

bool isTapSinkName(std::string_view name) { return name.starts_with(kTapSinkPrefix); }

std::string ownPid() { return std::to_string(::getpid()); }

// ---- Small synchronous queries ----

struct SinkRecord {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  bool hardware = false;
};

std::vector<SinkRecord> listSinks(Connection& connection) {
  struct Collect {
    Connection* connection;
    std::vector<SinkRecord> sinks;
  } collect{&connection, {}};
  pa_operation* operation = pa_context_get_sink_info_list(
      connection.context(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto& into = *static_cast<Collect*>(data);
        if (eol != 0 || info == nullptr) {
          into.connection->signal();
          return;
        }
        into.sinks.push_back({info->index, info->name != nullptr ? info->name : "",
                              info->description != nullptr ? info->description : "",
                              (info->flags & PA_SINK_HARDWARE) != 0});
      },
      &collect);
  if (!connection.wait(operation)) return {};
  return collect.sinks;
}

// The server's default output, empty when it has none. Under the connection's lock.
std::string defaultSinkName(Connection& connection) {
  struct Server {
    Connection* connection;
    std::string defaultSink;
  } server{&connection, {}};
  pa_operation* query = pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto& into = *static_cast<Server*>(data);
        if (info != nullptr && info->default_sink_name != nullptr) into.defaultSink = info->default_sink_name;
        into.connection->signal();
      },
      &server);
  if (!connection.wait(query)) return {};
  return server.defaultSink;
}

struct SinkInputRecord {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::string processId;
  bool fromProgram = false;  // a client's stream, not one a module plays (such as a loopback)
};

SinkInputRecord sinkInputRecord(const pa_sink_input_info& info) {
  return {info.index, info.sink, pulse::property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
          info.client != PA_INVALID_INDEX};
}

std::vector<SinkInputRecord> listSinkInputs(Connection& connection) {
  struct Collect {
    Connection* connection;
    std::vector<SinkInputRecord> inputs;
  } collect{&connection, {}};
  pa_operation* operation = pa_context_get_sink_input_info_list(
      connection.context(),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto& into = *static_cast<Collect*>(data);
        if (eol != 0 || info == nullptr) {
          into.connection->signal();
          return;
        }
        into.inputs.push_back(sinkInputRecord(*info));
      },
      &collect);
  if (!connection.wait(operation)) return {};
  return collect.inputs;
}

void signalOnSuccess(pa_context*, int, void* connection) { static_cast<Connection*>(connection)->signal(); }

// ---- The tap ----

class PulseDesktopTap final : public DesktopAudioTap {
 public:
  PulseDesktopTap(std::unique_ptr<Connection> connection, PcmSink sink, bool keepLocalPlayback)
      : connection_(std::move(connection)),
        sink_(std::move(sink)),
        sinkName_(std::string(kTapSinkPrefix) + ownPid()),
        keepLocalPlayback_(keepLocalPlayback) {}
  ~PulseDesktopTap() override { stop(); }

  std::expected<void, AudioServerError> start();
  void stop() override;
  [[nodiscard]] std::string outputName() const override { return sinkName_; }

 private:
  void follow(const SinkInputRecord& input);
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                      void* self);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onStreamState(pa_stream* stream, void* self);

  std::unique_ptr<Connection> connection_;
  PcmSink sink_;
  const std::string sinkName_;
  const bool keepLocalPlayback_;
  std::uint32_t module_ = PA_INVALID_INDEX;
  std::uint32_t loopback_ = PA_INVALID_INDEX;  // the tap's sound played on to the speakers
  std::uint32_t tapSink_ = PA_INVALID_INDEX;
  pa_stream* record_ = nullptr;
  // Streams we moved, with the output each came from. Loop thread and owner, under the loop's lock.
  std::map<std::uint32_t, std::uint32_t> moved_;
  bool stopped_ = false;
};

// Loads a module and waits for its index; PA_INVALID_INDEX when the server refused it.
std::uint32_t loadModule(Connection& connection, const char* name, const std::string& arguments) {
  struct Loaded {
    Connection* connection;
    std::uint32_t index = PA_INVALID_INDEX;
  } loaded{&connection};
  pa_operation* load = pa_context_load_module(
      connection.context(), name, arguments.c_str(),
      [](pa_context*, std::uint32_t index, void* data) {
        auto& into = *static_cast<Loaded*>(data);
        into.index = index;
        into.connection->signal();
      },
      &loaded);
  if (!connection.wait(load)) return PA_INVALID_INDEX;
  return loaded.index;
}

std::expected<void, AudioServerError> PulseDesktopTap::start() {
  Connection::Lock lock(*connection_);
  // Where the desktop's sound plays while the tap keeps it audible here; read before our output exists.
  const std::string speakers = keepLocalPlayback_ ? defaultSinkName(*connection_) : std::string();
  if (keepLocalPlayback_ && speakers.empty()) return std::unexpected(AudioServerError::deviceNotFound);
  // The null sink. Its description is what mixers show while the tap runs.
  const std::string arguments = "sink_name=" + sinkName_ +
                                " sink_properties='device.description=\"Varnex Desktop Audio\"'"
                                " rate=48000 channels=2";
  module_ = loadModule(*connection_, "module-null-sink", arguments);
  if (module_ == PA_INVALID_INDEX) {
    qCWarning(audioServerLog, "the sound server refused the tap's output");
    return std::unexpected(AudioServerError::refused);
  }
  for (const auto& sink : listSinks(*connection_)) {
    if (sink.name == sinkName_) tapSink_ = sink.index;
  }
  if (tapSink_ == PA_INVALID_INDEX) return std::unexpected(AudioServerError::refused);

  // Follow new streams before moving the present ones, so none slips through between the two.
  pa_context_set_subscribe_callback(connection_->context(), &PulseDesktopTap::onEvent, this);
  if (!connection_->wait(pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                              &signalOnSuccess, connection_.get()))) {
    return std::unexpected(AudioServerError::refused);
  }
  for (const auto& input : listSinkInputs(*connection_)) follow(input);

  // Record the monitor in 10 ms fragments.
  record_ = pa_stream_new(connection_->context(), "Varnex desktop audio", &kSpec, nullptr);
  if (record_ == nullptr) return std::unexpected(AudioServerError::refused);
  pa_stream_set_read_callback(record_, &PulseDesktopTap::onRead, this);
  pa_stream_set_state_callback(record_, &PulseDesktopTap::onStreamState, this);
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(kTenMillisecondsBytes);
  const std::string monitor = sinkName_ + ".monitor";
  if (pa_stream_connect_record(record_, monitor.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
    return std::unexpected(AudioServerError::refused);
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(record_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state) || !connection_->alive()) return std::unexpected(AudioServerError::refused);
    pa_threaded_mainloop_wait(connection_->loop());
  }

  // Shared audio that stays audible here: the tap's sound is played on to the output that was the
  // default. The loopback is the server's own stream (no client), which the tap never takes; it goes
  // by itself when our output is removed, also after a crash.
  if (keepLocalPlayback_) {
    loopback_ = loadModule(*connection_, "module-loopback",
                           "source=" + monitor + " sink=" + speakers +
                               " latency_msec=30 source_dont_move=true sink_dont_move=true");
    if (loopback_ == PA_INVALID_INDEX) {
      qCWarning(audioServerLog, "the sound server refused to play the shared audio here");
      return std::unexpected(AudioServerError::refused);
    }
  }
  return {};
}

void PulseDesktopTap::follow(const SinkInputRecord& input) {
  // Never our own streams (the viewer's microphone), never one already on the tap, never a module's own
  // stream (our loopback to the speakers, or one the user set up).
  if (!input.fromProgram || input.processId == ownPid() || input.sink == tapSink_ ||
      input.sink == PA_INVALID_INDEX)
    return;
  moved_.try_emplace(input.index, input.sink);
  pa_operation* move =
      pa_context_move_sink_input_by_index(connection_->context(), input.index, tapSink_, nullptr, nullptr);
  if (move != nullptr) pa_operation_unref(move);
}

void PulseDesktopTap::onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                              void* self) {
  auto& tap = *static_cast<PulseDesktopTap*>(self);
  if (tap.stopped_) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    tap.moved_.erase(index);
    return;
  }
  if (kind != PA_SUBSCRIPTION_EVENT_NEW) return;
  pa_operation* query = pa_context_get_sink_input_info(
      context, index,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto& owner = *static_cast<PulseDesktopTap*>(data);
        if (eol != 0 || info == nullptr || owner.stopped_) return;
        owner.follow(sinkInputRecord(*info));
      },
      self);
  if (query != nullptr) pa_operation_unref(query);
}

void PulseDesktopTap::onRead(pa_stream* stream, std::size_t, void* self) {
  auto& tap = *static_cast<PulseDesktopTap*>(self);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data null) carries no audio: it is dropped, and the device restarts on the gap.
    if (data != nullptr && !tap.stopped_) {
      const std::size_t whole = bytes / kFrameBytes * kFrameBytes;
      tap.sink_(std::span(static_cast<const std::int16_t*>(data), whole / sizeof(std::int16_t)));
    }
    pa_stream_drop(stream);
  }
}

void PulseDesktopTap::onStreamState(pa_stream*, void* self) {
  static_cast<PulseDesktopTap*>(self)->connection_->signal();
}

void PulseDesktopTap::stop() {
  if (connection_ == nullptr) return;
  {
    Connection::Lock lock(*connection_);
    stopped_ = true;
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    if (record_ != nullptr) {
      pa_stream_set_read_callback(record_, nullptr, nullptr);
      pa_stream_set_state_callback(record_, nullptr, nullptr);
      pa_stream_disconnect(record_);
      pa_stream_unref(record_);
      record_ = nullptr;
    }
    if (connection_->alive() && loopback_ != PA_INVALID_INDEX &&
        !connection_->wait(pa_context_unload_module(connection_->context(), loopback_, &signalOnSuccess,
                                                    connection_.get()))) {
      qCWarning(audioServerLog, "the shared audio's loopback could not be removed");
    }
    loopback_ = PA_INVALID_INDEX;
    if (connection_->alive()) {
      // Back where each came from; a stream whose output went away meanwhile is moved by the server
      // to the default output when our sink is removed.
      const auto present = listSinkInputs(*connection_);
      for (const auto& input : present) {
        const auto origin = moved_.find(input.index);
        if (origin == moved_.end() || input.sink != tapSink_) continue;
        if (!connection_->wait(pa_context_move_sink_input_by_index(
                connection_->context(), input.index, origin->second, &signalOnSuccess, connection_.get()))) {
          qCWarning(audioServerLog, "a stream could not be moved back to its output");
        }
      }
      if (module_ != PA_INVALID_INDEX &&
          !connection_->wait(pa_context_unload_module(connection_->context(), module_, &signalOnSuccess,
                                                      connection_.get()))) {
        qCWarning(audioServerLog, "the tap's output could not be removed");
      }
    }
    moved_.clear();
    module_ = PA_INVALID_INDEX;
  }
  connection_.reset();
}

// ---- Playback ----

class PulsePlayback final : public AudioPlayback {
 public:
  PulsePlayback(std::unique_ptr<Connection> connection, PcmRender render, std::function<void()> onEnded)
      : connection_(std::move(connection)), render_(std::move(render)), onEnded_(std::move(onEnded)) {}
  ~PulsePlayback() override { stop(); }

  std::expected<void, AudioServerError> start(const std::optional<std::string>& sinkName);
  void stop() override;

 private:
  void end();
  static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onMoved(pa_stream* stream, void* self);
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                      void* self);

  std::unique_ptr<Connection> connection_;
  PcmRender render_;
  std::function<void()> onEnded_;
  pa_stream* stream_ = nullptr;
  std::uint32_t sinkIndex_ = PA_INVALID_INDEX;
  bool followsDefault_ = false;
  bool ready_ = false;
  bool ended_ = false;  // loop thread and owner, under the loop's lock
};

std::expected<void, AudioServerError> PulsePlayback::start(const std::optional<std::string>& sinkName) {
  Connection::Lock lock(*connection_);
  followsDefault_ = !sinkName.has_value();
  const std::string wanted = sinkName.value_or(defaultSinkName(*connection_));
  if (wanted.empty()) return std::unexpected(AudioServerError::deviceNotFound);

  pa_context_set_subscribe_callback(connection_->context(), &PulsePlayback::onEvent, this);
  const auto mask = PA_SUBSCRIPTION_MASK_SINK;
  if (!connection_->wait(
          pa_context_subscribe(connection_->context(), mask, &signalOnSuccess, connection_.get()))) {
    return std::unexpected(AudioServerError::unavailable);
  }

  // No media role: "phone" would make the sound server's role corking (loaded by Debian's stock
  // configuration) silence every music and video stream here, and so what the viewer hears of them, for
  // as long as the viewer's microphone plays.
  stream_ = pa_stream_new(connection_->context(), "Varnex remote microphone", &kSpec, nullptr);
  if (stream_ == nullptr) return std::unexpected(AudioServerError::refused);
  pa_stream_set_write_callback(stream_, &PulsePlayback::onWrite, this);
  pa_stream_set_state_callback(stream_, &PulsePlayback::onStreamState, this);
  pa_stream_set_moved_callback(stream_, &PulsePlayback::onMoved, this);
  // About 40 ms queued at the server: enough to ride out scheduling jitter, short enough to talk over.
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(4 * kTenMillisecondsBytes);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(kTenMillisecondsBytes);
  // A chosen output: DONT_MOVE, so that when it goes away the server kills the stream instead of moving
  // it elsewhere. The default output: no device named, so the server moves the stream to each new
  // default (headphones plugged in) and playback follows it.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | (followsDefault_ ? PA_STREAM_NOFLAGS : PA_STREAM_DONT_MOVE));
  if (pa_stream_connect_playback(stream_, followsDefault_ ? nullptr : wanted.c_str(), &attributes, flags,
                                 nullptr, nullptr) < 0) {
    return std::unexpected(AudioServerError::deviceNotFound);
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state) || !connection_->alive())
      return std::unexpected(AudioServerError::deviceNotFound);
    pa_threaded_mainloop_wait(connection_->loop());
  }
  // A chosen output's stream must have ended up there.
  const char* device = pa_stream_get_device_name(stream_);
  if (device == nullptr || (!followsDefault_ && wanted != device))
    return std::unexpected(AudioServerError::deviceNotFound);
  sinkIndex_ = pa_stream_get_device_index(stream_);
  ready_ = true;
  return {};
}

void PulsePlayback::onWrite(pa_stream* stream, std::size_t bytes, void* self) {
  auto& playback = *static_cast<PulsePlayback*>(self);
  while (bytes >= kFrameBytes) {
    void* data = nullptr;
    std::size_t size = bytes;
    if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) return;
    size = size / kFrameBytes * kFrameBytes;
    if (size == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    auto* samples = static_cast<std::int16_t*>(data);
    const std::size_t count = size / sizeof(std::int16_t);
    std::size_t frames = playback.ended_ ? 0 : playback.render_(std::span(samples, count));
    frames = std::min(frames, count / 2);
    std::fill(samples + 2 * frames, samples + count, std::int16_t{0});
    if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= size;
  }
}

void PulsePlayback::onStreamState(pa_stream* stream, void* self) {
  auto& playback = *static_cast<PulsePlayback*>(self);
  playback.connection_->signal();
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (playback.ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) playback.end();
}

// The server moved the default output's stream to a new default: the output to watch is that one.
void PulsePlayback::onMoved(pa_stream* stream, void* self) {
  static_cast<PulsePlayback*>(self)->sinkIndex_ = pa_stream_get_device_index(stream);
}

void PulsePlayback::onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
  auto& playback = *static_cast<PulsePlayback*>(self);
  if (!playback.ready_ || playback.ended_) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // A chosen output that goes away ends the playback for good; the default output's stream is moved
  // to the next default by the server, or killed when there is none (the state callback ends it then).
  if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
      index == playback.sinkIndex_ && !playback.followsDefault_) {
    playback.end();
  }
}

// On the loop thread, under its lock: silences the stream and tells the owner once.
void PulsePlayback::end() {
  if (ended_) return;
  ended_ = true;
  if (stream_ != nullptr) {
    pa_operation* cork = pa_stream_cork(stream_, 1, nullptr, nullptr);
    if (cork != nullptr) pa_operation_unref(cork);
  }
  if (onEnded_) onEnded_();
}

void PulsePlayback::stop() {
  if (connection_ == nullptr) return;
  {
    Connection::Lock lock(*connection_);
    ended_ = true;
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    if (stream_ != nullptr) {
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  connection_.reset();
}

// ---- The server ----

class PulseAudioServer final : public AudioServer {
 public:
  std::expected<std::unique_ptr<DesktopAudioTap>, AudioServerError> startDesktopTap(
      PcmSink sink, bool keepLocalPlayback) override {
    auto connection = Connection::open("Varnex Host desktop audio");
    if (connection == nullptr) return std::unexpected(AudioServerError::unavailable);
    auto tap = std::make_unique<PulseDesktopTap>(std::move(connection), std::move(sink), keepLocalPlayback);
    if (auto started = tap->start(); !started) {
      tap->stop();  // moves back what was moved and removes the output
      return std::unexpected(started.error());
    }
    return tap;
  }

  std::vector<AudioOutputDevice> outputDevices(bool virtualDevices) override {
    auto connection = Connection::open("Varnex Host audio outputs");
    if (connection == nullptr) return {};
    std::vector<SinkRecord> sinks;
    {
      Connection::Lock lock(*connection);
      sinks = listSinks(*connection);
    }
    std::vector<AudioOutputDevice> devices;
    for (const auto& sink : sinks) {
      if (sink.name.empty() || isTapSinkName(sink.name) || sink.hardware == virtualDevices) continue;
      devices.push_back({sink.description.empty() ? sink.name : sink.description, sink.name, sink.index});
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const AudioOutputDevice& a, const AudioOutputDevice& b) {
                       return naturalNameLess(a.name, b.name);
                     });
    return devices;
  }

  std::expected<std::unique_ptr<AudioPlayback>, AudioServerError> startPlayback(
      const std::optional<std::string>& uid, bool virtualDevices, PcmRender render,
      std::function<void()> onEnded) override {
    if (uid.has_value()) {
      const auto devices = outputDevices(virtualDevices);
      if (std::none_of(devices.begin(), devices.end(),
                       [&](const auto& device) { return device.uid == *uid; })) {
        return std::unexpected(AudioServerError::deviceNotFound);
      }
    }
    auto connection = Connection::open("Varnex Host remote microphone");
    if (connection == nullptr) return std::unexpected(AudioServerError::unavailable);
    auto playback =
        std::make_unique<PulsePlayback>(std::move(connection), std::move(render), std::move(onEnded));
    if (auto started = playback->start(uid); !started) {
      playback->stop();
      return std::unexpected(started.error());
    }
    return playback;
  }

  std::size_t removeLeftoverTaps() override {
    auto connection = Connection::open("Varnex Host desktop audio");
    if (connection == nullptr) return 0;
    Connection::Lock lock(*connection);
    struct Module {
      std::uint32_t index;
      std::string argument;
    };
    struct Collect {
      Connection* connection;
      std::vector<Module> modules;
    } collect{connection.get(), {}};
    pa_operation* list = pa_context_get_module_info_list(
        connection->context(),
        [](pa_context*, const pa_module_info* info, int eol, void* data) {
          auto& into = *static_cast<Collect*>(data);
          if (eol != 0 || info == nullptr) {
            into.connection->signal();
            return;
          }
          if (info->name != nullptr && std::strcmp(info->name, "module-null-sink") == 0 &&
              info->argument != nullptr) {
            into.modules.push_back({info->index, info->argument});
          }
        },
        &collect);
    if (!connection->wait(list)) return 0;
    std::size_t removed = 0;
    const std::string marker = "sink_name=" + std::string(kTapSinkPrefix);
    for (const auto& module : collect.modules) {
      const auto at = module.argument.find(marker);
      if (at == std::string::npos) continue;
      const std::string pidText = module.argument.substr(
          at + marker.size(),
          module.argument.find_first_not_of("0123456789", at + marker.size()) - (at + marker.size()));
      if (pidText.empty() || pidText.size() > 9) continue;
      const auto pid = static_cast<pid_t>(std::stol(pidText));
      // Ours, or a live instance's: leave it. Only an owner that no longer exists left it behind.
      if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      if (connection->wait(pa_context_unload_module(connection->context(), module.index, &signalOnSuccess,
                                                    connection.get()))) {
        ++removed;
        qCInfo(audioServerLog, "removed a desktop audio output left by an earlier run");
      }
    }
    return removed;
  }
};

}  // namespace

std::unique_ptr<AudioServer> makeAudioServer() { return std::make_unique<PulseAudioServer>(); }

}  // namespace varnex::platform
