#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zstest-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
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

}  // namespace testsupport
