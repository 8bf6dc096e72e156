/*
 * Finds, fetches, checks and stages a new version of the worker. CheckUpdate leaves the service's
 * answer in UpdateFields under driver.mu; InstallUpdate copies it, downloads the archive, verifies
 * it if a signing key is set, unpacks it into an update folder and sets installedUpdate as the
 * sign of success. CheckUpdate therefore has to come first, and InstallUpdate clears the answer on
 * every way out. Both transfers share one curl setup and a progress watch that obeys the stop
 * signal.
 */
#include "zsw/update.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "appidentity/appidentity.hpp"
#include "appidentity/build_settings.hpp"
#include "tutil/clock.hpp"
#include "tutil/files.hpp"
#include "tutil/json_limit.hpp"
#include "tutil/log.hpp"
#include "tutil/net/curl_setup.hpp"
#include "tutil/process.hpp"
#include "tutil/timefmt.hpp"
#include "zsw/globals.hpp"
#include "zsw/semver.hpp"
#include "zsw/update_files.hpp"
#include "zsw/version_config.hpp"

namespace zsw {

namespace {

constexpr const char* kManifestName = "zs.manifest";
constexpr const char* kSignatureName = "zs.manifest.sig";
// 16 MiB, or 16,777,216 bytes: the most memory the answer to an update check may take.
constexpr size_t kMaxCheckBody = 16u << 20;

std::mutex gHookMu;
std::function<void(int64_t)> gFreeSpace;

std::mutex gKeyMu;
// Guarded by gKeyMu. No value means the key of the build applies, whereas an override holding an
// empty string still counts and switches the signature check off.
std::optional<std::string> gKeyOverride;

// ---- HTTP (libcurl) -------------------------------------------------------------------------

struct CurlHandle {
  // Stays null when curl_easy_init fails, so users test it before setting options.
  CURL* h = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlHandle() {
    tutil::net::InitCurlOnce();
    h = curl_easy_init();
  }
  ~CurlHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
  // A copy would clean up the same handle twice, and curl would still write its messages into the
  // first object's buffer.
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
};

// The network layer's defaults: certificate verification against the trust store, TLS 1.2 at
// least, 30 s to connect and shake hands, redirects to HTTPS followed, the proxy of the
// environment, and a transfer that moves no byte for two minutes abandoned.
void configure(CurlHandle& c, const std::string& url) {
  tutil::net::SetUpCurl(c.h, url, tutil::net::CurlOptions{});
  // libcurl keeps this pointer and writes to it during the transfer; buffer and handle live in one
  // object, so neither outlasts the other.
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, c.errbuf);
}

// Progress of a transfer: a stop request ends it at once; a download also ends when it has
// taken longer than its bound (kDownloadGrace plus its size at kDownloadMinRate).
struct Watch {
  // Null means that the transfer cannot be stopped on request.
  const tutil::StopSignal* stop = nullptr;
  bool bounded = false;
  tutil::Time started{};
  std::string abortReason;  // set when the watch ended the transfer
};

// Called by curl during the transfer. A nonzero return makes curl_easy_perform end with
// CURLE_ABORTED_BY_CALLBACK, and abortReason tells the caller which of the two rules ended it.
int watchProgress(void* ud, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watch*>(ud);
  if (w->stop != nullptr && w->stop->Fired()) {
    w->abortReason = "stopped on request";
    return 1;
  }
  if (!w->bounded) return 0;
  // curl reports a total of 0 while the size is unknown, so the bytes received so far stand in and
  // the allowance grows with them.
  int64_t size = std::max<int64_t>(dltotal, dlnow);
  // An announced size can be anything: the allowance saturates at a century.
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  // The cap is 3,153,600,000 seconds. Even counted in nanoseconds that is about 3.15e18, below the
  // 64-bit limit of about 9.22e18.
  tutil::Duration allowed = kDownloadGrace + std::chrono::seconds(std::min(size / kDownloadMinRate, kMaxSeconds));
  tutil::Duration took = tutil::Since(w->started);
  if (took > allowed) {
    w->abortReason = tutil::Sprintf("too slow: %d of %d bytes after %s, %s allowed", static_cast<int64_t>(dlnow),
                                    static_cast<int64_t>(dltotal), tutil::FormatDuration(took), tutil::FormatDuration(allowed));
    return 1;
  }
  return 0;
}

// Starts the clock, so it belongs right before the transfer. curl keeps the address of w, which
// must live until curl_easy_perform returns.
void watch(CurlHandle& c, Watch& w) {
  w.started = tutil::Now();
  // curl leaves progress reporting off by default, and without this line the callback would not be
  // called.
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &w);
}

