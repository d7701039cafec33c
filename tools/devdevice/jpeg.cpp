/*
 * Turns a grayscale pixel callback into a complete baseline JPEG held in a string, and draws the
 * test picture fed to it. EncodeGrayJpeg appends the header segments straight to the string, then
 * handles the picture in 8x8 blocks, left to right and top to bottom: sample, cosine transform,
 * quantise, Huffman-code. BitWriter appends the coded bits to that same string, so the headers
 * must be complete before its first bit and its last byte flushed before the end marker. The
 * tables written to the headers are also the ones used for coding, which keeps the decoder in
 * step.
 */
#include "devdevice/jpeg.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace edge::devdevice {
namespace {

// Maps a position in coefficient scan order to row * 8 + column; position 2, for instance, gives
// 8, which is row 1, column 0.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The example luminance quantisation table, in natural order.
constexpr uint8_t kQuant[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};

// The example luminance Huffman tables: code counts per length 1..16, then the symbols.
constexpr uint8_t kDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The counts must add up to the number of symbols below: here 37 codes of up to 15 bits plus 0x7d
// = 125 of 16 bits make 162.
constexpr uint8_t kAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kAcVals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

struct Code {
  uint16_t bits = 0;
  uint8_t len = 0;
};

// Canonical Huffman codes from the counts per length, indexed by symbol.
std::vector<Code> BuildCodes(const uint8_t* counts, const uint8_t* symbols) {
  std::vector<Code> codes(256);
  uint16_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < counts[len - 1]; ++i) {
      codes[symbols[k++]] = {code, static_cast<uint8_t>(len)};
      ++code;
    }
    code = static_cast<uint16_t>(code << 1);
  }
  return codes;
}

// Packs bits into bytes, highest bit first. It holds a reference to the output string, which must
// outlive it; up to seven bits wait in acc_ until Finish. Markers must bypass it, because Flush
// would put a zero after their FF.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void Put(uint32_t bits, int len) {
    for (int i = len - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((bits >> i) & 1));
      if (++n_ == 8) Flush();
    }
  }
  // Pads the last byte with one bits.
  void Finish() {
    while (n_ != 0) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | 1);
      if (++n_ == 8) Flush();
    }
  }

 private:
  void Flush() {
    out_ += static_cast<char>(acc_);
    if (acc_ == 0xFF) out_ += '\0';  // a data byte FF is followed by a stuffed zero
    acc_ = 0;
    n_ = 0;
  }
  std::string& out_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

// The magnitude category of v and its bits (negative values as one's complement).
int Category(int v) {
  int a = std::abs(v), c = 0;
  while (a) {
    ++c;
    a >>= 1;
  }
  return c;
}
// Gives the low cat bits to send after the category code. For v = -5, cat is 3 and the result is
// -5 + 8 - 1 = 2, sent as 010; +5 is sent as 101. A leading 0 thus tells the decoder the value is
// negative.
uint32_t Magnitude(int v, int cat) {
  return static_cast<uint32_t>(v >= 0 ? v : v + (1 << cat) - 1);
}

void Put16(std::string& out, int v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

}  // namespace

