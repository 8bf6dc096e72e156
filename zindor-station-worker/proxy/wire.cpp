/*
 * Builds and parses the tunnel's binary messages. Encoding writes version and type, then two
 * fixed-width fields, so a payload starts at the same offset whatever the text lengths. Parsing
 * checks version and length before it reads any field, and reports a bad message through the
 * status instead of throwing.
 */
#include "proxy/wire.hpp"

#include <algorithm>

namespace proxy {

namespace {

void putField(std::string& out, std::string_view text, size_t width) {
  // Longer text is cut and shorter text padded: a 12-byte target gets 8 zero bytes in its 20-byte
  // field.
  std::string_view cut = text.substr(0, std::min(text.size(), width));
  out.append(cut);
  out.append(width - cut.size(), '\0');
}

std::string readField(std::string_view msg, size_t offset, size_t maxLen) {
  // substr throws when the offset lies past the end, so this case returns empty first.
  if (offset >= msg.size()) return {};
  std::string_view field = msg.substr(offset, std::min(maxLen, msg.size() - offset));
  size_t zero = field.find('\0');
  if (zero != std::string_view::npos) field = field.substr(0, zero);
  return std::string(field);
}

std::string encode(uint8_t type, std::string_view target, std::string_view clientID, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  out.push_back(static_cast<char>(kTunnelVersion));
  out.push_back(static_cast<char>(type));
  putField(out, target, kTargetField);
  putField(out, clientID, kClientField);
  out.append(payload);
  return out;
}

}  // namespace

std::string OpeningMessage() { return std::string("\x01\x01\x02\x03", 4); }
std::string KeepAliveMessage() { return std::string("\x01\x01", 2); }

std::string EncodeDataMessage(std::string_view target, std::string_view clientID, std::string_view payload) {
  return encode(kTypeData, target, clientID, payload);
}

std::string EncodeCloseMessage(std::string_view target, std::string_view clientID) {
  return encode(kTypeClose, target, clientID, {});
}

TunnelMessage ParseMessage(std::string_view msg) {
  TunnelMessage m;
  if (msg.size() < 2) {
    m.status = TunnelMessage::Status::TooShort;
    if (!msg.empty()) m.version = static_cast<uint8_t>(msg[0]);
    return m;
  }
  m.version = static_cast<uint8_t>(msg[0]);
  m.type = static_cast<uint8_t>(msg[1]);
  if (m.version != kTunnelVersion) {
    m.status = TunnelMessage::Status::BadVersion;
    return m;
  }
  // Other types, such as the two-byte keep-alive, pass with target, clientID and payload left
  // empty.
  if ((m.type == kTypeData && msg.size() < kHeaderSize) || (m.type == kTypeClose && msg.size() < kMinCloseSize)) {
    m.status = TunnelMessage::Status::TooShort;
    return m;
  }
  if (m.type == kTypeData || m.type == kTypeClose) {
    m.target = readField(msg, kTargetOffset, kTargetRead);
    m.clientID = readField(msg, kClientOffset, kClientRead);
  }
  // Unlike the copied target and clientID, payload is valid only while the caller keeps msg's
  // buffer. A message of exactly 32 bytes gives an empty payload.
  if (m.type == kTypeData) m.payload = msg.substr(kHeaderSize);
  return m;
}

}  // namespace proxy
