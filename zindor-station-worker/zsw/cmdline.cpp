#include "zsw/cmdline.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "tutil/excerpt.hpp"

namespace zsw {

namespace {

struct OptionDef {
  const char* name;  // without "--"
  const char* valueName;  // nullptr for flags
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
};

const std::vector<OptionDef>& Defs() {
  static const std::vector<OptionDef> defs = {
      {"config", "CONFIG", &Options::Config, nullptr},
      {"pd", "PD", &Options::PD, nullptr},
      {"platform", "PLATFORM", &Options::Platform, nullptr},
      {"nu", nullptr, nullptr, &Options::NU},
      {"upgradezsr", nullptr, nullptr, &Options::UpgradeZsr},
      {"zsrversion", "ZSRVERSION", &Options::ZsrVersion, nullptr},
      {"norespawn", nullptr, nullptr, &Options::NoRespawn},
      {"log", nullptr, nullptr, &Options::Log},
      {"testframe", nullptr, nullptr, &Options::TestFrame},
      {"disabledevicereboot", nullptr, nullptr, &Options::DisableDeviceReboot},
      {"localhttpcreds", "LOCALHTTPCREDS", &Options::LocalHttpCreds, nullptr},
  };
  return defs;
}

const OptionDef* Find(std::string_view name) {
  for (const auto& d : Defs())
    if (name == d.name) return &d;
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  ParseOutcome out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out.kind = ParseOutcome::Kind::Help;
      return out;
    }
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      out.unknown.push_back(a);
      continue;
    }
    std::string_view body = std::string_view(a).substr(2);
    std::optional<std::string> inlineValue;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inlineValue = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    const OptionDef* def = Find(body);
    if (def == nullptr) {
      out.unknown.push_back(a);
      continue;
    }
    if (def->flag != nullptr) {
      if (inlineValue) {
        auto b = ParseBool(*inlineValue);
        if (!b) {
          out.kind = ParseOutcome::Kind::Error;
          out.error = "error processing --" + std::string(body) + ": invalid boolean value \"" + *inlineValue + "\"";
          return out;
        }
        out.options.*(def->flag) = *b;
      } else {
        out.options.*(def->flag) = true;
      }
      continue;
    }
    if (inlineValue) {
      out.options.*(def->text) = *inlineValue;
      continue;
    }
    if (i + 1 >= args.size() || (args[i + 1].size() > 2 && args[i + 1].compare(0, 2, "--") == 0)) {
      out.kind = ParseOutcome::Kind::Error;
      out.error = "missing value for --" + std::string(body);
      return out;
    }
    out.options.*(def->text) = args[++i];
  }
  return out;
}

std::string UsageText(const std::string& program) {
  std::string line = "Usage: " + program;
  for (const auto& d : Defs()) {
    line += " [--";
    line += d.name;
    if (d.valueName != nullptr) {
      line += " ";
      line += d.valueName;
    }
    line += "]";
  }
  std::string text = line + "\n\nOptions:\n";
  for (const auto& d : Defs()) {
    std::string opt = std::string("  --") + d.name;
    if (d.valueName != nullptr) opt += std::string(" ") + d.valueName;
    text += opt + "\n";
  }
  text += "  --help, -h             display this help and exit\n";
  return text;
}

int RunCommandLine(int argc, char** argv, Options& out) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  std::string program = "zindorstationworker";
  ParseOutcome r = ParseCommandLine(args);
  // Unknown arguments in order, so that a secret value given as the argument after an unknown
  // option name is recognised and masked too.
  for (const auto& u : tutil::ArgsForLog(r.unknown)) WriteAll(STDOUT_FILENO, "unknown argument " + u + "\n");
  switch (r.kind) {
    case ParseOutcome::Kind::Help:
      WriteAll(STDOUT_FILENO, UsageText(program));
      return 0;
    case ParseOutcome::Kind::Error:
      WriteAll(STDERR_FILENO, UsageText(program) + "error: " + r.error + "\n");
      return 255;
    case ParseOutcome::Kind::Run:
      break;
  }
  out = r.options;
  return -1;
}

std::string MaskedArgsText(const std::vector<std::string>& args) { return tutil::ArgsTextForLog(args); }

}  // namespace zsw
