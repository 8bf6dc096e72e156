#include "update/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appidentity/appidentity.hpp"
#include "tutil/clock.hpp"
#include "tutil/crash_path.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/net/url.hpp"
#include "tutil/process.hpp"
#include "tutil/syserr.hpp"
#include "update/semver.hpp"
#include "update/version_config.hpp"

// The install of an offered version: download it next to the running one, check its signature,
// unpack it, make its programs executable and direct the runner to it.

namespace update {

namespace {

bool platformIn(const std::string& p, std::initializer_list<const char*> set) {
  for (const char* s : set)
    if (p == s) return true;
  return false;
}

std::string underscored(std::string v) {
  std::replace(v.begin(), v.end(), '.', '_');
  return v;
}

// Recursive walk in lexical order; fn gets every entry that is not a directory.
tutil::Status walkFiles(const std::string& dir, const std::function<void(const std::string&)>& fn) {
  // A directory that fails while being read fails the walk: its files would stay without the
  // execute permission.
  auto read = tutil::ReadDirNames(dir);
  if (!read) return tutil::Fail(read.error());
  std::vector<std::string> names = std::move(*read);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return tutil::Fail(tutil::SysError("lstat", p, errno));
    if (S_ISDIR(st.st_mode)) {
      auto r = walkFiles(p, fn);
      if (!r) return r;
    } else {
      fn(p);
    }
  }
  return {};
}

// The offer as the check left it.
struct Offer {
  std::string version;
  std::string payloadURI;
  bool forceVersion = false;
};

// None on the crash path when the faulting frame holds the update state.
std::optional<Offer> takeOffer(UpdateFields& driver) {
  std::unique_lock lk(driver.mu, std::defer_lock);
  if (!tutil::LockUnlessCrashing(lk)) return std::nullopt;
  return Offer{driver.updateVersion, driver.updatePayloadURI, driver.forceVersion};
}

// Runs last on every way out of the install: the offer is cleared and the check time stored.
struct OfferEnd {
  UpdateFields& d;
  ~OfferEnd() {
    {
      std::unique_lock lk(d.mu, std::defer_lock);
      if (tutil::LockUnlessCrashing(lk)) {
        d.hasUpdate = false;
        d.updateVersion.clear();
        d.updatePayloadURI.clear();
      }
    }
    tutil::Time now = tutil::Now();
    d.SetStoredLastCheckAt(now);
    if (auto err = validateVersionConfig(d, std::nullopt, now))
      tutil::LogErrorln("Error writing update timestamp, ", *err);
  }
};

// Whether the offered version is installed: not the running one, and not lower unless forced.
bool wanted(const Offer& offer, bool force) {
  const std::string& current = appidentity::AppVersion();
  if (offer.version.empty() || offer.version == current) {
    if (force) tutil::Logln("Update, none, ", offer.version);
    return false;
  }
  auto newVer = ParseSemVer(offer.version);
  if (!newVer) {
    tutil::LogErrorln("Error parsing new version,", newVer.error());
    return false;
  }
  auto curVer = ParseSemVer(current);
  bool lower = curVer && CompareSemVer(*newVer, *curVer) < 0;
  if (lower) {
    if (!offer.forceVersion) {
      tutil::Logf("Update, old, %s -> %s", current, offer.version);
      return false;
    }
    tutil::Logf("Update, downgrade, %s -> %s", current, offer.version);
  } else {
    tutil::Logf("Update, new, %s -> %s", current, offer.version);
  }
  return true;
}

// Where the version goes: "./update" on the camera platforms, else a folder beside the running
// version named after it ("../1_0_821").
struct UpdatePaths {
  std::string dir;
  std::string archive;  // dir + "/update.zrx"
  std::string marker;   // dir + "/update.config"
};

UpdatePaths pathsFor(const std::string& platform, const std::string& version) {
  UpdatePaths p;
  p.dir = platformIn(platform, {"axis", "hikvision", "sast"}) ? std::string("./update") : "../" + underscored(version);
  p.archive = p.dir + "/update.zrx";
  p.marker = p.dir + "/update.config";
  return p;
}

// Downloads the archive; a failed download leaves neither the partial archive nor an empty folder.
bool downloadArchive(const UpdatePaths& paths, const std::string& payloadURI, const tutil::StopSignal* stop,
                     DownloadProgress* progress) {
  DownloadResult dl = DownloadFile(paths.archive, payloadURI, stop, progress);
  if (dl.err) {
    // The partial archive goes at once; buffered frames are never deleted to make room for an
    // update (the update can wait for the next check).
    tutil::LogErrorf("Error get update, Uri: %s, Err: %s", tutil::net::RedactURL(payloadURI), *dl.err);
    if (::unlink(paths.archive.c_str()) != 0 && errno != ENOENT)
      tutil::LogErrorln("Unable to remove update file, ", tutil::SysError("remove", paths.archive, errno));
    (void)::rmdir(paths.dir.c_str());  // only when the download left it empty
    return false;
  }
  tutil::Logf("Update, got, Size: %d", dl.info ? dl.info->size : int64_t{-1});
  return true;
}

// Runs on every way out once the archive is on disk, before the offer's end: the archive goes;
// a failed install takes its folder with it, a refused archive its (then empty) folder.
struct ArchiveCleanup {
  const std::string& archive;
  const std::string& dir;
  bool failed = false;
  bool refused = false;
  ~ArchiveCleanup() {
    if (::unlink(archive.c_str()) != 0 && errno != ENOENT)
      tutil::LogErrorln("Unable to remove update file, ", tutil::SysError("remove", archive, errno));
    if (failed) {
      if (auto st = tutil::RemoveAll(dir); !st) tutil::LogErrorln("Unable to remove update dir, ", st.error());
    } else if (refused) {
      (void)::rmdir(dir.c_str());  // only when the download left it empty
    }
  }
};

// The archive's signature, when there is a signing key.
bool signatureAccepted(const std::string& archive, const std::string& key) {
  if (!key.empty()) {
    if (auto st = VerifyUpdateArchive(archive, key); !st) {
      tutil::LogErrorln("Update refused, signature check failed,", st.error());
      return false;
    }
  }
  return true;
}

// Unpacks the archive into its folder and writes the folder's version marker.
bool unpack(const UpdatePaths& paths, const std::string& version) {
  UnzipResult uz = Unzip(paths.archive, paths.dir);
  if (uz.err) {
    tutil::LogErrorln("Error unloading update, ", *uz.err);
    return false;
  }
  std::string marker = "{\n\"version\": \"" + version + "\"\n}\n";
  if (auto st = tutil::WriteFileAtomic(paths.marker, marker, 0644); !st)
    tutil::LogErrorf("Error writing version config, %s, %s", paths.marker, st.error());
  return true;
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Puts the permission change of a file on disk (chmod is another program).
void syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// chmod +x on every file of the folder, each synced before the version directive may name the
// programs (the archive, about to go, is not). False when one failed or the folder could not be
// walked: a program that cannot be made executable cannot be started, so the running version stays.
bool makeExecutable(const std::string& dir, const std::string& archive) {
  bool failed = false;
  auto walked = walkFiles(dir, [&](const std::string& path) {
    tutil::ProcessOptions po;
    po.args = {"chmod", "+x", path};
    po.output = tutil::OutputMode::Combined;
    po.timeLimit = std::chrono::seconds(30);
    tutil::ProcessResult pr = tutil::RunProcess(po);
    if (!pr.Succeeded()) {
      std::string err = pr.error ? pr.error->What() : tutil::Sprintf("exit status %d", pr.exitCode);
      printLine(tutil::Sprintf("Unable to set execute permission on, Output: '%s', Path: %s, Err: %s", pr.output, path, err));
      failed = true;
    } else if (tutil::CleanPath(path) != tutil::CleanPath(archive)) {
      syncFile(path);
    }
  });
  if (!walked) {
    printLine(tutil::Sprintln("Unable to walk update dir,", walked.error()) + "\n");
    failed = true;
  }
  if (failed) tutil::LogErrorln("Update, not installed, unable to make the update executable,", dir);
  return !failed;
}

}  // namespace

namespace {

// The marker's temporaries in dir, and the files left half unpacked below it.
void removeStaleInUpdateFolder(const std::string& dir, const std::string& marker, tutil::Time before) {
  (void)tutil::RemoveStaleWriteTemporaries(dir, {marker}, before);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec),
      end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().ends_with(kUnpackingSuffix))
      (void)tutil::RemoveStaleWriteTemporary(it->path().string(), before);
}

}  // namespace

