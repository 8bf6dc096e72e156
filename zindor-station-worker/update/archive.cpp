#include "update/update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "appidentity/build_settings.hpp"
#include "tutil/files.hpp"
#include "tutil/log.hpp"
#include "tutil/strings.hpp"
#include "tutil/syserr.hpp"

// The update archive: the signing key, the check of the signed manifest, and the unpacking.

namespace update {

namespace {

constexpr const char* kManifestName = "zs.manifest";
constexpr const char* kSignatureName = "zs.manifest.sig";

struct PkeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;

// Accepts the key in two forms, told apart by the PEM marker: a PEM public key, or the 32 raw key
// bytes as 64 hex digits with whitespace ignored. An empty string takes the hex path and fails on
// its length, so a caller without a key must skip the check itself.
tutil::Result<PkeyPtr> loadPublicKey(const std::string& key) {
  if (key.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    if (bio == nullptr) return tutil::Fail("public key: out of memory");
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (k == nullptr || EVP_PKEY_id(k) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(k);
      return tutil::Fail("public key: not an Ed25519 PEM key");
    }
    return PkeyPtr(k);
  }
  std::string hex;
  for (char ch : key)
    if (!std::isspace(static_cast<unsigned char>(ch))) hex += ch;
  if (hex.size() != 64) return tutil::Fail("public key: expected 64 hex digits");
  unsigned char raw[32];
  for (size_t i = 0; i < 32; i++) {
    auto nib = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167.
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return tutil::Fail("public key: expected 64 hex digits");
    raw[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw);
  if (k == nullptr) return tutil::Fail("public key: not a valid Ed25519 key");
  return PkeyPtr(k);
}

struct ZipDel {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDel>;

tutil::Result<ZipPtr> openZip(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) {
    zip_error_t ze;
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
    // A negative count is an error and zero is the end of the entry. libzip reports a checksum
    // mismatch here as an error, so a damaged entry is not taken for a complete one.
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string msg = std::string("read entry ") + name + ": " + zip_file_strerror(f);
      zip_fclose(f);
      return tutil::Fail(msg);
    }
    if (n == 0) break;
    auto st = fn(buf, static_cast<size_t>(n));
    if (!st) {
      zip_fclose(f);
      return st;
    }
  }
  if (zip_fclose(f) != 0) return tutil::Fail(zipErr(z, "close entry " + name));
  return {};
}

// Holds a whole entry in memory, bounded by the bytes really unpacked and not by the size the
// archive announces. The test comes before the append, so out never exceeds limit; exactly limit
// bytes still pass.
tutil::Result<std::string> readEntryWhole(zip_t* z, zip_uint64_t idx, const std::string& name, size_t limit) {
  std::string out;
  auto st = readEntry(z, idx, name, [&](const char* p, size_t n) -> tutil::Status {
    if (out.size() + n > limit) return tutil::Fail(name + ": too large");
    out.append(p, n);
    return {};
  });
  if (!st) return tutil::Fail(st.error());
  return out;
}

bool isDirEntry(const std::string& name) { return !name.empty() && name.back() == '/'; }

// Gives lower-case digits, because VerifyUpdateArchive compares the result as text with hashes it
// has lowered.
std::string toHex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace

std::string UpdatePublicKey() { return buildsettings::kUpdatePublicKey; }

void LogUpdateVerificationMode(const std::string& key) {
  if (key.empty()) {
    tutil::LogWarn("Update signature check off: no signing key in this build");
    return;
  }
  if (!loadPublicKey(key)) tutil::LogError("Update signing key of this build is invalid: every update will be refused");
}

tutil::Status VerifyUpdateArchive(const std::string& archivePath, const std::string& publicKey) {
  auto key = loadPublicKey(publicKey);
  if (!key) return tutil::Fail(key.error());
  auto zr = openZip(archivePath);
  if (!zr) return tutil::Fail(zr.error());
  zip_t* z = zr->get();

  zip_int64_t count = zip_get_num_entries(z, 0);
  std::optional<zip_uint64_t> manIdx, sigIdx;
  for (zip_int64_t i = 0; i < count; i++) {
    // Raw names are compared byte for byte with the manifest. Unzip asks for names with the same
    // flag, so both see the same name for an entry.
    const char* n = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (n == nullptr) return tutil::Fail(zipErr(z, "entry name"));
    std::string name = n;
    if (name == kManifestName) {
      // With two copies, the one checked would depend on entry order, so a duplicate is refused.
      if (manIdx) return tutil::Fail("archive holds zs.manifest twice");
      manIdx = static_cast<zip_uint64_t>(i);
    } else if (name == kSignatureName) {
      if (sigIdx) return tutil::Fail("archive holds zs.manifest.sig twice");
      sigIdx = static_cast<zip_uint64_t>(i);
    }
  }
  if (!manIdx) return tutil::Fail("archive has no zs.manifest");
  if (!sigIdx) return tutil::Fail("archive has no zs.manifest.sig");
  // The limits bound what is read before the signature has been checked: 4u << 20 = 4194304 bytes
  // for the manifest, 1024 for the signature.
  auto manifest = readEntryWhole(z, *manIdx, kManifestName, 4u << 20);
  if (!manifest) return tutil::Fail(manifest.error());
  auto sig = readEntryWhole(z, *sigIdx, kSignatureName, 1024);
  if (!sig) return tutil::Fail(sig.error());
  if (sig->size() != 64) return tutil::Fail("zs.manifest.sig: signature is not 64 bytes");

  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return tutil::Fail("signature check: out of memory");
    // Ed25519 hashes internally, so OpenSSL wants a null digest and the whole message in one call.
    // Failure can be 0 or negative, so just 1 counts as success.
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
    if (end == std::string::npos) return tutil::Fail(tutil::Sprintf("zs.manifest: line %d has no line end", lineNo));
    std::string line = manifest->substr(pos, end - pos);
    pos = end + 1;
    // 64 hash digits, two spaces and at least one path character make 67.
    if (line.size() < 67 || line.compare(64, 2, "  ") != 0)
      return tutil::Fail(tutil::Sprintf("zs.manifest: line %d is malformed", lineNo));
    std::string hash = line.substr(0, 64);
    hash = tutil::ToLower(hash);
    if (hash.find_first_not_of("0123456789abcdef") != std::string::npos)
      return tutil::Fail(tutil::Sprintf("zs.manifest: line %d is malformed", lineNo));
    std::string path = line.substr(66);
    if (!listed.emplace(path, hash).second) return tutil::Fail("zs.manifest: " + path + " listed twice");
  }

  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < count; i++) {
    auto idx = static_cast<zip_uint64_t>(i);
    std::string name = zip_get_name(z, idx, ZIP_FL_ENC_RAW);
    // Directory entries have no content to hash, and the manifest and its signature are outside
    // the list. None of these reaches seen, so a manifest that lists one fails in the last loop.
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
    // The digest is finished and the context freed before the read status is looked at, so a
    // failed read does not leak it.
    EVP_DigestFinal_ex(md, dig, &dlen);
    EVP_MD_CTX_free(md);
    if (!st) return st;
    if (toHex(dig, dlen) != it->second) return tutil::Fail(name + ": does not match zs.manifest");
    seen.insert(name);
  }
  // The loop above catches files that were added or altered; this one catches files that were
  // removed.
  for (const auto& [path, hash] : listed)
    if (!seen.count(path)) return tutil::Fail(path + ": listed in zs.manifest but missing from the archive");
  return {};
}

