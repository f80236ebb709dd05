#pragma once

// What the streaming benchmarks share: clocks, the load line, per-thread CPU records, percentiles, the
// names of a pipeline's elements, and the frame stamp (a 32-bit number and its CRC-16 as 16x16 black or
// white blocks along the top of a picture, read back from a decoded luma plane).

#include <gst/gst.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnex::bench_support {

inline std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

inline std::int64_t threadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

inline std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

constexpr int kBlock = 16;

constexpr int kStampBits = 48;  // 32-bit frame number, then its CRC-16

constexpr int kStampWidth = kBlock * kStampBits;

inline std::uint16_t crc16(std::uint32_t value) {  // CRC-16/CCITT-FALSE over the four bytes, high first
  std::uint16_t crc = 0xFFFF;
  for (int shift = 24; shift >= 0; shift -= 8) {
    crc = static_cast<std::uint16_t>(crc ^ (((value >> shift) & 0xFF) << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// The frame number in a luma plane, or nothing when the blocks do not carry a valid stamp.
inline std::optional<std::uint32_t> readStamp(const std::uint8_t* luma, int stride, int width, int height) {
  if (luma == nullptr || width < kStampWidth || height < kBlock) return std::nullopt;
  std::uint64_t word = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    int sum = 0;  // the middle 8x8 of the block, away from edges the encoder smears
    for (int row = 4; row < 12; ++row) {
      const std::uint8_t* line = luma + static_cast<std::ptrdiff_t>(row) * stride + bit * kBlock + 4;
      for (int column = 0; column < 8; ++column) sum += line[column];
    }
    word = (word << 1) | (sum / 64 > 128 ? 1u : 0u);
  }
  const auto number = static_cast<std::uint32_t>(word >> 16);
  if (crc16(number) != static_cast<std::uint16_t>(word & 0xFFFF)) return std::nullopt;
  return number;
}

struct ThreadCpu {
  std::string name;
  std::int64_t cpuNs = 0;
};

inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The names of every element in the pipeline that holds `element`, nested bins included.
inline std::set<std::string> pipelineElementNames(GstElement* element) {
  std::set<std::string> names;
  GstElement* top = element;
  while (GstObject* parent = gst_object_get_parent(GST_OBJECT(top))) {
    if (top != element) gst_object_unref(top);
    top = GST_ELEMENT(parent);
  }
  if (!GST_IS_BIN(top)) return names;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(top));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    gchar* name = gst_object_get_name(GST_OBJECT(g_value_get_object(&item)));
    names.insert(name);
    g_free(name);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  if (top != element) gst_object_unref(top);
  return names;
}

}  // namespace varnex::bench_support
