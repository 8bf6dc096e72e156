#include "zddriver/provisioning.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "appidentity/appidentity.hpp"
#include "tutil/log.hpp"
#include "tutil/strings.hpp"
#include "tutil/syserr.hpp"
#include "tutil/timefmt.hpp"
#include "zddriver/netident.hpp"
#include "zddriver/service_calls.hpp"

namespace zddriver {

using namespace std::chrono_literals;

// Drops the colons and lowers the case, so "AA:0B" becomes "aa0b" and the key does not depend on
// how the address was written.
std::string provisionMacKey(const std::string& primaryMac) { return tutil::ToLower(tutil::ReplaceAll(primaryMac, ":", "")); }

// May return an empty name when the hostname is empty; the request then goes out without a device
// description.
std::string provisionDeviceName(const std::string& platform, const std::string& hostname,
                                const std::string& primaryMac) {
  if (platform == "hikvision") return primaryMac.empty() ? hostname : "hikvision-" + provisionMacKey(primaryMac);
  if (platform == "sast" && hostname == "localhost" && !primaryMac.empty()) return "azena-" + provisionMacKey(primaryMac);
  return hostname;
}

std::optional<std::string> provisionDeviceDescription(const std::string& platform,
                                                      const std::optional<std::string>& productName) {
  if (!productName || productName->empty()) return std::nullopt;
  if (platform == "axis") return "Axis " + *productName;
  if (platform == "hikvision") return "Hikvision " + *productName;
  return std::nullopt;
}

// Without an id no evidence is returned, at most a log line telling why. The id comes from the
// primary MAC, the hostname or the whole MAC list, depending on the platform.
EvidenceOutcome buildProvisionEvidence(const std::string& platform, const std::string& hostname,
                                       const std::optional<std::string>& hostnameErr,
                                       const std::string& primaryMac, const std::string& macList) {
  EvidenceOutcome out;
  zindorapisv2::DeviceProvisionEvidence ev;
  std::string id;
  if (platform == "sast") {
    id = primaryMac.empty() ? hostname : provisionMacKey(primaryMac);
    ev.IDSource = "mac";
    ev.IDScope = "azena";
    if (id.empty()) out.logLine = "Unable to query serial number, ";
  } else if (platform == "axis") {
    // The part after the last dash is the id: "cam-lobby-12ab" gives "12ab". A hostname without a
    // dash, or ending in one, gives no id.
    auto dash = hostname.rfind('-');
    if (dash != std::string::npos) id = hostname.substr(dash + 1);
    ev.IDSource = "hostname";
    ev.IDScope = "axis";
    if (id.empty()) {
      // Print-line items: each piece keeps its own blanks and is followed by one more.
      out.logLine = hostnameErr ? "Unable to query serial number, Err:  " + *hostnameErr + " " + hostname
                                : "Unable to query serial number,  " + hostname;
    }
  } else {
    id = macList;
    ev.IDSource = "mac";
    ev.IDScope = "default";
  }
  if (id.empty()) return out;
  ev.ID = id;
  ev.ContextToken = appidentity::DPPCT();
  out.evidence = ev;
  return out;
}

namespace {

zindorapisv2::ClientInfo OurClientInfo() {
  zindorapisv2::ClientInfo ci;
  ci.Name = appidentity::AppInternalName();
  ci.Version = appidentity::AppVersion();
  ci.Platform = appidentity::GetAppPlatform();
  ci.Arch = appidentity::AppArch();
  ci.BuildType = appidentity::AppBuildType();
  return ci;
}

// Only an empty hostname is looked into: the system is asked again just to learn the error, and a
// call that now succeeds yields none.
std::optional<std::string> HostnameError(const std::string& hostname) {
  if (!hostname.empty()) return std::nullopt;
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return tutil::ErrnoText(errno);
  return std::nullopt;
}

}  // namespace

void DoNotProvisionedDeviceQuery(DeviceLifetimeState& d) {
  d.run.SetExchangeInProgress(true);
  tutil::Logln("Query device provision..");
  const std::string platform = appidentity::GetAppPlatform();
  NetIdentity net = d.netIdentity(platform == "axis");

  std::string name = provisionDeviceName(platform, net.hostname, net.primaryMac);
  auto description = provisionDeviceDescription(platform, d.report.HostInfo().ProductName);

  if (!d.report.HasProvisionEvidence()) {
    auto ev = buildProvisionEvidence(platform, net.hostname, HostnameError(net.hostname), net.primaryMac, net.macList);
    if (ev.logLine) tutil::Logln(*ev.logLine);
    d.report.SetProvisionEvidence(ev.evidence);
  }
  ProvisionResponsePtr last = d.answers.Provision();
  zindorapisv2::DeviceProvisionEvidence evidence = d.report.ProvisionEvidence(last ? last->TempProvisionToken
                                                                                   : std::nullopt);

  zindorapisv2::DeviceQueryProvisionRequest req;
  req.DeviceType = "Station";
  req.ProvisionEvidence = evidence;
  if (!name.empty()) {
    zindorapisv2::DeviceDescriptionRequest desc;
    desc.Name = name;
    desc.Description = description;
    req.DeviceDescription = desc;
  }
  zindorapisv2::DeviceClientStatus status;
  status.StartedAt = d.settings.workerStartedAt;
  if (d.memLogText) status.Log = d.memLogText();
  req.DeviceStatus = status;
  req.ClientInfo = OurClientInfo();
  req.HostDeviceInfo = d.report.HostInfoForProvisioning(net);

  auto r = serviceQueryProvision(d.clients.Device(), req, 60s, d.StopSignal());
  if (!r.ok()) {
    tutil::LogErrorf("Device provision error, SC: %d, Err: %s", r.statusCode, r.errText());
    d.answers.SetProvisionError(tutil::Sprintf("SC: %d, Err: %s", r.statusCode, r.errText()));
    d.conn.Record({.reached = false});
    d.answers.SetProvision(nullptr);
    d.run.SetExchangeInProgress(false);
    return;
  }
  d.conn.Record({.reached = true, .recordPing = true});
  auto answer = std::make_shared<const zindorapisv2::DeviceQueryProvisionResponse>(std::move(r.result));
  d.answers.SetProvision(answer);
  d.answers.SetProvisionError("");

  bool checkRestore = true;
  if (answer->ProvisionState == "Active") {
    checkRestore = false;
    const auto* prop = (answer->Device && answer->Device->Prop) ? &*answer->Device->Prop : nullptr;
    if (prop == nullptr || !prop->ID) {
      // Nothing to form an identity from: the device stays unprovisioned.
      tutil::LogWarnln("Device provision answer without device id, ProvisionState:", answer->ProvisionState);
    } else {
      tutil::Logf("Device provisioned, ZDID: %s", *prop->ID);
      DeviceIdentity id;
      id.ZDID = prop->ID;
      id.ZDToken = prop->ZDToken.value_or("");
      id.ProvisionedAt = tutil::FormatTimeLong(Device_GetNowTimeUTC());
      d.OnSetIdentity(id, false);
      d.answers.SetProvision(nullptr);
    }
  } else {
    tutil::Logln("Device not provisioned, provision it here : " + answer->PairURL.value_or(""));
    DeviceIdentity cur = d.store.Identity();
    DeviceIdentity pairing;
    pairing.ZDPairKey = answer->PairKey;
    pairing.ZDPairURL = answer->PairURL;
    pairing.ZDIDLost = cur.ZDIDLost;
    pairing.ZDTokenLost = cur.ZDTokenLost;
    pairing.ProvisionedAtLost = cur.ProvisionedAtLost;
    d.OnSetIdentity(pairing, false);
  }

  if (checkRestore) {
    DeviceIdentity cur = d.store.Identity();
    if (cur.HasLostIdentity() && Device_TimeSince(d.lostIdentityCheckedAt.load()) > 5min) {
      d.lostIdentityCheckedAt.store(Device_GetNowMono());
      if (CheckIfIdentityIsRestored(d)) {
        d.OnSetIdentity(cur.GetLostIdentity(), false);
        d.answers.SetProvision(nullptr);
      }
    }
  }
  d.run.SetExchangeInProgress(false);
}

}  // namespace zddriver
