/*
 * Gives tests a private directory removed with its object, environment variables pointed at
 * loopback for a scope, and a way to corrupt a file without changing its size or times.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() replaces the X characters in this string, which
  // then holds the real path.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zstest-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p.string();
}

namespace {
constexpr const char* kVars[][2] = {
    {"ZS_API_URL", "https://127.0.0.1:9"},
    {"ZS_STREAMS_URL", "https://127.0.0.1:9"},
    {"ZS_PROBE_ADDRESS", "127.0.0.1:9"},
    {"ZS_PROBE_FALLBACK_ADDRESS", "127.0.0.1:9"},
};
}  // namespace

LoopbackEndpoints::LoopbackEndpoints() {
  for (auto& v : kVars) {
    const char* old = getenv(v[0]);
    // An empty optional marks a variable that was unset, so the destructor removes it instead of
    // leaving it blank.
    saved_.emplace_back(v[0], old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(v[0], v[1], 1);
  }
}

LoopbackEndpoints::~LoopbackEndpoints() {
  for (auto& [name, old] : saved_) {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

bool SpoilFileKeepingItsTimes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  std::string junk(static_cast<size_t>(st.st_size), 'x');
  bool ok = ::write(fd, junk.data(), junk.size()) == static_cast<ssize_t>(junk.size());
  // Restored after the write, which would otherwise leave a new modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ::futimens(fd, times) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

}  // namespace testsupport
