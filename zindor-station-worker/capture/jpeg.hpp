// Normalisation of webcam frames to baseline JPEG: Motion-JPEG (with the default Huffman tables
// put in front of its scan), other JPEG frames, and packed YUYV 4:2:2 are all re-encoded at
// quality 92.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "capture/capture_result.hpp"
#include "tutil/error.hpp"

namespace capture {

// V4L2 four-character pixel format code.
using PixelFormat = std::uint32_t;

constexpr PixelFormat FourCC(char a, char b, char c, char d) {
  return static_cast<PixelFormat>(static_cast<std::uint8_t>(a)) |
         (static_cast<PixelFormat>(static_cast<std::uint8_t>(b)) << 8) |
         (static_cast<PixelFormat>(static_cast<std::uint8_t>(c)) << 16) |
         (static_cast<PixelFormat>(static_cast<std::uint8_t>(d)) << 24);
}

inline constexpr PixelFormat kPixelFormatMJPG = FourCC('M', 'J', 'P', 'G');
inline constexpr PixelFormat kPixelFormatPJPG = FourCC('P', 'J', 'P', 'G');
inline constexpr PixelFormat kPixelFormatYUYV = FourCC('Y', 'U', 'Y', 'V');

// The four characters of a code ("MJPG"); unprintable bytes show as '?'.
std::string PixelFormatText(PixelFormat f);

// Quality of every re-encoded frame.
inline constexpr int kJpegQuality = 92;

// The DHT segment with the default Huffman tables of ITU-T T.81 Annex K (K.3 to K.6): marker,
// length 0x01A2, DC 0, DC 1, AC 0, AC 1.
std::span<const std::uint8_t> DefaultHuffmanTableSegment();

// The frame with the default Huffman table segment inserted in front of its first start-of-scan
// marker (FF DA). A frame without that marker is logged and returned unchanged.
Bytes addDHT(std::span<const std::uint8_t> frame);

// True when a DHT segment appears among the marker segments in front of the first scan, that is
// the frame brings Huffman tables of its own.
bool HasHuffmanTables(std::span<const std::uint8_t> frame);

// Largest frame accepted, whatever a device reports or a frame declares: each side at most
// kMaxFrameSide and at most kMaxFramePixels in all. The decoder's buffers are sized from these
// numbers, so a frame outside them fails before anything is allocated.
inline constexpr int kMaxFrameSide = 16384;
inline constexpr std::uint64_t kMaxFramePixels = 8192ull * 8192ull;

// Turns one frame of the given format into a baseline JPEG (quality 92). width and height are
// the frame size the device reported; they describe YUYV frames, and a JPEG frame (which
// carries its own size) may not declare more than that size (when one is given, that is
// positive) nor more than the maximum above.
tutil::Result<Bytes> encodeJpeg(std::span<const std::uint8_t> frame, int width, int height, PixelFormat format);

}  // namespace capture
