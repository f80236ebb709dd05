// Receive throughput of the file receiver (MB/s) against a plain write plus SHA-256 of the same bytes in
// the same run, and their ratio. The messages are encoded before timing, as they arrive already encoded.
#include "session/base64.h"
#include "session/digest.h"
#include "transfer/file_receiver.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

using namespace varnex;
// 64 MiB is 67,108,864 bytes: 7,281 whole 9,216-byte chunks and a last one of 7,168 bytes, so
// 7,282 chunk messages.
constexpr std::size_t kFileSize = 64 * 1024 * 1024;
constexpr const char* kId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

std::vector<std::uint8_t> content() {
  std::vector<std::uint8_t> bytes(kFileSize);
  std::uint32_t x = 12345;
  // Each byte is the top eight bits of a 32-bit linear congruential state that wraps modulo 2^32
  // from a fixed seed, so every run gets the same content.
  for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  return bytes;
}

// Builds the whole wire at once: a begin carrying the manifest with the whole file's SHA-256, one
// chunk message per piece with its offset, base64 data and own hash, then a commit, 7,284 messages
// for 64 MiB.
std::vector<std::string> messages(const std::vector<std::uint8_t>& bytes) {
  const auto message = [](std::string kind) {
    transfer::FileMessage m;
    m.sessionID = "bench";
    m.kind = std::move(kind);
    m.transferID = kId;
    return m;
  };
  std::vector<std::string> out;
  auto begin = message("begin");
  begin.manifest = transfer::FileManifest{kId, "bench.bin", static_cast<std::int64_t>(bytes.size()),
                                          transfer::hashHex(bytes)};
  out.push_back(*session::encodeJson(begin.toJson()));
  for (std::size_t at = 0; at < bytes.size(); at += 9216) {
    const auto chunk = std::span(bytes).subspan(at, std::min<std::size_t>(9216, bytes.size() - at));
    auto m = message("chunk");
    m.offset = static_cast<std::int64_t>(at);
    m.data = session::base64Encode(chunk);
    m.sha256 = transfer::hashHex(chunk);
    out.push_back(*session::encodeJson(m.toJson()));
  }
  out.push_back(*session::encodeJson(message("commit").toJson()));
  return out;
}

std::filesystem::path freshFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnex-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in the string's own buffer and creates the folder, so each pass
  // writes into an empty folder of its own.
  return ::mkdtemp(pattern.data());
}

double receiveSeconds(const std::vector<std::string>& wire) {
  const auto folder = freshFolder();
  // The receiver is opened before the clock starts, so only the decoding, checking and writing of
  // the messages is timed; any error reply aborts the run.
  auto receiver =
      *transfer::FileReceiver::open("bench", folder, transfer::FileTransferDirection::mobileToMac, false);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& text : wire) {
    if (receiver->consume(text).status == "error") std::abort();
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(folder);
  return seconds;
}

// The floor: the same bytes written in the same 9,216-byte pieces, hashed, and synced once.
double plainSeconds(const std::vector<std::uint8_t>& bytes) {
  const auto folder = freshFolder();
  const auto start = std::chrono::steady_clock::now();
  // The open is timed too, and O_EXCL holds because the folder was just made.
  const int fd = ::open((folder / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  session::Sha256Stream hasher;
  for (std::size_t at = 0; at < bytes.size(); at += 9216) {
    const auto chunk = std::span(bytes).subspan(at, std::min<std::size_t>(9216, bytes.size() - at));
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    hasher.update(chunk);
  }
  benchmark::DoNotOptimize(hasher.finishHex());
  ::fsync(fd);
  ::close(fd);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(folder);
  return seconds;
}

void BM_ReceiveVersusPlainWrite(benchmark::State& state) {
  // Static, so the content and the messages are built once, on the first call, before any timed
  // pass.
  static const auto bytes = content();
  static const auto wire = messages(bytes);
  double received = 0, plain = 0;
  bool receiveFirst = true;
  for (auto _ : state) {
    // Turn about, so that neither side always follows the other's deletion of its 64 MiB file.
    if (receiveFirst) received += receiveSeconds(wire);
    plain += plainSeconds(bytes);
    if (!receiveFirst) received += receiveSeconds(wire);
    receiveFirst = !receiveFirst;
  }
  // Decimal megabytes: 67.108864 per iteration, so six iterations count 402.65 MB for each side.
  const double megabytes = static_cast<double>(kFileSize) / 1e6 * static_cast<double>(state.iterations());
  state.counters["receive_MBps"] = megabytes / received;
  state.counters["plain_MBps"] = megabytes / plain;
  // Plain seconds over receive seconds equals receive MB/s over plain MB/s: 1 s for the plain
  // write against 2 s for the receiver gives 0.5.
  state.counters["ratio"] = plain / received;
}
// Six iterations with the order flipping each time: three with the receiver first and three with
// the plain write first.
BENCHMARK(BM_ReceiveVersusPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
