/*
 * Encodes and decodes the three-byte playout-delay value and registers a GstRTPHeaderExtension
 * subclass that writes it. encodePlayoutDelay packs two 12-bit counts of 10 ms, and
 * decodePlayoutDelay unpacks them. The subclass's write hook always sends kHostPlayoutDelay
 * through the encoder; its read hook only checks the length through the decoder. classInit
 * installs the hooks and the URI the extension is looked up by, playoutDelayType registers the
 * GType on first use, and registerPlayoutDelayExtension registers an element factory for that
 * type.
 */
#include "rtc/playout_delay_extension.h"

#include "session/playout_delay_sdp.h"

#include <gst/rtp/rtp.h>

#include <algorithm>
#include <string>

namespace varnex::rtc {

// Each value becomes a 12-bit count of 10 ms, and clamping to 40950 keeps that count at most 4095.
// For kHostPlayoutDelay {10, 80} the counts are 1 and 8, and the bytes are 0x00, 0x10, 0x08.
std::array<std::uint8_t, 3> encodePlayoutDelay(PlayoutDelay delay) {
  const auto units = [](int milliseconds) {
    return static_cast<unsigned>(std::clamp(milliseconds, 0, 40950) / 10);
  };
  const unsigned minimum = units(delay.minimumMilliseconds);
  // The maximum is raised after rounding, so {80, 50} gives counts 8 and 8, which is 80 ms for
  // both.
  const unsigned maximum = std::max(minimum, units(delay.maximumMilliseconds));
  // The minimum's high eight bits fill the first byte and its low four bits the top of the second.
  // The maximum's high four bits fill the bottom of the second byte and its low eight bits the
  // third.
  return {static_cast<std::uint8_t>(minimum >> 4),
          static_cast<std::uint8_t>(((minimum & 0x0f) << 4) | (maximum >> 8)),
          static_cast<std::uint8_t>(maximum & 0xff)};
}

std::optional<PlayoutDelay> decodePlayoutDelay(std::span<const std::uint8_t> data) {
  // No range check follows: any three bytes decode, and a maximum below the minimum is returned as
  // sent. The bytes 0x00 0x10 0x08 give 10 and 80 ms.
  if (data.size() != 3) return std::nullopt;
  const int minimum = (data[0] << 4) | (data[1] >> 4);
  const int maximum = ((data[1] & 0x0f) << 8) | data[2];
  return PlayoutDelay{minimum * 10, maximum * 10};
}

namespace {

struct VarnexPlayoutDelay {
  GstRTPHeaderExtension parent;
};
struct VarnexPlayoutDelayClass {
  GstRTPHeaderExtensionClass parent_class;
};

GType playoutDelayType();

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

// Matches the three bytes writeDelay produces in either header form.
gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) { return 3; }

gssize writeDelay(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
                  guint8* data, gsize size) {
  // Returning -1 tells the payloader that the extension did not fit the space it offered.
  if (size < 3) return -1;
  // The packet buffers are not looked at: every packet carries the same host delay.
  const auto bytes = encodePlayoutDelay(kHostPlayoutDelay);
  std::copy(bytes.begin(), bytes.end(), data);
  return 3;
}

gboolean readDelay(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8* data, gsize size,
                   GstBuffer*) {
  // The receiving side reads the value itself (webrtcbin_transceiver.cpp); here only the shape is checked.
  return decodePlayoutDelay(std::span<const std::uint8_t>(data, size)).has_value();
}

// Any direction and attribute string are accepted, because the extension has no settings.
gboolean setAttributes(GstRTPHeaderExtension*, GstRTPHeaderExtensionDirection, const gchar*) { return TRUE; }

gboolean setCapsFromAttributes(GstRTPHeaderExtension* extension, GstCaps* caps) {
  return gst_rtp_header_extension_set_caps_from_attributes_helper(extension, caps, "");
}

void classInit(gpointer klass, gpointer) {
  auto* extensionClass = static_cast<GstRTPHeaderExtensionClass*>(klass);
  extensionClass->get_supported_flags = supportedFlags;
  extensionClass->get_max_size = maxSize;
  extensionClass->write = writeDelay;
  extensionClass->read = readDelay;
  extensionClass->set_attributes = setAttributes;
  extensionClass->set_caps_from_attributes = setCapsFromAttributes;
  gst_element_class_set_static_metadata(static_cast<GstElementClass*>(klass),
                                        "Playout delay RTP header extension", "Network/Extension/RTPHeader",
                                        "Asks the receiver for a short playout delay", "Varnex Host");
  // The URI set here is what payloaders and depayloaders match when they look the extension up.
  const std::string uri(session::kPlayoutDelayURI);
  gst_rtp_header_extension_class_set_uri(extensionClass, uri.c_str());
}

GType playoutDelayType() {
  // The static local runs the registration once, so g_type_register_static is never asked to
  // register the same name twice.
  static const GType type = [] {
    const GTypeInfo info{sizeof(VarnexPlayoutDelayClass), nullptr, nullptr, classInit, nullptr, nullptr,
                         sizeof(VarnexPlayoutDelay),      0,       nullptr, nullptr};
    return g_type_register_static(GST_TYPE_RTP_HEADER_EXTENSION, "VarnexPlayoutDelay", &info, GTypeFlags{});
  }();
  return type;
}

}  // namespace

void registerPlayoutDelayExtension() {
  // Rank marginal: payloaders and depayloaders look extensions up by URI among registered factories.
  gst_element_register(nullptr, "varnexplayoutdelay", GST_RANK_MARGINAL, playoutDelayType());
}

}  // namespace varnex::rtc
