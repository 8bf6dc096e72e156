/*
 * Keeps the identity fields of the station configuration consistent and turns the configuration to
 * and from JSON. SetIdentity changes only the decoded identity and the zdId copy, so the caller
 * has to renew DeviceIdentityAsString before EncodeZSConfig, or the written zdPd still carries the
 * earlier identity.
 */
#include "zddriver/zsconfig.hpp"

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

// Clears the pairing and lost fields for a provisioned identity and the issued fields for any
// other. An identity with a ZDID but no ZDToken counts as unprovisioned, so its ZDID and
// ProvisionedAt are not taken over.
bool ZSConfig::SetIdentity(const zddriver::DeviceIdentity& identity) {
  bool changed = false;
  zddriver::DeviceIdentity& cur = DeviceIdentity;
  if (identity.IsProvisioned()) {
    // The |= does not short-circuit, so the later fields are assigned even after an earlier one
    // has changed.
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

std::string StripAccessTokenPrefix(const std::string& token) {
  static const std::string kKey = "access_token=";
  size_t first = token.find(kKey);
  if (first == std::string::npos) return token;
  // For example "x access_token=abc" gives "abc", while "access_token=a access_token=b" comes back
  // whole.
  if (token.find(kKey, first + kKey.size()) != std::string::npos) return token;
  return token.substr(first + kKey.size());
}

}  // namespace zddriver
