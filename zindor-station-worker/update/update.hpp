// Worker self-update: the firmware check, download, signature check, unpacking and the version
// directive that makes the runner start the new version.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/worker_settings.hpp"
#include "tutil/clock.hpp"
#include "tutil/error.hpp"

namespace update {

// The update's kinds of failure that have no errno value (a download's errno failures carry their
// errno value).
enum class UpdateErrc {
  stopped = 1,  // a stop request of the process ended the transfer
  too_slow,     // the download took longer than its bound (kDownloadGrace, kDownloadMinRate)
  bad_status,   // the service answered with another status than 200 ("SC: 404")
  no_space,     // the announced archive does not fit in the free space of its folder
};

const char* ErrorDomain(UpdateErrc);
std::string_view ErrorKindText(UpdateErrc k);

// The signing key of this build (hex of the raw 32-byte Ed25519 key, or PEM); empty: no check.
std::string UpdatePublicKey();

// How far the archive download has come (the download writes, --status reads).
struct DownloadProgress {
  std::atomic<bool> active{false};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> total{-1};  // announced size, -1 when unknown
};

// The update's state, owned by the device driver. The check fills the offer, the install reads it
// and clears it when it ends; installedUpdate never goes back to false.
struct UpdateFields {
  explicit UpdateFields(settings::WorkerSettings workerSettings);
  UpdateFields(const UpdateFields&) = delete;
  UpdateFields& operator=(const UpdateFields&) = delete;

  // The service's address, the version directive's path and the options, as start-up set them.
  const settings::WorkerSettings settings;

  // Guards the four offer fields. The crash path's forced update only tries it (a faulting frame
  // may hold it) and leaves the attempt out when it is held.
  std::timed_mutex mu;
  bool hasUpdate = false;
  bool forceVersion = false;
  std::string updateVersion;     // canonical dotted version
  std::string updatePayloadURI;  // the archive's URL
  std::atomic<bool> installedUpdate{false};
  // Fired by a stop request of the process: a check or download under way ends at once.
  tutil::StopSignalPtr stopRequest = tutil::NewStopSignal();
  // The key an archive's signature is checked against before it is unpacked; empty: no check.
  std::string publicKey = UpdatePublicKey();
  DownloadProgress download;

  // ---- check times (the check, the install and the supervision loop; the crash path only tries
  // the lock: a faulting frame may hold it) ----
  // Marks the start of a check of this process (the period of the periodic check).
  void NoteCheckStarted();
  tutil::MonoTime LastCheckAt();  // the process's start until the first check
  // The last completed check as the version directive keeps it (across restarts).
  void SetStoredLastCheckAt(tutil::Time at);
  tutil::Time StoredLastCheckAt();
  // Whether a read of the version directive found none (stays set once it did).
  bool VersionConfigMissing() const { return versionConfigMissing_.load(); }
  void NoteVersionConfigMissing() { versionConfigMissing_.store(true); }

 private:
  std::timed_mutex checkTimesMu_;
  tutil::MonoTime lastCheckAt_;    // guarded by checkTimesMu_
  tutil::Time storedLastCheckAt_;  // guarded by checkTimesMu_
  std::atomic<bool> versionConfigMissing_{false};
};

// The download of an archive may take kDownloadGrace plus its size at kDownloadMinRate (bytes a
// second; a real link is faster), the size being the announced one or the bytes received when
// that is more. Longer transfers are abandoned.
inline constexpr std::chrono::seconds kDownloadGrace{60};
inline constexpr int64_t kDownloadMinRate = 4096;

struct UpdateInstallInfo {
  int64_t size = -1;  // bytes of the downloaded archive, -1 when unknown
  std::string version;
};

// Asks the service for a newer build; deviceId is the device identifier when there is one.
void CheckUpdate(UpdateFields& driver, const std::string& deviceId, bool force);
// Downloads, checks and unpacks the offered version. Always returns 0: the outcome is
// installedUpdate.
int InstallUpdate(UpdateFields& driver, bool force);

// What an unpacked file is called until it is whole (then renamed to its own name).
inline constexpr std::string_view kUnpackingSuffix = ".zspart";

// Removes the temporaries that an install killed while it unpacked a file or wrote a version
// marker left in the update folders ("./update" on the camera platforms, else every folder beside
// the running version's), when modified before `before`.
void RemoveStaleUpdateTemporaries(const std::string& platform, tutil::Time before);

// Logs once at start-up whether update archives are checked against a signing key.
void LogUpdateVerificationMode(const std::string& publicKey = UpdatePublicKey());

struct DownloadResult {
  std::optional<UpdateInstallInfo> info;
  std::optional<tutil::Error> err;
};
// GETs url and streams the body into path, within the bound above; stop (may be null) ends the
// transfer at once. The progress is logged ("Update, downloading, ...") every tenth of the
// announced size and every 30 s, and kept in progress when given.
DownloadResult DownloadFile(const std::string& path, const std::string& url, const tutil::StopSignal* stop = nullptr,
                            DownloadProgress* progress = nullptr);

struct UnzipResult {
  std::vector<std::string> paths;
  std::optional<tutil::Error> err;
};
// Unpacks every entry of the archive below dest. Entries whose path is absolute or leaves dest are
// refused ("<target>: illegal file path"); permission bits are masked to 0777.
UnzipResult Unzip(const std::string& archivePath, const std::string& dest);

// Checks the archive's signed manifest with the given public key (hex of the raw 32-byte Ed25519
// key, or PEM): the signature over "zs.manifest", and that every other file of the archive is
// listed with its SHA-256 and every listed file is present.
tutil::Status VerifyUpdateArchive(const std::string& archivePath, const std::string& publicKey);

}  // namespace update