tutil::Error transportError(const CurlHandle& c, CURLcode rc, const std::string& url) {
  // The buffer holds the more detailed text, but curl may leave it empty; the generic text for the
  // code then serves.
  std::string detail = c.errbuf[0] != '\0' ? std::string(c.errbuf) : std::string(curl_easy_strerror(rc));
  return tutil::Error("Get \"" + url + "\": " + detail);
}

// Any HTTP status counts as a result here, so a 404 comes back with its body and the caller has to
// look at status.
struct GetResult {
  long status = 0;
  std::string body;
};

size_t collectBody(char* p, size_t size, size_t n, void* ud) {
  auto* out = static_cast<std::string*>(ud);
  size_t len = size * n;
  // Returning fewer bytes than offered makes curl abandon the transfer with a write error. The
  // test comes before the append, so the body never grows past the limit, while a body of exactly
  // 16 MiB still passes.
  if (out->size() + len > kMaxCheckBody) return 0;
  out->append(p, len);
  return len;
}

tutil::Result<GetResult> httpGet(const std::string& url, const tutil::StopSignal* stop) {
  CurlHandle c;
  if (c.h == nullptr) return tutil::Fail("curl init failed");
  configure(c, url);
  Watch w;
  w.stop = stop;
  watch(c, w);
  GetResult r;
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(c.h);
  // Tested before the general case so that the log names the watch's reason instead of curl's
  // generic abort text.
  if (rc == CURLE_ABORTED_BY_CALLBACK && !w.abortReason.empty())
    return tutil::Fail(tutil::Error("Get \"" + url + "\": " + w.abortReason));
  if (rc != CURLE_OK) return tutil::Fail(transportError(c, rc, url));
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

// ---- signature check ------------------------------------------------------------------------

struct PkeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;

// Accepts two spellings of an Ed25519 key: a PEM block, recognised by its BEGIN line, or 64 hex
// digits in which whitespace is ignored. The caller owns the returned key through PkeyPtr.
tutil::Result<PkeyPtr> loadPublicKey(const std::string& key) {
  if (key.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    if (bio == nullptr) return tutil::Fail("public key: out of memory");
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (k == nullptr || EVP_PKEY_id(k) != EVP_PKEY_ED25519) {
      // k may be null here, which EVP_PKEY_free accepts; a key of another type has to be released
      // before the refusal.
      EVP_PKEY_free(k);
      return tutil::Fail("public key: not an Ed25519 PEM key");
    }
    return PkeyPtr(k);
  }
  std::string hex;
  for (char ch : key)
    if (!std::isspace(static_cast<unsigned char>(ch))) hex += ch;
  // An Ed25519 public key is 32 bytes, hence 64 digits; the exact length also keeps the indexing
  // below in range.
  if (hex.size() != 64) return tutil::Fail("public key: expected 64 hex digits");
  unsigned char raw[32];
  for (size_t i = 0; i < 32; i++) {
    auto nib = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return tutil::Fail("public key: expected 64 hex digits");
    // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
    raw[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw);
  if (k == nullptr) return tutil::Fail("public key: not a valid Ed25519 key");
  return PkeyPtr(k);
}

struct ZipDel {
  // Closes the archive without writing anything back, which suits one opened read-only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDel>;

tutil::Result<ZipPtr> openZip(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) {
    zip_error_t ze;
    // A failed zip_open leaves no archive object to ask, only a code. The message is copied into
    // msg before zip_error_fini releases the error object.
    zip_error_init_with_code(&ze, err);
    std::string msg = "open " + path + ": " + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return tutil::Fail(msg);
  }
  return ZipPtr(z);
}

std::string zipErr(zip_t* z, const std::string& what) {
  return what + ": " + zip_strerror(z);
}

// Reads an entry in chunks, handing each to fn. Error when the entry cannot be read whole.
tutil::Status readEntry(zip_t* z, zip_uint64_t idx, const std::string& name,
                        const std::function<tutil::Status(const char*, size_t)>& fn) {
  zip_file_t* f = zip_fopen_index(z, idx, 0);
  if (f == nullptr) return tutil::Fail(zipErr(z, "open entry " + name));
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    // A negative count is a read error and zero is the end of the entry; the entry is closed on
    // both ways out.
    if (n < 0) {
      std::string msg = std::string("read entry ") + name + ": " + zip_file_strerror(f);
      zip_fclose(f);
      return tutil::Fail(msg);
    }
    if (n == 0) break;
    auto st = fn(buf, static_cast<size_t>(n));
    // A refusal by fn ends the reading at once, and its status is passed on unchanged.
    if (!st) {
      zip_fclose(f);
      return st;
    }
  }
  if (zip_fclose(f) != 0) return tutil::Fail(zipErr(z, "close entry " + name));
  return {};
}

tutil::Result<std::string> readEntryWhole(zip_t* z, zip_uint64_t idx, const std::string& name, size_t limit) {
  std::string out;
  auto st = readEntry(z, idx, name, [&](const char* p, size_t n) -> tutil::Status {
    // Counts the bytes really unpacked, not the size stated in the archive, and tests before
    // appending, so out stays within limit.
    if (out.size() + n > limit) return tutil::Fail(name + ": too large");
    out.append(p, n);
    return {};
  });
  if (!st) return tutil::Fail(st.error());
  return out;
}

// Zip archives mark a folder by a trailing slash in its name.
bool isDirEntry(const std::string& name) { return !name.empty() && name.back() == '/'; }

std::string toHex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // High half first, in lower case: the byte 0xA7 becomes "a7". VerifyUpdateArchive relies on
    // the lower case when it compares hashes.
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// ---- misc -----------------------------------------------------------------------------------

bool platformIn(const std::string& p, std::initializer_list<const char*> set) {
  for (const char* s : set)
    if (p == s) return true;
  return false;
}

// Turns a version into a folder name: "1.4.2" becomes "1_4_2".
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
    // lstat does not follow links, so a symbolic link to a folder goes to fn as an entry and the
    // walk does not descend through it.
    if (::lstat(p.c_str(), &st) != 0) return tutil::Fail(updatefs::ErrnoError("lstat", p, errno));
    if (S_ISDIR(st.st_mode)) {
      auto r = walkFiles(p, fn);
      // The first failure ends the whole walk, although fn has already run for the entries before
      // it.
      if (!r) return r;
    } else {
      fn(p);
    }
  }
  return {};
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

