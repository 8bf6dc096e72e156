#include "update/version_config.hpp"

#include <nlohmann/json.hpp>

#include "tutil/clock.hpp"
#include "tutil/excerpt.hpp"
#include "tutil/files.hpp"
#include "tutil/json_limit.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "update/update.hpp"

namespace update {

namespace {

// Reads n digits at s[pos]; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  // The bounds test comes before any indexing, so callers may ask for digits beyond the end of the
  // text and get -1.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

tutil::Result<tutil::Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return tutil::Fail(tutil::Sprintf("parsing time %q as RFC 3339: invalid format", s)); };
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  if (s.size() < 20) return bad();
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // A field that is not numeric arrives as -1 and fails its lower bound here. Second 60 is
  // accepted for leap seconds.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60)
    return bad();
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    // Weight of the first fraction digit in nanoseconds, divided by ten per digit: ".25" gives
    // 200000000 + 50000000. Digits after the ninth are consumed but dropped, so longer fractions
    // are truncated, not rounded.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      pos++;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int offsetSecs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // The length test must stay ahead of s[pos + 3], which would otherwise read past the end of a
    // short offset.
    if (oh < 0 || om < 0 || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    // Local time minus offset is UTC: "+02:30" gives 9000, and 12:00:00 becomes 09:30:00. The
    // subtraction can push the seconds argument far outside 0 to 59.
    offsetSecs = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  auto t = tutil::CivilToTime(year, month, day, hour, minute, second - offsetSecs, nanos);
  if (!t) return tutil::Fail(tutil::Sprintf("parsing time %q as RFC 3339: out of the range of a time", s));
  return *t;
}

std::string EncodeZSRConfig(const ZSRConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (c.Version) j["version"] = *c.Version;
  if (c.LastUpdateCheckAt) j["lastUpdateCheckAt"] = tutil::FormatRFC3339Nano(*c.LastUpdateCheckAt);
  return j.dump();
}

std::pair<ZSRConfig, std::optional<tutil::Error>> DecodeZSRConfig(std::string_view text) {
  ZSRConfig c;
  nlohmann::json j = tutil::ParseJSONOrDiscarded(text);
  if (j.is_discarded()) return {c, tutil::Error("invalid JSON")};
  if (!j.is_object()) return {c, tutil::Error("json: cannot unmarshal " + std::string(j.type_name()) + " into ZSRConfig")};
  // A null value counts as absent. Version is decoded first, so a bad lastUpdateCheckAt still
  // leaves it in the returned record.
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return {c, tutil::Error("json: cannot unmarshal " + std::string(it->type_name()) + " into field version")};
    c.Version = it->get<std::string>();
  }
  if (auto it = j.find("lastUpdateCheckAt"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return {c, tutil::Error("json: cannot unmarshal " + std::string(it->type_name()) + " into field lastUpdateCheckAt")};
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return {c, t.error()};
    c.LastUpdateCheckAt = *t;
  }
  return {c, std::nullopt};
}

VersionDirective readVersionConfig(const std::string& path) {
  auto content = tutil::ReadFile(path);
  if (!content) {
    tutil::Logf("Missing %s, %s", path, content.error());
    VersionDirective none;
    none.missing = true;
    return none;
  }
  auto [cfg, err] = DecodeZSRConfig(*content);
  if (err) tutil::LogErrorf("Error parsing %s, %s, value: %s", path, *err, tutil::Excerpt(*content));
  return {.version = cfg.Version, .lastUpdateCheckAt = cfg.LastUpdateCheckAt};
}

std::optional<tutil::Error> validateVersionConfig(UpdateFields& state, std::optional<std::string> version,
                                                  std::optional<tutil::Time> lastUpdateCheckAt) {
  const std::string& path = state.settings.versionConfigPath;
  const VersionDirective file = readVersionConfig(path);
  if (file.missing) state.NoteVersionConfigMissing();
  const std::optional<tutil::Time>& fileTime = file.lastUpdateCheckAt;
  const std::optional<std::string>& fileVersion = file.version;
  ZSRConfig out;
  if (!lastUpdateCheckAt) {
    if (fileTime) state.SetStoredLastCheckAt(*fileTime > tutil::Now() ? tutil::Time{} : *fileTime);
    out.LastUpdateCheckAt = fileTime;
  } else {
    out.LastUpdateCheckAt = lastUpdateCheckAt;
  }
  out.Version = version ? version : fileVersion;

  std::string text = EncodeZSRConfig(out);
  auto st = tutil::MkdirAll(tutil::DirName(path), 0777);
  if (st) st = tutil::WriteFileAtomic(path, text, 0644);
  if (!st) {
    tutil::LogErrorf("Error writing version config, %s, %s", path, st.error());
    return st.error();
  }
  return std::nullopt;
}

}  // namespace update