UnzipResult Unzip(const std::string& archivePath, const std::string& dest) {
  UnzipResult res;
  auto zr = openZip(archivePath);
  if (!zr) {
    res.err = zr.error();
    return res;
  }
  zip_t* z = zr->get();
  const std::string cleanDest = tutil::CleanPath(dest);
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
    std::string target = tutil::JoinPath(cleanDest, name);
    if (name.empty() || name[0] == '/' || target.rfind(prefix, 0) != 0) {
      res.err = tutil::Error(tutil::Sprintf("%s: illegal file path", target));
      return res;
    }
    res.paths.push_back(target);

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    unsigned mode = isDirEntry(name) ? 0777 : 0666;
    if (zip_file_get_external_attributes(z, idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      unsigned m = (attr >> 16) & 0777;  // set-id and sticky bits are dropped
      if (m != 0) mode = m;
    }

    if (isDirEntry(name)) {
      if (auto st = tutil::MkdirAll(target, 0777); !st) {
        res.err = st.error();
        return res;
      }
      continue;
    }
    if (auto st = tutil::MkdirAll(tutil::DirName(target), 0777); !st) {
      res.err = st.error();
      return res;
    }
    // Written under a temporary name and renamed into place: a program that is running from the
    // target keeps its old file, and no half-written program ever carries the real name.
    std::string tmp = target + std::string(kUnpackingSuffix);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      res.err = tutil::SysError("open", tmp, errno);
      return res;
    }
    auto st = readEntry(z, idx, name, [&](const char* p, size_t len) -> tutil::Status {
      while (len > 0) {
        ssize_t w = ::write(fd, p, len);
        if (w < 0) {
          if (errno == EINTR) continue;
          return tutil::Fail(tutil::SysError("write", target, errno));
        }
        p += w;
        len -= static_cast<size_t>(w);
      }
      return {};
    });
    if (st && ::fsync(fd) != 0) st = tutil::Fail(tutil::SysError("sync", target, errno));
    if (::close(fd) != 0 && st) st = tutil::Fail(tutil::SysError("close", target, errno));
    if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = tutil::Fail(tutil::SysError("rename", target, errno));
    if (!st) {
      ::unlink(tmp.c_str());
      res.err = st.error();
      return res;
    }
    // Its name on disk before the next entry goes elsewhere.
    (void)tutil::FsyncDir(tutil::DirName(target));
  }
  (void)tutil::FsyncDir(cleanDest);
  return res;
}

}  // namespace update