void SetFreeSpaceHook(std::function<void(int64_t)> hook) {
  std::lock_guard lk(gHookMu);
  gFreeSpace = std::move(hook);
}

std::string UpdatePublicKey() {
  std::lock_guard lk(gKeyMu);
  // Tests whether an override is present, not whether it has text, so a test can also select the
  // empty key.
  if (gKeyOverride) return *gKeyOverride;
  return buildsettings::kUpdatePublicKey;
}

void SetUpdatePublicKeyForTest(std::optional<std::string> key) {
  std::lock_guard lk(gKeyMu);
  gKeyOverride = std::move(key);
}

void LogUpdateVerificationMode() {
  std::string key = UpdatePublicKey();
  // InstallUpdate makes the same test and unpacks without VerifyUpdateArchive when the key is
  // empty.
  if (key.empty()) {
    tutil::Log("Update signature check off: no signing key in this build");
    return;
  }
  if (!loadPublicKey(key)) tutil::Log("Update signing key of this build is invalid: every update will be refused");
}

// Checks the signature over the manifest's exact bytes, and only then parses it and hashes the
// entries against it. The comparison runs both ways: a file that is not listed and a listed file
// that is absent both fail. Directory entries and the two manifest files are exempt. Nothing is
// written to disk.
tutil::Status VerifyUpdateArchive(const std::string& archivePath, const std::string& publicKey) {
  auto key = loadPublicKey(publicKey);
  if (!key) return tutil::Fail(key.error());
  auto zr = openZip(archivePath);
  if (!zr) return tutil::Fail(zr.error());
  zip_t* z = zr->get();

  zip_int64_t count = zip_get_num_entries(z, 0);
  std::optional<zip_uint64_t> manIdx, sigIdx;
  for (zip_int64_t i = 0; i < count; i++) {
    const char* n = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (n == nullptr) return tutil::Fail(zipErr(z, "entry name"));
    std::string name = n;
    if (name == kManifestName) {
      // Two entries of this name would leave it open which one the signature covers, so the
      // archive is refused.
      if (manIdx) return tutil::Fail("archive holds zs.manifest twice");
      manIdx = static_cast<zip_uint64_t>(i);
    } else if (name == kSignatureName) {
      if (sigIdx) return tutil::Fail("archive holds zs.manifest.sig twice");
      sigIdx = static_cast<zip_uint64_t>(i);
    }
  }
  if (!manIdx) return tutil::Fail("archive has no zs.manifest");
  if (!sigIdx) return tutil::Fail("archive has no zs.manifest.sig");
  // At most 4 MiB of manifest and, below, 1024 bytes of signature are read into memory.
  auto manifest = readEntryWhole(z, *manIdx, kManifestName, 4u << 20);
  if (!manifest) return tutil::Fail(manifest.error());
  auto sig = readEntryWhole(z, *sigIdx, kSignatureName, 1024);
  if (!sig) return tutil::Fail(sig.error());
  // An Ed25519 signature is 64 raw bytes, so one stored as hex or base64 text fails here.
  if (sig->size() != 64) return tutil::Fail("zs.manifest.sig: signature is not 64 bytes");

  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return tutil::Fail("signature check: out of memory");
    // No digest is named because Ed25519 does its own hashing, and it needs the one-shot call over
    // the whole manifest. Comparing with 1 treats negative error returns as failure too.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key->get()) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                               reinterpret_cast<const unsigned char*>(manifest->data()), manifest->size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return tutil::Fail("zs.manifest: signature does not verify");
  }

  // "<64 hex>  <path>\n" per file.
  std::map<std::string, std::string> listed;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < manifest->size()) {
    lineNo++;
    size_t end = manifest->find('\n', pos);
    // The last line needs its newline as well, so a manifest cut off in the middle of a line is
    // refused.
    if (end == std::string::npos) return tutil::Fail(tutil::Sprintf("zs.manifest: line %d has no line end", lineNo));
    std::string line = manifest->substr(pos, end - pos);
    pos = end + 1;
    // 64 digits, two spaces and at least one character of path make 67. The length is tested
    // first, so the comparison at position 64 stays inside the line.
    if (line.size() < 67 || line.compare(64, 2, "  ") != 0)
      return tutil::Fail(tutil::Sprintf("zs.manifest: line %d is malformed", lineNo));
    std::string hash = line.substr(0, 64);
    // toHex writes lower case, so upper-case digits in the manifest are folded before the
    // comparison.
    for (char& ch : hash) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (hash.find_first_not_of("0123456789abcdef") != std::string::npos)
      return tutil::Fail(tutil::Sprintf("zs.manifest: line %d is malformed", lineNo));
    // Everything after the two spaces is the path, inner spaces included; it must equal the raw
    // entry name byte for byte.
    std::string path = line.substr(66);
    if (!listed.emplace(path, hash).second) return tutil::Fail("zs.manifest: " + path + " listed twice");
  }

  // Names whose content matched. Comparing them with the list at the end uncovers files that were
  // dropped from the archive.
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < count; i++) {
    auto idx = static_cast<zip_uint64_t>(i);
    std::string name = zip_get_name(z, idx, ZIP_FL_ENC_RAW);
    if (name == kManifestName || name == kSignatureName || isDirEntry(name)) continue;
    auto it = listed.find(name);
    if (it == listed.end()) return tutil::Fail(name + ": not listed in zs.manifest");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(md);
      return tutil::Fail("sha256: init failed");
    }
    auto st = readEntry(z, idx, name, [&](const char* p, size_t n) -> tutil::Status {
      EVP_DigestUpdate(md, p, n);
      return {};
    });
    unsigned char dig[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(md, dig, &dlen);
    EVP_MD_CTX_free(md);
    // Looked at only after the digest is finished and its context freed, so a failed read does not
    // leak the context.
    if (!st) return st;
    // SHA-256 yields 32 bytes, thus 64 digits, the length that the manifest parser enforced.
    if (toHex(dig, dlen) != it->second) return tutil::Fail(name + ": does not match zs.manifest");
    seen.insert(name);
  }
  for (const auto& [path, hash] : listed)
    if (!seen.count(path)) return tutil::Fail(path + ": listed in zs.manifest but missing from the archive");
  return {};
}

