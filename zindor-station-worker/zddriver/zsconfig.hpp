// The station file zs.config and the device identity it carries.
//
// zs.config (JSON, keys in this order): "zdPd" (the identity, Base64 of its JSON), "zdId",
// "zdToken" (older layout; read and removed), "deployedAt" (older name of the installation time),
// "provisionedAt" (installation time), "lastPingAt", "version", "offlineConfig". Every field is
// optional and written only when present.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tutil/error.hpp"
#include "tutil/time.hpp"
#include "zindor-apis-v2/models/json.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace zddriver {

using OptText = std::optional<std::string>;

// The identity that the service issued (or the pairing data while there is none).
struct DeviceIdentity {
  OptText ZDID;               // "zdId"
  OptText ZDToken;            // "zdToken": bearer token of the device
  OptText ZDPairKey;          // "zdPairKey"
  OptText ZDPairURL;          // "zdPairUrl"
  OptText ProvisionedAt;      // "provisionedAt": pairing time, FormatTimeLong text
  OptText ZDIDLost;           // "zdIdLost": the identity the service rejected last
  OptText ZDTokenLost;        // "zdTokenLost"
  OptText ProvisionedAtLost;  // "provisionedAtLost"

  // ZDID and ZDToken both present (an empty text counts as present).
  bool IsProvisioned() const { return ZDID.has_value() && ZDToken.has_value(); }
  bool HasLostIdentity() const { return ZDTokenLost.has_value(); }
  // The lost identity as an identity of its own (ZDID, ZDToken, ProvisionedAt only).
  DeviceIdentity GetLostIdentity() const;
  // The bearer token: ZDToken, or "" when absent.
  std::string OAuthToken() const { return ZDToken.value_or(std::string()); }
  bool operator==(const DeviceIdentity&) const = default;
};

// The offline cache kept in the station file.
struct OfflineConfig {
  std::optional<tutil::Time> UpdatedAt;                             // "updatedAt": kept as found
  std::optional<zindorapisv2::DevicePingResponse> DevicePingResponse;  // last good ping answer
  std::optional<std::vector<zindorapisv2::FeedInfo>> FeedInfoResponses;  // one per feed
  bool operator==(const OfflineConfig&) const = default;
};

struct ZSConfig {
  OptText DeviceIdentityAsString;  // "zdPd"
  zddriver::DeviceIdentity DeviceIdentity;  // decoded zdPd; never written as such
  OptText ZDID;                    // "zdId": copy of the identity's ZDID
  OptText ZDToken;                 // "zdToken": older layout only
  OptText DeployedAt;              // "deployedAt": older name of ProvisionedAt
  OptText ProvisionedAt;           // "provisionedAt": installation time (RFC 3339 with fraction)
  std::optional<tutil::Time> LastPingAt;  // "lastPingAt": last successful contact
  OptText Version;                 // "version": AppVersion of the last writer
  std::optional<zddriver::OfflineConfig> OfflineConfig;  // "offlineConfig"

  bool IsProvisioned() const { return DeviceIdentity.IsProvisioned(); }
  // Copies an identity into the configuration; true when anything changed.
  bool SetIdentity(const zddriver::DeviceIdentity& identity);
};

constexpr auto JsonFields(std::type_identity<DeviceIdentity>) {
  using R = DeviceIdentity;
  using zindorapisv2::JField;
  return std::tuple{JField("zdId", &R::ZDID),
                    JField("zdToken", &R::ZDToken),
                    JField("zdPairKey", &R::ZDPairKey),
                    JField("zdPairUrl", &R::ZDPairURL),
                    JField("provisionedAt", &R::ProvisionedAt),
                    JField("zdIdLost", &R::ZDIDLost),
                    JField("zdTokenLost", &R::ZDTokenLost),
                    JField("provisionedAtLost", &R::ProvisionedAtLost)};
}

constexpr auto JsonFields(std::type_identity<OfflineConfig>) {
  using R = OfflineConfig;
  using zindorapisv2::JField;
  using zindorapisv2::JPlainTime;
  return std::tuple{JPlainTime("updatedAt", &R::UpdatedAt),
                    JField("devicePingResponse", &R::DevicePingResponse),
                    JField("feedInfoResponses", &R::FeedInfoResponses)};
}

constexpr auto JsonFields(std::type_identity<ZSConfig>) {
  using R = ZSConfig;
  using zindorapisv2::JField;
  using zindorapisv2::JPlainTime;
  return std::tuple{JField("zdPd", &R::DeviceIdentityAsString),
                    zindorapisv2::JUnencoded(&R::DeviceIdentity),
                    JField("zdId", &R::ZDID),
                    JField("zdToken", &R::ZDToken),
                    JField("deployedAt", &R::DeployedAt),
                    JField("provisionedAt", &R::ProvisionedAt),
                    JPlainTime("lastPingAt", &R::LastPingAt),
                    JField("version", &R::Version),
                    JField("offlineConfig", &R::OfflineConfig)};
}

// Encodes the whole file (the identity only inside "zdPd", which must already be set).
std::string EncodeZSConfig(const ZSConfig& c);
// Decodes the file text; on error the record holds what could be decoded.
std::pair<ZSConfig, std::optional<tutil::Error>> DecodeZSConfig(std::string_view text);

// The token text after "access_token=" when it occurs exactly once; else the text unchanged.
std::string StripAccessTokenPrefix(const std::string& token);

}  // namespace zddriver
