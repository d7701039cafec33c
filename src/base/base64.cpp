// Table-driven standard base64. Event bodies of several MiB pass through here on the
// hot path, so both directions work on whole groups without per-byte appends.
#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace edge {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value.
struct PairTable {
  std::array<uint16_t, 4096> v{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      const auto hi = static_cast<unsigned char>(kAlphabet[i >> 6]);
      const auto lo = static_cast<unsigned char>(kAlphabet[i & 63]);
      // Stored in memory order: first character at the lower address.
      v[i] = static_cast<uint16_t>(hi | (lo << 8));
    }
  }
};
constexpr PairTable kPairs;

// Decoded value of every byte, 0xFF outside the alphabet.
struct DecodeTable {
  std::array<uint8_t, 256> v{};
  constexpr DecodeTable() {
    for (auto& x : v) x = 0xFF;
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

// The decoded value of a character already shifted into place for each of the four
// positions of a group; bit 31 marks a byte outside the alphabet.
struct ShiftedTables {
  std::array<uint32_t, 256> t[4]{};
  constexpr ShiftedTables() {
    for (int c = 0; c < 256; ++c) {
      const uint8_t v = kDecode.v[c];
      for (int k = 0; k < 4; ++k) {
        t[k][c] = v == 0xFF ? 0x80000000u : uint32_t(v) << (18 - 6 * k);
      }
    }
  }
};
constexpr ShiftedTables kShifted;

// The three low bytes of v, most significant first, in memory order.
uint32_t ByteSwapped24(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    return ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
  } else {
    return v << 8;
  }
}

Error Corrupt(size_t at) { return Error(Sprintf("illegal base64 data at input byte %d", at)); }

uint64_t LoadBE64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__GNUC__) || defined(__clang__)
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
#else
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | p[i];
    v = r;
  }
#endif
  return v;
}

// Encodes n bytes (a multiple of 3 is not required) into dst, which has room for
// (n + 2) / 3 * 4 characters.
void EncodeInto(char* dst, const unsigned char* src, size_t n) {
  size_t i = 0;
  // Six input bytes (read as eight) give eight characters per step.
  for (; i + 8 <= n; i += 6) {
    const uint64_t v = LoadBE64(src + i);
    const uint16_t a = kPairs.v[(v >> 52) & 0xFFF];
    const uint16_t b = kPairs.v[(v >> 40) & 0xFFF];
    const uint16_t c = kPairs.v[(v >> 28) & 0xFFF];
    const uint16_t d = kPairs.v[(v >> 16) & 0xFFF];
    std::memcpy(dst, &a, 2);
    std::memcpy(dst + 2, &b, 2);
    std::memcpy(dst + 4, &c, 2);
    std::memcpy(dst + 6, &d, 2);
    dst += 8;
  }
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8) | src[i + 2];
    const uint16_t a = kPairs.v[v >> 12];
    const uint16_t b = kPairs.v[v & 0xFFF];
    std::memcpy(dst, &a, 2);
    std::memcpy(dst + 2, &b, 2);
    dst += 4;
  }
  if (const size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t(src[i]) << 16;
    if (rest == 2) v |= uint32_t(src[i + 1]) << 8;
    dst[0] = kAlphabet[(v >> 18) & 63];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    dst[3] = '=';
  }
}

}  // namespace

void Base64EncodeTo(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  const size_t len = (bytes.size() + 2) / 3 * 4;
  // (The size passed to the callback is not relied on: libstdc++ 12 passes the capacity.)
  out.resize_and_overwrite(start + len, [&](char* p, size_t) {
    EncodeInto(p + start, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return start + len;
  });
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Base64EncodeTo(out, bytes);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string out;
  // No zero-filling: every byte up to the final size is written below.
  const size_t room = n / 4 * 3 + 4;
  out.resize_and_overwrite(room, [room](char*, size_t) { return room; });
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  size_t o = 0;
  size_t i = 0;
  // Two groups per step; a 32-bit store writes three bytes (and one that is overwritten).
  while (i + 8 <= n) {
    const uint32_t x = kShifted.t[0][src[i]] | kShifted.t[1][src[i + 1]] |
                       kShifted.t[2][src[i + 2]] | kShifted.t[3][src[i + 3]];
    const uint32_t y = kShifted.t[0][src[i + 4]] | kShifted.t[1][src[i + 5]] |
                       kShifted.t[2][src[i + 6]] | kShifted.t[3][src[i + 7]];
    if ((x | y) & 0x80000000u) break;
    const uint32_t bx = ByteSwapped24(x);
    const uint32_t by = ByteSwapped24(y);
    std::memcpy(dst + o, &bx, 4);
    std::memcpy(dst + o + 3, &by, 4);
    o += 6;
    i += 8;
  }
  // Whole groups of four alphabet characters; a group with padding or a bad byte (and a
  // short last group) is left to the exact path below.
  while (i + 4 <= n) {
    const uint8_t a = kDecode.v[src[i]], b = kDecode.v[src[i + 1]], c = kDecode.v[src[i + 2]],
                  d = kDecode.v[src[i + 3]];
    if ((a | b | c | d) == 0xFF) break;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
    dst[o] = static_cast<unsigned char>(v >> 16);
    dst[o + 1] = static_cast<unsigned char>(v >> 8);
    dst[o + 2] = static_cast<unsigned char>(v);
    o += 3;
    i += 4;
  }
  // The last group, as Go's decodeQuantum treats it (without its newline skipping).
  if (i < n) {
    uint8_t q[4] = {0, 0, 0, 0};
    size_t j = 0;
    size_t si = i;
    size_t dlen = 4;
    for (; j < 4; ++j) {
      if (si == n) {
        // Padding is required: a short group is corrupt where it began.
        return Fail(Corrupt(si - j));
      }
      const unsigned char in = src[si++];
      const uint8_t val = kDecode.v[in];
      if (val != 0xFF) {
        q[j] = val;
        continue;
      }
      if (in != '=') return Fail(Corrupt(si - 1));
      if (j < 2) return Fail(Corrupt(si - 1));
      if (j == 2) {
        if (si == n) return Fail(Corrupt(n));
        if (src[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      if (si < n) return Fail(Corrupt(si));
      dlen = j;
      break;
    }
    const uint32_t v =
        (uint32_t(q[0]) << 18) | (uint32_t(q[1]) << 12) | (uint32_t(q[2]) << 6) | q[3];
    const unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16),
                                    static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v)};
    for (size_t k = 0; k + 1 < dlen; ++k) dst[o++] = bytes[k];
  }
  out.resize(o);
  return out;
}

}  // namespace edge