// Unpacks the entries in archive order and stops at the first error, which it leaves in res.err.
// Files already renamed into place stay there, and res.paths lists the targets reached so far,
// including one whose writing failed.
UnzipResult Unzip(const std::string& archivePath, const std::string& dest) {
  UnzipResult res;
  auto zr = openZip(archivePath);
  if (!zr) {
    res.err = zr.error();
    return res;
  }
  zip_t* z = zr->get();
  const std::string cleanDest = updatefs::CleanPath(dest);
  // The closing slash makes the test below respect folder borders: with "/a/upd" as destination, a
  // target "/a/upd2/x" does not begin with "/a/upd/" and is refused. For "/" a second slash would
  // match no target.
  const std::string prefix = cleanDest == "/" ? "/" : cleanDest + "/";
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; i++) {
    auto idx = static_cast<zip_uint64_t>(i);
    const char* n = zip_get_name(z, idx, ZIP_FL_ENC_RAW);
    if (n == nullptr) {
      res.err = tutil::Error(zipErr(z, "entry name"));
      return res;
    }
    std::string name = n;
    std::string target = updatefs::JoinPath(cleanDest, name);
    // Tested before anything is created, so an entry that would land outside the destination
    // leaves no trace on disk.
    if (name.empty() || name[0] == '/' || target.rfind(prefix, 0) != 0) {
      res.err = tutil::Error(tutil::Sprintf("%s: illegal file path", target));
      return res;
    }
    res.paths.push_back(target);

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // Used when the archive carries no Unix permissions or they are all zero; the process umask
    // narrows the mode further when the file is created.
    unsigned mode = isDirEntry(name) ? 0777 : 0666;
    if (zip_file_get_external_attributes(z, idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // The upper 16 bits hold the Unix mode: 0x81ED0000 shifted gives 0x81ED, octal 100755, and
      // the mask leaves 0755.
      unsigned m = (attr >> 16) & 0777;  // set-id and sticky bits are dropped
      if (m != 0) mode = m;
    }

    if (isDirEntry(name)) {
      if (auto st = updatefs::MkdirAll(target, 0777); !st) {
        res.err = st.error();
        return res;
      }
      continue;
    }
    if (auto st = updatefs::MkdirAll(updatefs::DirName(target), 0777); !st) {
      res.err = st.error();
      return res;
    }
    // Written under a temporary name and renamed into place: a program that is running from the
    // target keeps its old file, and no half-written program ever carries the real name.
    std::string tmp = target + ".zspart";
    // O_TRUNC reuses a temporary file left by an interrupted run, and O_NOFOLLOW refuses a
    // symbolic link under that name. The mode takes effect only if the file is newly created.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      res.err = updatefs::ErrnoError("open", tmp, errno);
      return res;
    }
    auto st = readEntry(z, idx, name, [&](const char* p, size_t len) -> tutil::Status {
      while (len > 0) {
        ssize_t w = ::write(fd, p, len);
        if (w < 0) {
          if (errno == EINTR) continue;
          return tutil::Fail(updatefs::ErrnoError("write", target, errno));
        }
        // write may take only part of the data, so the loop goes on with the rest until the chunk
        // is finished.
        p += w;
        len -= static_cast<size_t>(w);
      }
      return {};
    });
    // The data is synced before the rename, so the real name does not come to point at content
    // that has not reached the disk. Each step depends on st, except for the close, which always
    // runs to release fd; the first error is the one kept.
    if (st && ::fsync(fd) != 0) st = tutil::Fail(updatefs::ErrnoError("sync", target, errno));
    if (::close(fd) != 0 && st) st = tutil::Fail(updatefs::ErrnoError("close", target, errno));
    if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = tutil::Fail(updatefs::ErrnoError("rename", target, errno));
    if (!st) {
      ::unlink(tmp.c_str());
      res.err = st.error();
      return res;
    }
  }
  // A rename is a change to the folder, so the destination folder is synced too, once, after the
  // last entry.
  updatefs::SyncDir(cleanDest);
  return res;
}

