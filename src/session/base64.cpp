#include "session/base64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace varnex::session {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();

// The 24 bits of one group of four alphabet characters; nullopt if any character is outside it.
std::optional<std::uint32_t> decodeGroup(const char* group) {
  const std::int32_t a = kDecode[static_cast<unsigned char>(group[0])];
  const std::int32_t b = kDecode[static_cast<unsigned char>(group[1])];
  const std::int32_t c = kDecode[static_cast<unsigned char>(group[2])];
  const std::int32_t d = kDecode[static_cast<unsigned char>(group[3])];
  if ((a | b | c | d) < 0) return std::nullopt;
  return (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
         (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
}

#if defined(__x86_64__)
// The vector decoders' tables, indexed by a character's high or low nibble.
// Per low nibble, the high nibbles that make an alphabet character: 0 -> "0Pp", 1..9 -> digits and
// letters, A -> "JZjz", B -> "+Kk", C..E -> upper and lower letters, F -> "/Oo".
alignas(16) constexpr std::uint8_t kValidHigh[16] = {0xA8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8,
                                                     0xF8, 0xF8, 0xF0, 0x54, 0x50, 0x50, 0x50, 0x54};
alignas(16) constexpr std::uint8_t kHighBit[16] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
// Per high nibble, what turns a character into its value: '+' 43 -> 62, digits 48 -> 52, 'A' 65 -> 0,
// 'a' 97 -> 26; '/' 47 -> 63 shares the high nibble of '+' and needs 3 less.
alignas(16) constexpr std::int8_t kOffset[16] = {0, 0, 19, 4, -65, -65, -71, -71};
// The three bytes of each 32-bit lane, most significant first; the last four bytes are left zero.
alignas(16) constexpr std::int8_t kOrder[16] = {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1};

template <class Byte>
__m128i table(const Byte (&bytes)[16]) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}

bool hasAvx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

bool hasSsse3() {
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
}

// Decodes 16 characters at a time while at least 16 remain before `end`, advancing `in` and `written`;
// false as soon as a block holds a character outside the alphabet ('=' included). Chunks of the file
// and clipboard channels are about 12 KiB of base64 each, which the scalar loop decodes far slower.
//
// Validity: a character is in the alphabet when bit (high nibble) is set in the mask for its low
// nibble; high nibbles 8 to 15 (non-ASCII) have no bit. Translation adds an offset chosen by the high
// nibble, with '/' (which shares its high nibble with '+') corrected separately.
__attribute__((target("ssse3"))) bool decodeBlocksSsse3(const char* text, std::size_t end, std::uint8_t* out,
                                                        std::size_t& in, std::size_t& written) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i validHigh = table(kValidHigh);
  const __m128i highBit = table(kHighBit);
  const __m128i offset = table(kOffset);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i slashCorrection = _mm_set1_epi8(-3);
  const __m128i joinPairs = _mm_set1_epi32(0x01400140);   // (a << 6) | b in each 16-bit half
  const __m128i joinHalves = _mm_set1_epi32(0x00011000);  // (ab << 12) | cd in each 32-bit lane
  const __m128i order = table(kOrder);
  for (; in + 16 <= end; in += 16, written += 12) {
    const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + in));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(input, 4), nibble);
    const __m128i low = _mm_and_si128(input, nibble);
    const __m128i allowed = _mm_and_si128(_mm_shuffle_epi8(validHigh, low), _mm_shuffle_epi8(highBit, high));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(allowed, _mm_setzero_si128())) != 0) return false;
    const __m128i shift = _mm_add_epi8(_mm_shuffle_epi8(offset, high),
                                       _mm_and_si128(_mm_cmpeq_epi8(input, slash), slashCorrection));
    const __m128i values = _mm_add_epi8(input, shift);
    const __m128i lanes = _mm_madd_epi16(_mm_maddubs_epi16(values, joinPairs), joinHalves);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written), _mm_shuffle_epi8(lanes, order));
  }
  return true;
}

