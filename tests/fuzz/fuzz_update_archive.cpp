// The update archive reader: the input is written as an archive and unpacked. Afterwards nothing
// may exist outside the destination folder except the archive itself, and no symbolic link may
// exist anywhere. The signature check reads the same archive.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "update/update.hpp"

using fuzzcheck::Check;

namespace {

// The local service's test key, so that the signature check runs its whole way on archives
// signed with it.
constexpr const char* kKey = "5e75017ae6f12cad7b763d9ef4d924d006188fd819ef28088d57a9f1575b8c0e";

// A scratch folder below TMPDIR (scripts/fuzz.sh points it at memory, since the reader syncs
// every file it writes, and removes it afterwards).
const std::string& Root() {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/fuzz_update_archive.XXXXXX";
    const char* dir = ::mkdtemp(tmpl.data());
    if (dir == nullptr) std::abort();
    return std::string(dir);
  }();
  return root;
}

void RemoveAll(const std::string& path);

// Checks every path below dir: no symbolic link, no set-id bit, nothing outside dest.
void Walk(const std::string& dir, const std::string& work, const std::string& dest) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    Check(::lstat(path.c_str(), &st) == 0, "lstat", path);
    Check(!S_ISLNK(st.st_mode), "no symbolic link is made", path);
    Check((st.st_mode & (S_ISUID | S_ISGID)) == 0, "no set-id bits", path);
    const bool inside = path == dest || path.rfind(dest + "/", 0) == 0;
    Check(inside || path == work + "/archive.zip", "nothing is written outside the destination", path);
    if (S_ISDIR(st.st_mode)) Walk(path, work, dest);
  }
  ::closedir(d);
}

void RemoveAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") RemoveAll(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string work = Root() + "/w";
  RemoveAll(work);
  Check(::mkdir(work.c_str(), 0700) == 0, "work folder");
  const std::string archive = work + "/archive.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string dest = work + "/dest";
  (void)update::VerifyUpdateArchive(archive, kKey);
  update::UnzipResult r = update::Unzip(archive, dest);
  for (const std::string& p : r.paths)
    Check(p == dest || p.rfind(dest + "/", 0) == 0, "every reported path lies in the destination", p);
  Walk(work, work, dest);
  RemoveAll(work);
  return 0;
}