namespace {

// Carries the state between writeDownload and DownloadFile. curl reports any refusal by the
// callback as the same write error, so the real reason is kept here. The file is created on the
// first accepted data, and fd stays at -1 until then.
struct DownloadSink {
  CurlHandle* c = nullptr;
  std::string path;
  int fd = -1;
  bool badStatus = false;
  long status = 0;
  std::optional<tutil::Error> openErr;
  std::optional<tutil::Error> writeErr;
  std::optional<tutil::Error> spaceErr;

  // Whether the announced size fits in the free space of the file system that takes the path
  // (its nearest existing folder); an answer without a size passes.
  bool fits() {
    curl_off_t announced = -1;
    // curl gives -1 when the answer states no size; the check is then skipped and a full disk
    // shows up as a write error.
    if (curl_easy_getinfo(c->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced < 0) return true;
    std::string dir = updatefs::DirName(path);
    struct statvfs vfs {};
    // statvfs fails on a folder that does not exist yet, so the loop climbs to the parent until it
    // succeeds. Running out of parents lets the download go on.
    while (::statvfs(dir.c_str(), &vfs) != 0) {
      if (dir == "." || dir == "/" || dir.empty()) return true;
      dir = updatefs::DirName(dir);
    }
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize. The casts
    // keep the product in 64 bits: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes, more
    // than 32 bits hold.
    uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    if (static_cast<uint64_t>(announced) <= free) return true;
    spaceErr = tutil::Error(tutil::Sprintf("update of %d bytes does not fit, %d bytes free in %s",
                                           static_cast<int64_t>(announced), free, dir));
    return false;
  }

  // Creates the parent folder and the file; called when the first byte of a 200 answer arrives.
  bool open() {
    std::string dir = updatefs::DirName(path);
    // Only logged, because the open below fails if the folder is really absent and supplies the
    // error that is returned.
    if (auto st = updatefs::MkdirAll(dir, 0777); !st)
      tutil::Logf("Error creating dir, download, %s, Err: %s", dir, st.error());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      openErr = updatefs::ErrnoError("open", path, errno);
      return false;
    }
    return true;
  }
};

size_t writeDownload(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<DownloadSink*>(ud);
  size_t len = size * n;
  // A negative fd marks the first data. Status, free space and file creation are settled here
  // before a byte is written, so an error page never ends up in the archive file.
  if (s->fd < 0) {
    curl_easy_getinfo(s->c->h, CURLINFO_RESPONSE_CODE, &s->status);
    if (s->status != 200) {
      s->badStatus = true;
      return 0;
    }
    if (!s->fits() || !s->open()) return 0;
  }
  size_t left = len;
  while (left > 0) {
    ssize_t w = ::write(s->fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->writeErr = updatefs::ErrnoError("write", s->path, errno);
      return 0;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return len;
}

}  // namespace

// Downloads url into path. The sink's own reasons are examined before curl's code, since curl only
// knows that the callback refused. Once the file exists, info is set even if err is set too, and a
// partial file stays on disk for the caller to remove.
DownloadResult DownloadFile(const std::string& path, const std::string& url, const tutil::StopSignal* stop) {
  DownloadResult res;
  CurlHandle c;
  if (c.h == nullptr) {
    res.err = tutil::Error("curl init failed");
    return res;
  }
  configure(c, url);
  Watch w;
  w.stop = stop;
  // Turns on the time limit of watchProgress, which httpGet leaves off.
  w.bounded = true;
  watch(c, w);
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
  if (sink.badStatus) {
    res.err = tutil::Error(tutil::Sprintf("SC: %d", sink.status));
    return res;
  }
  if (sink.openErr || sink.spaceErr) {
    res.err = sink.openErr ? sink.openErr : sink.spaceErr;
    return res;
  }
  auto failure = [&]() {
    if (rc == CURLE_ABORTED_BY_CALLBACK && !w.abortReason.empty()) return tutil::Error("Get \"" + url + "\": " + w.abortReason);
    return transportError(c, rc, url);
  };
  if (rc != CURLE_OK && !sink.writeErr && sink.fd < 0) {
    res.err = failure();  // nothing was received
    return res;
  }
  // An empty body never reaches writeDownload, so the status it would have tested is tested here.
  if (rc == CURLE_OK && sink.fd < 0) {
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &sink.status);
    if (sink.status != 200) {
      res.err = tutil::Error(tutil::Sprintf("SC: %d", sink.status));
      return res;
    }
    if (!sink.open()) {  // an empty answer still makes an (empty) file
      res.err = sink.openErr;
      return res;
    }
  }
  UpdateInstallInfo info;
  // The write error comes first because it is the cause of the curl error that accompanies it. The
  // sync runs only after a complete transfer.
  if (sink.writeErr) {
    res.err = sink.writeErr;
  } else if (rc != CURLE_OK) {
    res.err = failure();
  } else if (::fsync(sink.fd) != 0) {
    res.err = updatefs::ErrnoError("sync", path, errno);
  }
  closeFile();
  if (!res.err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) info.size = static_cast<int64_t>(st.st_size);
  }
  res.info = info;
  return res;
}

