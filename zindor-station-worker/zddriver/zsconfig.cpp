#include "zddriver/zsconfig.hpp"

#include <array>

namespace zddriver {

DeviceIdentity DeviceIdentity::GetLostIdentity() const {
  DeviceIdentity id;
  id.ZDID = ZDIDLost;
  id.ZDToken = ZDTokenLost;
  id.ProvisionedAt = ProvisionedAtLost;
  return id;
}

namespace {

// Sets field to value; true when that changed it (absent texts compare equal).
bool Assign(OptText& field, const OptText& value) {
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace

bool ZSConfig::SetIdentity(const zddriver::DeviceIdentity& identity) {
  bool changed = false;
  zddriver::DeviceIdentity& cur = DeviceIdentity;
  if (identity.IsProvisioned()) {
    changed |= Assign(ZDID, identity.ZDID);
    changed |= Assign(cur.ZDID, identity.ZDID);
    changed |= Assign(cur.ZDPairKey, std::nullopt);
    changed |= Assign(cur.ZDPairURL, std::nullopt);
    changed |= Assign(cur.ZDToken, identity.ZDToken);
    changed |= Assign(cur.ProvisionedAt, identity.ProvisionedAt);
    changed |= Assign(cur.ZDIDLost, std::nullopt);
    changed |= Assign(cur.ZDTokenLost, std::nullopt);
    changed |= Assign(cur.ProvisionedAtLost, std::nullopt);
  } else {
    changed |= Assign(ZDID, std::nullopt);
    changed |= Assign(cur.ZDID, std::nullopt);
    changed |= Assign(cur.ZDPairKey, identity.ZDPairKey);
    changed |= Assign(cur.ZDPairURL, identity.ZDPairURL);
    changed |= Assign(cur.ZDToken, std::nullopt);
    changed |= Assign(cur.ProvisionedAt, std::nullopt);
    changed |= Assign(cur.ZDIDLost, identity.ZDIDLost);
    changed |= Assign(cur.ZDTokenLost, identity.ZDTokenLost);
    changed |= Assign(cur.ProvisionedAtLost, identity.ProvisionedAtLost);
  }
  return changed;
}

std::string EncodeZSConfig(const ZSConfig& c) { return zindorapisv2::EncodeJSON(c); }

std::pair<ZSConfig, std::optional<tutil::Error>> DecodeZSConfig(std::string_view text) {
  ZSConfig c;
  auto st = zindorapisv2::DecodeJSONInto(text, c);
  if (!st) return {std::move(c), st.error()};
  return {std::move(c), std::nullopt};
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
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
  if (clean.size() % 4 != 0) return tutil::Fail("illegal base64 data at input byte " + std::to_string(clean.size() / 4 * 4));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      unsigned char ch = static_cast<unsigned char>(clean[i + k]);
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

std::string StripAccessTokenPrefix(const std::string& token) {
  static const std::string kKey = "access_token=";
  size_t first = token.find(kKey);
  if (first == std::string::npos) return token;
  if (token.find(kKey, first + kKey.size()) != std::string::npos) return token;
  return token.substr(first + kKey.size());
}

}  // namespace zddriver
