// Drives the desktop audio ring and the playout ring with arbitrary layouts, frame counts, capture times
// and packet sizes, as a capture stream and a peer's decoder could hand them over. Each buffer lives in
// its own allocation of exactly its declared size, so a read past it is caught; the rings' counts and
// positions must stay within their capacities, and every take must move exactly one chunk.
#include "runtime/desktop_audio_ring.h"
#include "runtime/rtc_audio_transport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

using namespace varnex::runtime;

// Reads the fuzzer bytes front to back; once they run out every read yields zero, so an operation
// started near the end still completes, fed with zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool empty() const { return offset_ >= size_; }
  std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  // Always returns exactly count bytes, padded with zeros past the input, so each buffer below
  // gets a real allocation of its full declared size.
  std::vector<std::uint8_t> bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    for (auto& b : out) b = byte();
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// Aborting makes the fuzzer record the current input as a failing case.
void check(bool holds) {
  if (!holds) std::abort();
}

// Builds a stream description and zero to three buffers from the input, lets StereoPcmView::make
// accept or refuse them, and writes an accepted view into the ring at a capture time shifted from
// now.
void append(Input& in, DesktopAudioRing& ring, std::uint64_t now) {
  PcmStreamDescription format;
  // Bit 0 of this byte picks the compressed format and bit 1 picks 44.1 kHz, so every pairing of
  // format and rate is reached.
  const std::uint8_t shape = in.byte();
  format.formatId = (shape & 1) != 0 ? PcmFormatId::compressed : PcmFormatId::linearPcm;
  format.sampleRate = (shape & 2) != 0 ? 44'100.0 : 48'000.0;
  format.formatFlags = in.byte();
  format.bitsPerChannel = in.byte();
  // The modulo keeps zero channels and zero frames per packet reachable.
  format.channelsPerFrame = in.byte() % 4;
  format.bytesPerFrame = in.byte();
  format.framesPerPacket = in.byte() % 3;
  const std::size_t frames = in.word() % 8'000;
  const std::size_t bufferCount = in.byte() % 4;
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<PcmBuffer> buffers;
  for (std::size_t i = 0; i < bufferCount; ++i) {
    // Each buffer owns a vector of exactly byteSize bytes; the next bytes choose a channel count
    // of 0 to 2 and, when the byte is odd, a null data pointer with byteSize still declared.
    const std::size_t byteSize = in.word() % 70'000;
    storage.push_back(in.bytes(byteSize));
    buffers.push_back({in.byte() % 3u, byteSize, (in.byte() & 1) != 0 ? nullptr : storage.back().data()});
  }
  // A signed word times 1,000,000: for example 0xFFFF becomes -1 and then -1,000,000, so capture
  // times fall on either side of now.
  const auto hostShift = static_cast<std::int64_t>(static_cast<std::int16_t>(in.word())) * 1'000'000;
  const auto view = StereoPcmView::make(buffers, &format, frames);
  if (!view) return;
  // A view that make accepts must report the requested frame count, and that count must be from 1
  // up to the ring's capacity.
  check(view->frames() == frames && frames >= 1 && frames <= DesktopAudioRing::kCapacityFrames);
  const auto hostTime = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + hostShift);
  ring.write(*view, hostTime, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  DesktopAudioRing ring;
  const auto transport = std::make_shared<RtcAudioTransport>();
  // Starting at 10^12 keeps now plus the largest negative shift, -32,768,000,000, above zero, so
  // the cast to unsigned never wraps.
  std::uint64_t now = 1'000'000'000'000;
  std::array<std::int16_t, DesktopAudioRing::kChunkSamples> chunk{};
  while (!in.empty()) {
    // The ring, the transport and the clock persist across operations, so each input plays out as
    // one sequence of steps.
    switch (in.byte() % 6) {
      case 0:
        append(in, ring, now);
        break;
      case 1: {
        const auto before = ring.count();
        std::uint64_t chunkTime = 0;
        const bool taken = ring.takeChunk(chunk, chunkTime);
        // A take removes exactly one chunk's worth of frames, or leaves the count unchanged when
        // it fails.
        check(taken ? ring.count() == before - DesktopAudioRing::kChunkFrames : ring.count() == before);
        // A chunk can only come out of a ring that reports itself primed.
        check(!taken || ring.primed());
        break;
      }
      case 2:
        // The clock only moves forward, by up to 65,535 × 100,000 per step.
        now += static_cast<std::uint64_t>(in.word()) * 100'000;
        break;
      case 3:
        ring.reset();
        check(ring.count() == 0 && !ring.primed());
        break;
      case 4: {
        // A packet has 0 to 23,999 bytes; halving the size drops an odd last byte, and the copy
        // takes the bytes in native order.
        const auto packet = in.bytes(in.word() % 24'000);
        std::vector<std::int16_t> samples(packet.size() / 2);
        // The guard skips memcpy when the vector is empty, since its data pointer may then be
        // null.
        if (!samples.empty()) std::memcpy(samples.data(), packet.data(), samples.size() * 2);
        transport->receive(samples);
        check(transport->bufferedPlayoutFrames() <= RtcAudioTransport::kPlayoutCapacityFrames);
        break;
      }
      case 5: {
        // 960 16-bit samples take 1,920 bytes; the pull must report no error whether or not any
        // packets have arrived.
        std::vector<std::int16_t> out(960);
        AudioBufferView buffer{2, 1920, out.data()};
        check(transport->fillPlayoutData(0, {}, 0, 480, std::span(&buffer, 1)) == kAudioNoError);
        break;
      }
    }
    // Checked after every operation: the count never exceeds capacity, and the read position is
    // always a valid index.
    check(ring.count() <= DesktopAudioRing::kCapacityFrames);
    check(ring.readPosition() < DesktopAudioRing::kCapacityFrames);
  }
  return 0;
}