void CheckUpdate(UpdateFields& driver, const std::string& deviceId, bool force) {
  {
    // Stamped before the request, so a failed or skipped check also waits a full interval before
    // checkOnce tries again.
    std::lock_guard lk(G().updateMu);
    G().lastUpdateCheckAt = tutil::Now();
  }
  if (appidentity::AppBuildType() == "dev" && G().options.NU && !force) {
    tutil::Log("Skipping update check..");
    return;
  }
  std::string appName = appidentity::AppName();
  std::transform(appName.begin(), appName.end(), appName.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // Used for both the version query and the payload address, so both ask for the same application,
  // platform, architecture and build type.
  std::string suffix = "?appName=" + appName + "&platform=" + appidentity::GetAppPlatform() +
                       "&appArch=" + appidentity::AppArch() + "&appBuildType=" + appidentity::AppBuildType();
  if (!deviceId.empty()) suffix += "&zdid=" + deviceId;

  auto r = httpGet(G().apiBaseURL + "/api/v2/device/firmware" + suffix, driver.stopRequest.get());
  // This and the other early returns leave the update fields as they were, so InstallUpdate finds
  // no version unless an earlier answer is still stored.
  if (!r) {
    tutil::Logln("Update check error,", r.error());
    return;
  }
  if (r->status != 200) {
    tutil::Logln("Update check error,", r->status);
    return;
  }
  nlohmann::json j = tutil::ParseJSONOrDiscarded(r->body);
  if (j.is_discarded() || !j.is_object()) return;
  // Keys match without regard to case, as the service's decoder does.
  auto field = [&](const char* key) -> const nlohmann::json* {
    // "version" and "VERSION" both match "Version"; if several spellings occur, the first in
    // iteration order wins.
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
  // A ForceVersion of the wrong type voids the whole answer, whereas a missing or null one means
  // false.
  if (forceVer != nullptr && !forceVer->is_null() && !forceVer->is_boolean()) return;
  auto parsed = ParseSemVer(ver->get<std::string>());
  if (!parsed) return;

  // All four fields change under one lock, so InstallUpdate cannot pair one answer's version with
  // another's address.
  std::lock_guard lk(driver.mu);
  driver.hasUpdate = true;
  driver.forceVersion = forceVer != nullptr && forceVer->is_boolean() && forceVer->get<bool>();
  // Stores the parsed version's own spelling, which InstallUpdate compares with the running
  // version as text.
  driver.updateVersion = parsed->String();
  driver.updatePayloadURI = G().apiBaseURL + "/api/v2/device/firmware-payload" + suffix;
}

// Returns 0 on every way out, so callers learn of success from driver.installedUpdate alone. The
// two local guards do the tidying: Cleanup is declared after Finish and is therefore destroyed
// before it.
int InstallUpdate(UpdateFields& driver, bool force) {
  std::string updateVersion, payloadURI;
  bool forceVersion = false;
  {
    // Copied so that driver.mu is not held during the download; Finish locks it again at the end.
    std::lock_guard lk(driver.mu);
    updateVersion = driver.updateVersion;
    payloadURI = driver.updatePayloadURI;
    forceVersion = driver.forceVersion;
  }

  // Finishing step: runs last on every way out.
  struct Finish {
    UpdateFields& d;
    // Also runs when there was nothing to install. Emptying the version and address keeps a later
    // call from repeating this update without a new answer, and the time is recorded both in G()
    // and in the version config.
    ~Finish() {
      {
        std::lock_guard lk(d.mu);
        d.hasUpdate = false;
        d.updateVersion.clear();
        d.updatePayloadURI.clear();
      }
      tutil::Time now = tutil::Now();
      {
        std::lock_guard lk(G().updateMu);
        G().storedLastUpdateCheckAt = now;
      }
      if (auto err = validateVersionConfig(std::nullopt, now)) tutil::Logln("Error writing update timestamp, ", *err);
    }
  } finish{driver};

  const std::string& current = appidentity::AppVersion();
  // An empty version means that no answer is waiting.
  if (updateVersion.empty() || updateVersion == current) {
    if (force) tutil::Logln("Update, none, ", updateVersion);
    return 0;
  }
  auto newVer = ParseSemVer(updateVersion);
  if (!newVer) {
    tutil::Logln("Error parsing new version,", newVer.error());
    return 0;
  }
  auto curVer = ParseSemVer(current);
  // If the running version cannot be parsed, lower is false and the offered version is treated as
  // new.
  bool lower = curVer && CompareSemVer(*newVer, *curVer) < 0;
  if (lower) {
    // The service's ForceVersion permits a downgrade; the force argument does not. With 2.1.0
    // running, an offered 2.0.9 stops here unless ForceVersion was true.
    if (!forceVersion) {
      tutil::Logf("Update, old, %s -> %s", current, updateVersion);
      return 0;
    }
    tutil::Logf("Update, downgrade, %s -> %s", current, updateVersion);
  } else {
    tutil::Logf("Update, new, %s -> %s", current, updateVersion);
  }

  const std::string platform = appidentity::GetAppPlatform();
  // Three platforms reuse one fixed folder; elsewhere each version gets a sibling folder, such as
  // "../1_4_2" for 1.4.2.
  const std::string updateDir =
      platformIn(platform, {"axis", "hikvision", "sast"}) ? std::string("./update") : "../" + underscored(updateVersion);
  const std::string archiveFile = updateDir + "/update.zrx";
  const std::string markerFile = updateDir + "/update.config";

  DownloadResult dl = DownloadFile(archiveFile, payloadURI, driver.stopRequest.get());
  if (dl.err) {
    // The partial archive goes at once; buffered frames are never deleted to make room for an
    // update (the update can wait for the next check).
    tutil::Logf("Error get update, Uri: %s, Err: %s", payloadURI, *dl.err);
    // ENOENT is expected when the download failed before the file was created.
    if (::unlink(archiveFile.c_str()) != 0 && errno != ENOENT)
      tutil::Logln("Unable to remove update file, ", updatefs::ErrnoError("remove", archiveFile, errno));
    (void)::rmdir(updateDir.c_str());  // only when the download left it empty
    return 0;
  }
  tutil::Logf("Update, got, Size: %d", dl.info ? dl.info->size : int64_t{-1});

  // Cleanup step: runs on every way out from here, before the finishing step.
  struct Cleanup {
    // References to locals declared earlier in InstallUpdate, which are still alive when this
    // destructor runs.
    const std::string& archive;
    const std::string& dir;
    bool failed = false;
    bool refused = false;
    ~Cleanup() {
      // The archive also goes after a successful install, since its content is unpacked by then.
      if (::unlink(archive.c_str()) != 0 && errno != ENOENT)
        tutil::Logln("Unable to remove update file, ", updatefs::ErrnoError("remove", archive, errno));
      // failed discards the whole folder with everything unpacked; refused happens before
      // unpacking, so at most an empty folder is removed.
      if (failed) {
        if (auto st = updatefs::RemoveAll(dir); !st) tutil::Logln("Unable to remove update dir, ", st.error());
      } else if (refused) {
        (void)::rmdir(dir.c_str());  // only when the download left it empty
      }
    }
  } cleanup{archiveFile, updateDir};

  // Comes before Unzip, so no file of a refused archive is unpacked.
  if (std::string key = UpdatePublicKey(); !key.empty()) {
    if (auto st = VerifyUpdateArchive(archiveFile, key); !st) {
      tutil::Logln("Update refused, signature check failed,", st.error());
      cleanup.refused = true;
      return 0;
    }
  }

  UnzipResult uz = Unzip(archiveFile, updateDir);
  if (uz.err) {
    tutil::Logln("Error unloading update, ", *uz.err);
    return 0;
  }

  std::string marker = "{\n\"version\": \"" + updateVersion + "\"\n}\n";
  // Written only after Unzip succeeded. A failure is logged and the installation goes on.
  if (auto st = updatefs::WriteFileAtomic(markerFile, marker, 0644); !st)
    tutil::Logf("Error writing version config, %s, %s", markerFile, st.error());

  if (platformIn(platform, {"axis", "dahua", "linux", "hikvision"})) {
    auto walked = walkFiles(updateDir, [&](const std::string& path) {
      tutil::ProcessOptions po;
      po.args = {"chmod", "+x", path};
      po.output = tutil::OutputMode::Combined;
      // The limit holds for each file separately, not for the whole walk.
      po.timeLimit = std::chrono::seconds(30);
      tutil::ProcessResult pr = tutil::RunProcess(po);
      if (!pr.Succeeded()) {
        std::string err = pr.error ? pr.error->What() : tutil::Sprintf("exit status %d", pr.exitCode);
        std::string line = tutil::Sprintf("Unable to set execute permission on, Output: '%s', Path: %s, Err: %s",
                                          pr.output, path, err);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        // The walk continues after a failure, so the log names every file that could not be
        // changed, and one such file is enough to give up the update.
        cleanup.failed = true;
      }
    });
    if (!walked) {
      std::string line = tutil::Sprintln("Unable to walk update dir,", walked.error()) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      cleanup.failed = true;
    }
    if (cleanup.failed) {
      // A program that cannot be made executable cannot be started: the running version stays.
      tutil::Logln("Update, not installed, unable to make the update executable,", updateDir);
      return 0;
    }
  }

  if (platformIn(platform, {"axis", "sast", "hikvision", "dahua"})) {
    // These platforms are finished without touching the version config; the others must write it
    // first.
    driver.installedUpdate = true;
    tutil::Log("Update, installed.");
    return 0;
  }
  if (auto err = validateVersionConfig(updateVersion, std::nullopt)) {
    tutil::Logln("Error writing new version file,", *err);
    // Without the new version config the unpacked version is not used, so Cleanup removes its
    // folder.
    cleanup.failed = true;
    return 0;
  }
  tutil::Log("Update, installed.");
  // Set only after the config is written, because checkOnce ends the supervision loop as soon as
  // it sees this flag.
  driver.installedUpdate = true;
  return 0;
}

}  // namespace zsw