std::string EncodeGrayJpeg(int width, int height, const std::function<uint8_t(int, int)>& pixel) {
  // Sizes below 1 become 8 and a width of 100 becomes 104, so the callback is also asked for
  // pixels beyond the requested edge. Sizes over the limit are cropped, not scaled.
  width = std::clamp((width + 7) / 8 * 8, 8, 2048);
  height = std::clamp((height + 7) / 8 * 8, 8, 2048);
  std::string out;
  out += "\xFF\xD8";  // start of image
  // The explicit length keeps the embedded zero bytes, at which a plain literal would end.
  out += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  out += "\xFF\xDB";  // quantisation table 0
  // Segment lengths count their own two bytes but not the marker: 2 + 1 table id + 64 entries =
  // 67.
  Put16(out, 67);
  out += '\0';
  // The header carries the table in zigzag order, while the division below uses natural order.
  for (int k = 0; k < 64; ++k) out += static_cast<char>(kQuant[kZigzag[k]]);
  out += "\xFF\xC0";  // baseline frame, 1 component
  Put16(out, 11);
  out += '\x08';
  Put16(out, height);
  Put16(out, width);
  out += std::string("\x01\x01\x11\x00", 4);
  auto table = [&](int cls, const uint8_t* bits, const uint8_t* vals, int nvals) {
    out += "\xFF\xC4";
    Put16(out, 2 + 1 + 16 + nvals);
    out += static_cast<char>(cls << 4);
    for (int i = 0; i < 16; ++i) out += static_cast<char>(bits[i]);
    for (int i = 0; i < nvals; ++i) out += static_cast<char>(vals[i]);
  };
  table(0, kDcBits, kDcVals, 12);
  table(1, kAcBits, kAcVals, 162);
  out += "\xFF\xDA";  // start of scan
  Put16(out, 8);
  out += std::string("\x01\x01\x00\x00\x3F\x00", 6);

  const auto dc = BuildCodes(kDcBits, kDcVals);
  const auto ac = BuildCodes(kAcBits, kAcVals);
  double cosines[8][8];
  for (int x = 0; x < 8; ++x) {
    for (int u = 0; u < 8; ++u) cosines[x][u] = std::cos((2 * x + 1) * u * std::numbers::pi / 16);
  }
  BitWriter bw(out);
  int prev_dc = 0;
  for (int by = 0; by < height; by += 8) {
    for (int bx = 0; bx < width; bx += 8) {
      double px[8][8];
      for (int y = 0; y < 8; ++y) {
        // Centres the samples on zero, giving -128 to 127.
        for (int x = 0; x < 8; ++x) px[y][x] = pixel(bx + x, by + y) - 128.0;
      }
      int q[64];
      for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
          double s = 0;
          for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) s += px[y][x] * cosines[x][u] * cosines[y][v];
          }
          double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1,
                 cv = v == 0 ? std::numbers::sqrt2 / 2 : 1;
          // A flat block of 240 has samples of 112, so s = 7168; scaling by 1/2 and 1/4 gives 896,
          // and dividing by 16 stores 56.
          q[v * 8 + u] = static_cast<int>(std::lround(s * cu * cv / 4 / kQuant[v * 8 + u]));
        }
      }
      // The DC value is sent as the difference from the previous block's, starting from 0, so
      // blocks must be coded in scan order.
      int diff = q[0] - prev_dc;
      prev_dc = q[0];
      int cat = Category(diff);
      bw.Put(dc[cat].bits, dc[cat].len);
      bw.Put(Magnitude(diff, cat), cat);
      int run = 0;
      for (int k = 1; k < 64; ++k) {
        int c = q[kZigzag[k]];
        if (c == 0) {
          ++run;
          continue;
        }
        // The symbol has four bits for the run. Twenty zeros before a 3 become one 0xF0, then
        // symbol 0x42 (run 4, category 2) and bits 11.
        while (run > 15) {
          bw.Put(ac[0xF0].bits, ac[0xF0].len);  // sixteen zeros
          run -= 16;
        }
        int ccat = Category(c);
        int sym = (run << 4) | ccat;
        bw.Put(ac[sym].bits, ac[sym].len);
        bw.Put(Magnitude(c, ccat), ccat);
        run = 0;
      }
      // Zeros at the tail need just this one code. When coefficient 63 is nonzero it is left out,
      // as the decoder already has a full block.
      if (run > 0) bw.Put(ac[0x00].bits, ac[0x00].len);  // end of block
    }
  }
  bw.Finish();
  out += "\xFF\xD9";  // end of image
  return out;
}

std::string EventPicture(int seq) {
  constexpr int kW = 96, kH = 64;
  return EncodeGrayJpeg(kW, kH, [seq](int x, int y) -> uint8_t {
    // A door (dark, with a light handle) in a light frame, on a diagonal gradient.
    bool frame = x >= 34 && x < 62 && y >= 10 && y < 58;
    bool door = x >= 37 && x < 59 && y >= 13 && y < 58;
    bool handle = x >= 53 && x < 56 && y >= 33 && y < 37;
    // Each mark is 4 pixels wide with a gap of 2, so seq = 2 fills columns 4-7 and 10-13. The cap
    // of 15 ends the row at column 91, inside the picture; zero or less draws none.
    bool mark = y >= 3 && y < 7 && x >= 4 && x < 4 + 6 * std::min(seq, 15) && (x - 4) % 6 < 4;
    if (mark || handle) return 240;
    if (door) return 60;
    if (frame) return 200;
    // Peaks at 90 + 158 * 100 / 160 = 188, so it fits a byte and stays darker than the frame and
    // marks.
    return static_cast<uint8_t>(90 + (x + y) * 100 / (kW + kH));
  });
}

}  // namespace edge::devdevice
