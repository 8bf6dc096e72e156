// Layout of the tunnel messages: written fields are cut and zero padded, read fields stop at the
// first zero byte and never take the last byte of their field.
#include <gtest/gtest.h>

#include "proxy/wire.hpp"

namespace proxy {
namespace {

using namespace std::string_literals;

TEST(TunnelWire, FixedMessages) {
  EXPECT_EQ(OpeningMessage(), "\x01\x01\x02\x03"s);
  EXPECT_EQ(KeepAliveMessage(), "\x01\x01"s);
  auto ka = ParseMessage(KeepAliveMessage());
  EXPECT_EQ(ka.status, TunnelMessage::Status::Ok);
  EXPECT_EQ(ka.type, kTypeKeepAlive);
}

TEST(TunnelWire, DataMessageLayout) {
  std::string m = EncodeDataMessage("127.0.0.1:80", "c1", "GET /");
  ASSERT_EQ(m.size(), 32u + 5u);
  EXPECT_EQ(m.substr(0, 2), "\x01\x00"s);
  EXPECT_EQ(m.substr(2, 20), "127.0.0.1:80"s + std::string(8, '\0'));
  EXPECT_EQ(m.substr(22, 10), "c1"s + std::string(8, '\0'));
  EXPECT_EQ(m.substr(32), "GET /");
  auto p = ParseMessage(m);
  EXPECT_EQ(p.status, TunnelMessage::Status::Ok);
  EXPECT_EQ(p.target, "127.0.0.1:80");
  EXPECT_EQ(p.clientID, "c1");
  EXPECT_EQ(p.payload, "GET /");
}

TEST(TunnelWire, CloseMessageLayout) {
  std::string m = EncodeCloseMessage("10.0.0.2:554", "abc");
  ASSERT_EQ(m.size(), 32u);
  EXPECT_EQ(m.substr(0, 2), "\x01\x02"s);
  auto p = ParseMessage(m);
  EXPECT_EQ(p.status, TunnelMessage::Status::Ok);
  EXPECT_EQ(p.type, kTypeClose);
  EXPECT_EQ(p.target, "10.0.0.2:554");
  EXPECT_EQ(p.clientID, "abc");
  EXPECT_TRUE(p.payload.empty());
  // A close message needs only 31 bytes (the identifier's last byte is never read).
  EXPECT_EQ(ParseMessage(m.substr(0, 31)).status, TunnelMessage::Status::Ok);
  EXPECT_EQ(ParseMessage(m.substr(0, 31)).clientID, "abc");
}

TEST(TunnelWire, FieldLengthsRoundTrip) {
  struct Case {
    std::string target, client;
    std::string wantTarget, wantClient;
  };
  const std::string t19 = "192.168.100.200:808";   // 19
  const std::string t20 = "192.168.100.200:8080";  // 20
  const std::string t25 = t20 + "12345";
  const Case cases[] = {
      {t19, "123456789", t19, "123456789"},            // fits: arrives intact
      {t20, "1234567890", t20.substr(0, 19), "123456789"},  // full field: last byte never read
      {t25, "1234567890ABC", t20.substr(0, 19), "123456789"},  // cut when written, then read as 19/9
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string m = EncodeDataMessage(c.target, c.client, "p");
    ASSERT_EQ(m.size(), 33u) << c.target;
    if (c.target.size() >= 20) {
      EXPECT_EQ(m.substr(2, 20), c.target.substr(0, 20));
    }
    if (c.client.size() >= 10) {
      EXPECT_EQ(m.substr(22, 10), c.client.substr(0, 10));
    }
    auto p = ParseMessage(m);
    EXPECT_EQ(p.target, c.wantTarget) << c.target;
    EXPECT_EQ(p.clientID, c.wantClient) << c.client;
    EXPECT_EQ(p.payload, "p");
  }
}

TEST(TunnelWire, ReadStopsAtFirstZeroByte) {
  std::string m = "\x01\x00"s + "1.2.3.4:5\0junk"s + std::string(20 - 14, 'z') + "id\0xx"s + std::string(5, 'y') + "data";
  ASSERT_EQ(m.size(), 36u);
  auto p = ParseMessage(m);
  EXPECT_EQ(p.target, "1.2.3.4:5");
  EXPECT_EQ(p.clientID, "id");
  EXPECT_EQ(p.payload, "data");
}

TEST(TunnelWire, InvalidMessages) {
  struct Case {
    std::string msg;
    TunnelMessage::Status want;
    int version;
  };
  const Case cases[] = {
      {"\x02\x00"s + std::string(30, '\0'), TunnelMessage::Status::BadVersion, 2},
      {"\x00\x01"s, TunnelMessage::Status::BadVersion, 0},
      {"\x01\x00"s + std::string(29, '\0'), TunnelMessage::Status::TooShort, 1},  // data of 31 bytes
      {"\x01\x02"s + std::string(28, '\0'), TunnelMessage::Status::TooShort, 1},  // close of 30 bytes
      {"\x01"s, TunnelMessage::Status::TooShort, 1},
      {""s, TunnelMessage::Status::TooShort, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseMessage(c.msg);
    EXPECT_EQ(p.status, c.want) << c.msg.size();
    EXPECT_EQ(p.version, c.version) << c.msg.size();
  }
  // Unknown types are accepted (and then ignored by the reader), whatever their length.
  EXPECT_EQ(ParseMessage("\x01\x07"s).status, TunnelMessage::Status::Ok);
  // A data message of exactly 32 bytes has an empty payload.
  auto empty = ParseMessage(EncodeDataMessage("a:1", "b", ""));
  EXPECT_EQ(empty.status, TunnelMessage::Status::Ok);
  EXPECT_TRUE(empty.payload.empty());
}

}  // namespace
}  // namespace proxy
