/*
 * Adapts the host's file sender and system audio device to the interfaces the session uses. The
 * file sender wraps the delivery channel in a text adapter and passes hooks and commands straight
 * through to the sender it holds. The audio device builds the connection factory through the
 * system device and keeps only a weak reference to it, so the sink for the viewer's audio lasts
 * only as long as that factory.
 */
#include "runtime/session_part_adapters.h"

#include "runtime/data_channel_text.h"
#include "runtime/system_audio_factory.h"
#include "runtime/vx_system_audio_device.h"

#include <utility>

namespace varnex::runtime {

HostFileDeliverySender::HostFileDeliverySender(std::shared_ptr<rtc::DataChannel> channel,
                                               std::string sessionID, session::Clock& timers,
                                               std::filesystem::path temporaryDirectory)
    : sender_(std::make_shared<DataChannelText>(std::move(channel)), std::move(sessionID), timers,
              std::move(temporaryDirectory)) {}

HostFileDeliverySender::Factory HostFileDeliverySender::factory(session::Clock& timers,
                                                                std::filesystem::path temporaryDirectory) {
  // `timers` is captured by reference, so it must outlive the factory and every sender it makes.
  // The folder is copied into each new sender because the factory may be called many times.
  return [&timers, temporaryDirectory = std::move(temporaryDirectory)](
             std::shared_ptr<rtc::DataChannel> channel,
             std::string sessionID) -> std::shared_ptr<FileDeliverySender> {
    return std::make_shared<HostFileDeliverySender>(std::move(channel), std::move(sessionID), timers,
                                                    temporaryDirectory);
  };
}

void HostFileDeliverySender::setHooks(StateHook onState, PaceHook pace) {
  sender_.onState = std::move(onState);
  sender_.pace = std::move(pace);
}

SystemDesktopAudioDevice::SystemDesktopAudioDevice(std::shared_ptr<VXSystemAudioDevice> device)
    : device_(std::move(device)) {}

std::shared_ptr<DesktopAudioDevice> SystemDesktopAudioDevice::make() {
  return std::make_shared<SystemDesktopAudioDevice>(VXSystemAudioDevice::create());
}

std::shared_ptr<rtc::PeerConnectionFactory> SystemDesktopAudioDevice::makeFactory(
    std::unique_ptr<rtc::PeerConnectionFactory> library) {
  auto made = device_->makeFactory(std::move(library));
  factory_ = made;
  return made;
}

rtc::AudioSink SystemDesktopAudioDevice::receivedAudioSink() {
  // Once the factory is gone, an empty sink discards the viewer's audio instead of reaching a
  // destroyed factory.
  if (auto factory = factory_.lock()) return factory->receivedAudioSink();
  return [](std::span<const std::int16_t>) {};
}

void SystemDesktopAudioDevice::invalidate() { device_->invalidate(); }

}  // namespace varnex::runtime
