// The tunnel's binary message parser. A message that parses as data or close must read back the
// same after being written again, and a data payload must lie inside the message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "proxy/wire.hpp"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  proxy::TunnelMessage m = proxy::ParseMessage(msg);
  if (m.status != proxy::TunnelMessage::Status::Ok) return 0;
  Check(m.target.size() <= proxy::kTargetRead && m.clientID.size() <= proxy::kClientRead, "field lengths");
  if (m.type == proxy::kTypeData) {
    Check(m.payload.data() >= msg.data() && m.payload.data() + m.payload.size() == msg.data() + msg.size(),
          "the payload is the end of the message");
    const std::string again = proxy::EncodeDataMessage(m.target, m.clientID, m.payload);
    auto back = proxy::ParseMessage(again);  // its payload is a view into again
    Check(back.status == proxy::TunnelMessage::Status::Ok && back.type == proxy::kTypeData &&
              back.target == m.target && back.clientID == m.clientID && back.payload == m.payload,
          "a data message reads back");
  } else if (m.type == proxy::kTypeClose) {
    auto back = proxy::ParseMessage(proxy::EncodeCloseMessage(m.target, m.clientID));
    Check(back.status == proxy::TunnelMessage::Status::Ok && back.type == proxy::kTypeClose &&
              back.target == m.target && back.clientID == m.clientID,
          "a close message reads back");
  }
  return 0;
}
