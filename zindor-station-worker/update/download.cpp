#include "update/update.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "tutil/files.hpp"
#include "tutil/format.hpp"
#include "tutil/log.hpp"
#include "tutil/syserr.hpp"
#include "update/transfer.hpp"

// The archive download: streams the answer into the archive file, refuses an answer that does not
// fit on the disk, and ends a stopped or too slow transfer.

namespace update {

namespace {

using transfer::CurlHandle;
using transfer::Watch;

tutil::Error badStatus(long status) { return tutil::Error(tutil::Sprintf("SC: %d", status), UpdateErrc::bad_status); }

struct DownloadSink {
  CurlHandle* c = nullptr;
  std::string path;
  int fd = -1;
  long status = 0;
  // Why the sink refused the answer: its status, its size, or the file's open or write.
  std::optional<tutil::Error> failed;

  // Whether the announced size fits in the free space of the file system that takes the path
  // (its nearest existing folder); an answer without a size passes.
  bool fits() {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(c->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced < 0) return true;
    std::string dir = tutil::DirName(path);
    struct statvfs vfs {};
    while (::statvfs(dir.c_str(), &vfs) != 0) {
      if (dir == "." || dir == "/" || dir.empty()) return true;
      dir = tutil::DirName(dir);
    }
    uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    if (static_cast<uint64_t>(announced) <= free) return true;
    failed = tutil::Error(tutil::Sprintf("update of %d bytes does not fit, %d bytes free in %s",
                                         static_cast<int64_t>(announced), free, dir),
                          UpdateErrc::no_space);
    return false;
  }

  // Creates the parent folder and the file; called when the first byte of a 200 answer arrives.
  bool open() {
    std::string dir = tutil::DirName(path);
    if (auto st = tutil::MkdirAll(dir, 0777); !st)
      tutil::LogErrorf("Error creating dir, download, %s, Err: %s", dir, st.error());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      failed = tutil::SysError("open", path, errno);
      return false;
    }
    return true;
  }
};

size_t writeDownload(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<DownloadSink*>(ud);
  size_t len = size * n;
  if (s->fd < 0) {
    curl_easy_getinfo(s->c->h, CURLINFO_RESPONSE_CODE, &s->status);
    if (s->status != 200) {
      s->failed = badStatus(s->status);
      return 0;
    }
    if (!s->fits() || !s->open()) return 0;
  }
  size_t left = len;
  while (left > 0) {
    ssize_t w = ::write(s->fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->failed = tutil::SysError("write", s->path, errno);
      return 0;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return len;
}

}  // namespace

const char* ErrorDomain(UpdateErrc) { return "update"; }

std::string_view ErrorKindText(UpdateErrc k) {
  switch (k) {
    case UpdateErrc::stopped: return "stopped on request";
    case UpdateErrc::too_slow: return "too slow";
    case UpdateErrc::bad_status: return "status not 200";
    case UpdateErrc::no_space: return "does not fit";
  }
  return "unknown";
}

DownloadResult DownloadFile(const std::string& path, const std::string& url, const tutil::StopSignal* stop,
                            DownloadProgress* progress) {
  DownloadResult res;
  // The figures --status shows are those of a download under way only.
  struct ProgressScope {
    DownloadProgress* p;
    explicit ProgressScope(DownloadProgress* progress) : p(progress) {
      if (p == nullptr) return;
      p->bytes.store(0);
      p->total.store(-1);
      p->active.store(true);
    }
    ~ProgressScope() {
      if (p != nullptr) p->active.store(false);
    }
  } progressScope(progress);
  CurlHandle c;
  if (c.h == nullptr) {
    res.err = tutil::Error("curl init failed");
    return res;
  }
  transfer::configure(c, url);
  Watch w;
  w.stop = stop;
  w.bounded = true;
  w.logProgress = true;
  w.progress = progress;
  transfer::watch(c, w);
  DownloadSink sink;
  sink.c = &c;
  sink.path = path;
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, writeDownload);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c.h);
  auto closeFile = [&]() {
    if (sink.fd >= 0) {
      ::close(sink.fd);
      sink.fd = -1;
    }
  };
  if (sink.failed) {
    closeFile();  // a write error leaves the file open
    res.err = std::move(sink.failed);
    return res;
  }
  auto failure = [&]() {
    if (rc == CURLE_ABORTED_BY_CALLBACK && w.aborted) return transfer::transferError(url, *w.aborted);
    return transfer::transportError(c, rc, url);
  };
  if (rc != CURLE_OK && sink.fd < 0) {
    res.err = failure();  // nothing was received
    return res;
  }
  if (rc == CURLE_OK && sink.fd < 0) {
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &sink.status);
    if (sink.status != 200) {
      res.err = badStatus(sink.status);
      return res;
    }
    if (!sink.open()) {  // an empty answer still makes an (empty) file
      res.err = std::move(sink.failed);
      return res;
    }
  }
  UpdateInstallInfo info;
  if (rc != CURLE_OK) {
    res.err = failure();
  } else if (::fsync(sink.fd) != 0) {
    res.err = tutil::SysError("sync", path, errno);
  }
  closeFile();
  if (!res.err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) info.size = static_cast<int64_t>(st.st_size);
  }
  res.info = info;
  return res;
}

}  // namespace update
