#pragma once

#include "rtc/webrtcbin_data_channel.h"

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <vector>

namespace varnex::rtc {

// How long a close waits for the peer before the pipeline stops regardless: a peer that is gone or
// stalled answers no stream reset, and the close must not wait on it.
inline constexpr std::chrono::milliseconds kStreamResetWait{400};
inline constexpr std::chrono::milliseconds kDtlsCloseWait{250};

// Tells the peer that the connection ends, before the pipeline stops: every data channel's stream is
// reset (the peer's channels close) and, once the peer has answered or `kStreamResetWait` has passed,
// every DTLS transport sends its close_notify (the peer's transport closes), waiting up to
// `kDtlsCloseWait` for it to be handed to the ICE sink. Without this, stopping the pipeline right after the
// channels' close drops both, and the peer notices only when its ICE checks give up. `connected`: whether the
// transport is up; without it nothing can reach the peer and nothing is waited for. Main thread; the channels
// may already be detached from their observers.
void sendCloseToPeer(GstElement* webrtc, const std::vector<std::shared_ptr<WebrtcbinDataChannel>>& channels,
                     bool connected);

// Stops what the peer sends from reaching the SCTP association, just before the pipeline stops. While
// the pipeline stops, the association may leave its connected state before the decoder stops; a
// message arriving then on a stream whose pad is gone (every stream after the resets) makes the
// decoder abort the process on an assertion, so nothing may arrive after this. Waits up to
// `kInboundStopWait` for a packet already in the decoder. Main thread.
inline constexpr std::chrono::milliseconds kInboundStopWait{100};
void stopInboundData(GstElement* webrtc);

}  // namespace varnex::rtc
