// Binary messages of the tunnel WebSocket. Every message starts with the protocol version (1) and
// the message type; data and close messages then carry the target address (20 bytes, zero
// padded) and the client identifier (10 bytes, zero padded); a data message's payload follows
// from byte 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proxy {

inline constexpr uint8_t kTunnelVersion = 1;
inline constexpr uint8_t kTypeData = 0;
inline constexpr uint8_t kTypeKeepAlive = 1;
inline constexpr uint8_t kTypeClose = 2;

inline constexpr size_t kTargetOffset = 2;
inline constexpr size_t kTargetField = 20;   // bytes written
inline constexpr size_t kTargetRead = 19;    // bytes read back (the last one is never read)
inline constexpr size_t kClientOffset = 22;
inline constexpr size_t kClientField = 10;
inline constexpr size_t kClientRead = 9;
inline constexpr size_t kHeaderSize = 32;    // data messages: payload starts here
inline constexpr size_t kMinCloseSize = 31;  // a close message needs the identifier's 9 bytes

// The bytes that open every session, and the keep-alive.
std::string OpeningMessage();    // 01 01 02 03
std::string KeepAliveMessage();  // 01 01

// A data message (header 01 00) with the payload, or a close message (01 02, 32 bytes).
std::string EncodeDataMessage(std::string_view target, std::string_view clientID, std::string_view payload);
std::string EncodeCloseMessage(std::string_view target, std::string_view clientID);

// One received message, as far as the reader understands it.
struct TunnelMessage {
  enum class Status {
    Ok,          // version 1 and, for data and close, long enough
    BadVersion,  // byte 0 is not 1 (version holds it)
    TooShort,    // a data message under 32 bytes, a close message under 31, or under 2 bytes
  };
  Status status = Status::Ok;
  uint8_t version = 0;
  uint8_t type = 0;
  std::string target;    // data and close: up to the first zero byte, at most 19 bytes
  std::string clientID;  // data and close: up to the first zero byte, at most 9 bytes
  std::string_view payload;  // data: bytes 32 onward (a view into the parsed buffer)
};

TunnelMessage ParseMessage(std::string_view msg);

}  // namespace proxy
