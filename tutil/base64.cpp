/*
 * Encoding packs three bytes into a 24-bit number and emits it as four 6-bit indexes into the
 * alphabet; decoding reverses this through a lookup table built from the same alphabet.
 */
#include "tutil/base64.hpp"

#include <array>
#include <cstdint>

namespace tutil {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the other bits.
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte fills two characters, the second padded with zero bits: "M" (0x4D) gives indexes 19
  // and 16, so "TQ==".
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

tutil::Result<std::string> Base64Decode(std::string_view text) {
  std::array<int, 256> rev{};
  rev.fill(-1);
  for (int k = 0; k < 64; k++) rev[static_cast<unsigned char>(kAlphabet[k])] = k;
  // Line breaks are skipped, as a standard decoder does.
  std::string clean;
  clean.reserve(text.size());
  for (char ch : text)
    if (ch != '\r' && ch != '\n') clean += ch;
  // Offsets in the errors count characters after line breaks were removed; 10 characters report
  // byte 8.
  if (clean.size() % 4 != 0) return tutil::Fail("illegal base64 data at input byte " + std::to_string(clean.size() / 4 * 4));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      unsigned char ch = static_cast<unsigned char>(clean[i + k]);
      // Padding counts only in the last two places of the final group. Once one is seen, a
      // following alphabet character fails below, as in "TQ=x".
      if (ch == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad > 0 || rev[ch] < 0) return tutil::Fail("illegal base64 data at input byte " + std::to_string(i + k));
      v[k] = rev[ch];
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace tutil
