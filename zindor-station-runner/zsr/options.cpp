#include "zsr/options.hpp"

#include <cstdio>
#include <string_view>

#include "tutil/excerpt.hpp"

namespace zsr {

namespace {

struct Field {
  const char* name;
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
};

const Field kFields[] = {
    {"config", &Options::Config, nullptr},
    {"pd", &Options::PD, nullptr},
    {"platform", &Options::Platform, nullptr},
    {"nu", nullptr, &Options::NU},
    {"upgradezsr", nullptr, &Options::UpgradeZsr},
    {"norespawn", nullptr, &Options::NoRespawn},
    {"log", nullptr, &Options::Log},
    {"testframe", nullptr, &Options::TestFrame},
    {"disabledevicereboot", nullptr, &Options::DisableDeviceReboot},
};

std::string usage() {
  std::string u = "Usage: zindorstation";
  for (const auto& f : kFields) u += f.text ? std::string(" [--") + f.name + " " + f.name + "]" : std::string(" [--") + f.name + "]";
  u += "\n\nOptions:\n";
  for (const auto& f : kFields) u += std::string("  --") + f.name + (f.text ? " " + std::string(f.name) : "") + "\n";
  u += "  --help, -h             display this help and exit\n";
  return u;
}

void out(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions r;
  // What the "unknown argument" lines show of each argument (secret values masked).
  const std::vector<std::string> shown = tutil::ArgsForLog(args);
  auto fail = [&](const std::string& msg) {
    out(stderr, usage());
    out(stderr, "error: " + msg + "\n");
    r.exitCode = 255;
    return r;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out(stdout, usage());
      r.exitCode = 0;
      return r;
    }
    const Field* hit = nullptr;
    std::optional<std::string> value;
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string_view body = std::string_view(a).substr(2);
      std::string_view name = body;
      if (size_t eq = body.find('='); eq != std::string_view::npos) {
        name = body.substr(0, eq);
        value = std::string(body.substr(eq + 1));
      }
      for (const auto& f : kFields)
        if (name == f.name) hit = &f;
    }
    if (hit == nullptr) {
      out(stdout, "unknown argument " + shown[i] + "\n");
      continue;
    }
    if (hit->text) {
      if (!value) {
        if (i + 1 >= args.size()) return fail("missing value for --" + std::string(hit->name));
        value = args[++i];
      }
      r.options.*(hit->text) = *value;
    } else {
      if (!value || *value == "true" || *value == "1") {
        r.options.*(hit->flag) = true;
      } else if (*value == "false" || *value == "0") {
        r.options.*(hit->flag) = false;
      } else {
        return fail("error processing --" + std::string(hit->name) + ": invalid boolean value \"" + *value + "\"");
      }
    }
  }
  return r;
}

}  // namespace zsr
