#include "update/update.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "appidentity/appidentity.hpp"
#include "tutil/clock.hpp"
#include "tutil/crash_path.hpp"
#include "tutil/json_limit.hpp"
#include "tutil/log.hpp"
#include "tutil/strings.hpp"
#include "update/semver.hpp"
#include "update/transfer.hpp"

// The update check: asks the service for a newer build and keeps the offer in the update fields.

namespace update {

namespace {

using transfer::CurlHandle;
using transfer::Watch;

constexpr size_t kMaxCheckBody = 16u << 20;

struct GetResult {
  long status = 0;
  std::string body;
};

size_t collectBody(char* p, size_t size, size_t n, void* ud) {
  auto* out = static_cast<std::string*>(ud);
  size_t len = size * n;
  if (out->size() + len > kMaxCheckBody) return 0;
  out->append(p, len);
  return len;
}

// The check runs every few minutes for months, so it keeps one handle: its receive buffer, its
// multi handle and its DNS cache stay from one check to the next instead of being built and freed
// each time; its new connection verifies against the process's shared trust store. Never
// destroyed: a check may still run while the process exits.
struct KeptHandle {
  std::timed_mutex mu;
  CurlHandle c;
};

KeptHandle& checkHandle() {
  static KeptHandle* const kept = new KeptHandle();
  return *kept;
}

tutil::Result<GetResult> httpGet(const std::string& url, const tutil::StopSignal* stop) {
  KeptHandle& kept = checkHandle();
  std::unique_lock lock(kept.mu, std::defer_lock);
  // On the crash path the faulting frame may hold the kept handle: a handle of its own then.
  std::optional<CurlHandle> own;
  if (!tutil::LockUnlessCrashing(lock)) own.emplace();
  CurlHandle& c = own ? *own : kept.c;
  if (c.h == nullptr) return tutil::Fail("curl init failed");
  // Nothing of the check before (options, pointers into its frame, its error text) stays.
  curl_easy_reset(c.h);
  c.errbuf[0] = '\0';
  transfer::configure(c, url);
  // A new connection for every check, as before: none is held open for the minutes between.
  curl_easy_setopt(c.h, CURLOPT_FORBID_REUSE, 1L);
  Watch w;
  w.stop = stop;
  transfer::watch(c, w);
  GetResult r;
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(c.h);
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &r.status);
  tutil::Result<GetResult> out = r;
  if (rc == CURLE_ABORTED_BY_CALLBACK && w.aborted) out = tutil::Fail(transfer::transferError(url, *w.aborted));
  else if (rc != CURLE_OK)
    out = tutil::Fail(transfer::transportError(c, rc, url));
  curl_easy_reset(c.h);  // drops the pointers to this frame's watch and body
  return out;
}

}  // namespace

void CheckUpdate(UpdateFields& driver, const std::string& deviceId, bool force) {
  driver.NoteCheckStarted();
  if (appidentity::AppBuildType() == "dev" && driver.settings.options.NU && !force) {
    tutil::Log("Skipping update check..");
    return;
  }
  const std::string appName = tutil::ToLower(appidentity::AppName());
  std::string suffix = "?appName=" + appName + "&platform=" + appidentity::GetAppPlatform() +
                       "&appArch=" + appidentity::AppArch() + "&appBuildType=" + appidentity::AppBuildType();
  if (!deviceId.empty()) suffix += "&zdid=" + deviceId;

  auto r = httpGet(driver.settings.apiBaseURL + "/api/v2/device/firmware" + suffix, driver.stopRequest.get());
  if (!r) {
    tutil::LogErrorln("Update check error,", r.error());
    return;
  }
  if (r->status != 200) {
    tutil::LogErrorln("Update check error,", r->status);
    return;
  }
  nlohmann::json j = tutil::ParseJSONOrDiscarded(r->body);
  if (j.is_discarded() || !j.is_object()) return;
  // Keys match without regard to case, as the service's decoder does.
  auto field = [&](const char* key) -> const nlohmann::json* {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      if (k.size() == std::char_traits<char>::length(key) &&
          std::equal(k.begin(), k.end(), key, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return &*it;
    }
    return nullptr;
  };
  const nlohmann::json* ver = field("Version");
  const nlohmann::json* forceVer = field("ForceVersion");
  if (ver == nullptr || ver->is_null()) return;
  if (!ver->is_string()) return;
  if (forceVer != nullptr && !forceVer->is_null() && !forceVer->is_boolean()) return;
  auto parsed = ParseSemVer(ver->get<std::string>());
  if (!parsed) return;

  std::unique_lock lk(driver.mu, std::defer_lock);
  if (!tutil::LockUnlessCrashing(lk)) {
    tutil::Log("Update check, offer not kept, the crashed code holds the update state.");
    return;
  }
  driver.hasUpdate = true;
  driver.forceVersion = forceVer != nullptr && forceVer->is_boolean() && forceVer->get<bool>();
  driver.updateVersion = parsed->String();
  driver.updatePayloadURI = driver.settings.apiBaseURL + "/api/v2/device/firmware-payload" + suffix;
}

}  // namespace update