// The same steps as decodeBlocksSsse3 on 32 characters, each 128-bit half with its own copy of the
// tables; the two halves' 12 bytes are then moved next to each other.
__attribute__((target("avx2"))) bool decodeBlocksAvx2(const char* text, std::size_t end, std::uint8_t* out,
                                                      std::size_t& in, std::size_t& written) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i validHigh = _mm256_broadcastsi128_si256(table(kValidHigh));
  const __m256i highBit = _mm256_broadcastsi128_si256(table(kHighBit));
  const __m256i offset = _mm256_broadcastsi128_si256(table(kOffset));
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i slashCorrection = _mm256_set1_epi8(-3);
  const __m256i joinPairs = _mm256_set1_epi32(0x01400140);
  const __m256i joinHalves = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_broadcastsi128_si256(table(kOrder));
  const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  for (; in + 32 <= end; in += 32, written += 24) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(input, 4), nibble);
    const __m256i low = _mm256_and_si256(input, nibble);
    const __m256i allowed =
        _mm256_and_si256(_mm256_shuffle_epi8(validHigh, low), _mm256_shuffle_epi8(highBit, high));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(allowed, _mm256_setzero_si256())) != 0) return false;
    const __m256i shift = _mm256_add_epi8(_mm256_shuffle_epi8(offset, high),
                                          _mm256_and_si256(_mm256_cmpeq_epi8(input, slash), slashCorrection));
    const __m256i values = _mm256_add_epi8(input, shift);
    const __m256i lanes = _mm256_madd_epi16(_mm256_maddubs_epi16(values, joinPairs), joinHalves);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(lanes, order), compact);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), packed);
  }
  return true;
}
#endif

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  // Written through a pointer into the sized string: per-character appends cost a capacity check each,
  // and signing encodes every payload.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* cursor = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    cursor[0] = kAlphabet[(group >> 18) & 63];
    cursor[1] = kAlphabet[(group >> 12) & 63];
    cursor[2] = kAlphabet[(group >> 6) & 63];
    cursor[3] = kAlphabet[group & 63];
    cursor += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    cursor[0] = kAlphabet[(group >> 18) & 63];
    cursor[1] = kAlphabet[(group >> 12) & 63];
    cursor[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    cursor[3] = '=';
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Room for the vector decoders' stores, which write 4 (or 8) bytes past the 12 (or 24) they decode.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 8);
  // Every group but the last must be four alphabet characters; only the last may carry padding.
  const std::size_t body = text.size() - 4;
  std::size_t in = 0;
  std::size_t written = 0;
#if defined(__x86_64__)
  if (hasAvx2() && !decodeBlocksAvx2(text.data(), body, out.data(), in, written)) return std::nullopt;
  if (hasSsse3() && !decodeBlocksSsse3(text.data(), body, out.data(), in, written)) return std::nullopt;
#endif
  for (; in < body; in += 4, written += 3) {
    const auto group = decodeGroup(text.data() + in);
    if (!group) return std::nullopt;
    out[written] = static_cast<std::uint8_t>(*group >> 16);
    out[written + 1] = static_cast<std::uint8_t>(*group >> 8);
    out[written + 2] = static_cast<std::uint8_t>(*group);
  }

  const char* last = text.data() + body;
  const int padding = last[3] != '=' ? 0 : last[2] != '=' ? 1 : 2;
  char group[4] = {last[0], last[1], padding == 2 ? 'A' : last[2], padding >= 1 ? 'A' : last[3]};
  const auto value = decodeGroup(group);
  if (!value) return std::nullopt;  // '=' elsewhere in the group is outside the alphabet
  // Non-zero bits under the padding would let two texts decode to the same bytes.
  if ((padding == 1 && (*value & 0xFF) != 0) || (padding == 2 && (*value & 0xFFFF) != 0)) return std::nullopt;
  out[written++] = static_cast<std::uint8_t>(*value >> 16);
  if (padding < 2) out[written++] = static_cast<std::uint8_t>(*value >> 8);
  if (padding < 1) out[written++] = static_cast<std::uint8_t>(*value);
  out.resize(written);
  return out;
}

}  // namespace varnex::session