void RemoveStaleUpdateTemporaries(const std::string& platform, tutil::Time before) {
  const std::string marker = tutil::BaseName(pathsFor(platform, "0.0.0").marker);
  if (platformIn(platform, {"axis", "hikvision", "sast"})) {
    removeStaleInUpdateFolder(pathsFor(platform, "0.0.0").dir, marker, before);
    return;
  }
  auto versions = tutil::ReadDirNames("..");
  if (!versions) return;
  for (const std::string& v : *versions) {
    const std::string dir = tutil::JoinPath("..", v);
    if (tutil::IsDirectory(dir)) removeStaleInUpdateFolder(dir, marker, before);
  }
}

int InstallUpdate(UpdateFields& driver, bool force) {
  const std::optional<Offer> taken = takeOffer(driver);
  if (!taken) {
    tutil::Log("Update, skipped, the crashed code holds the update state.");
    return 0;
  }
  const Offer& offer = *taken;
  OfferEnd offerEnd{driver};
  if (!wanted(offer, force)) return 0;

  const std::string platform = appidentity::GetAppPlatform();
  const UpdatePaths paths = pathsFor(platform, offer.version);
  if (!downloadArchive(paths, offer.payloadURI, driver.stopRequest.get(), &driver.download)) return 0;

  ArchiveCleanup cleanup{paths.archive, paths.dir};
  if (!signatureAccepted(paths.archive, driver.publicKey)) {
    cleanup.refused = true;
    return 0;
  }
  if (!unpack(paths, offer.version)) return 0;
  if (platformIn(platform, {"axis", "dahua", "linux", "hikvision"}) && !makeExecutable(paths.dir, paths.archive)) {
    cleanup.failed = true;
    return 0;
  }

  // The camera platforms start the unpacked folder themselves; elsewhere the version directive
  // tells the runner to start the new version.
  if (platformIn(platform, {"axis", "sast", "hikvision", "dahua"})) {
    driver.installedUpdate = true;
    tutil::Log("Update, installed.");
    return 0;
  }
  if (auto err = validateVersionConfig(driver, offer.version, std::nullopt)) {
    tutil::LogErrorln("Error writing new version file,", *err);
    cleanup.failed = true;
    return 0;
  }
  tutil::Log("Update, installed.");
  driver.installedUpdate = true;
  return 0;
}

}  // namespace update
