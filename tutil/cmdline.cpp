#include "tutil/cmdline.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "tutil/excerpt.hpp"

namespace tutil {

namespace {

const OptionDef* Find(const std::vector<OptionDef>& defs, std::string_view name) {
  for (const auto& d : defs)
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
    // write may take only part of the data, so the loop continues from the offset. On an error the
    // rest is dropped without a report.
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

bool TakenAsSeparateValue(std::string_view arg) { return !(arg.size() > 2 && arg.starts_with("--")); }

CommandLineOutcome ParseCommandLine(const std::vector<OptionDef>& defs, const std::vector<std::string>& args) {
  CommandLineOutcome out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out.kind = CommandLineOutcome::Kind::Help;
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
    const OptionDef* def = Find(defs, body);
    if (def == nullptr) {
      out.unknown.push_back(a);
      continue;
    }
    if (def->flag != nullptr) {
      if (inlineValue) {
        auto b = ParseBool(*inlineValue);
        if (!b) {
          out.kind = CommandLineOutcome::Kind::Error;
          out.error = "error processing --" + std::string(body) + ": invalid boolean value \"" + *inlineValue + "\"";
          return out;
        }
        *def->flag = *b;
      } else {
        *def->flag = true;
      }
      continue;
    }
    if (inlineValue) {
      *def->text = *inlineValue;
      continue;
    }
    if (i + 1 >= args.size() || !TakenAsSeparateValue(args[i + 1])) {
      out.kind = CommandLineOutcome::Kind::Error;
      out.error = "missing value for --" + std::string(body);
      return out;
    }
    *def->text = args[++i];
  }
  return out;
}

std::string CommandLineUsage(const std::string& program, const std::vector<OptionDef>& defs, const UsageNotes& notes) {
  std::string line = "Usage: " + program;
  for (const auto& d : defs) {
    line += " [--" + d.name;
    if (!d.valueName.empty()) line += " " + d.valueName;
    line += "]";
  }
  std::string text = line + "\n\n";
  if (!notes.summary.empty()) text += notes.summary + "\n\n";
  text += "Options:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& d : defs) rows.emplace_back("--" + d.name + (d.valueName.empty() ? "" : " " + d.valueName), d.help);
  rows.emplace_back("--help, -h", notes.helpMeaning);
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [opt, help] : rows) {
    std::string row = "  " + opt;
    if (!help.empty()) row += std::string(width - opt.size() + 2, ' ') + help;
    text += row + "\n";
  }
  return text;
}

CommandLineOutcome::Kind RunCommandLine(const std::string& program, const std::vector<OptionDef>& defs,
                                        const std::vector<std::string>& args, const UsageNotes& notes) {
  CommandLineOutcome r = ParseCommandLine(defs, args);
  // From here on every excerpt masks the values of secret options wherever they appear.
  SetHeldSecrets("command line", SecretArgumentValues(args));
  // Unknown arguments in order, so that a secret value given as the argument after an unknown
  // option name is recognised and masked too.
  for (const auto& u : ArgsForLog(r.unknown)) WriteAll(STDOUT_FILENO, "unknown argument " + u + "\n");
  switch (r.kind) {
    case CommandLineOutcome::Kind::Help:
      WriteAll(STDOUT_FILENO, CommandLineUsage(program, defs, notes));
      break;
    case CommandLineOutcome::Kind::Error:
      WriteAll(STDERR_FILENO, CommandLineUsage(program, defs, notes) + "error: " + r.error + "\n");
      break;
    case CommandLineOutcome::Kind::Run:
      break;
  }
  return r.kind;
}

}  // namespace tutil
