/*
 * Turns version text into a SemVer, writes it back as text, and ranks two of them. Parsing cuts
 * the text at its separators first and then checks each piece, so the first bad piece ends the
 * parse with an error and no partly filled version gets out. The comparison builds on what parsing
 * has enforced, above all that numeric pre-release identifiers carry no leading zeros. A SemVer
 * filled in by hand has to keep the same rule to be ranked properly.
 */
#include "update/semver.hpp"

#include <cctype>

#include "tutil/format.hpp"
#include "tutil/strings.hpp"

namespace update {

namespace {

// False for empty text, which is how parseNumber refuses an empty part.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

tutil::Result<uint64_t> parseNumber(std::string_view s, std::string_view what) {
  if (!allDigits(s)) return tutil::Fail(tutil::Sprintf("invalid character(s) found in %s %q", what, s));
  if (s.size() > 1 && s[0] == '0') return tutil::Fail(tutil::Sprintf("%s number must not contain leading zeroes %q", what, s));
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap: after 1844674407370955161 a final 5
    // still fits (it gives UINT64_MAX), a final 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return tutil::Fail(tutil::Sprintf("%s number too large %q", what, s));
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string SemVer::String() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + tutil::Join(pre, ".");
  if (!build.empty()) out += "+" + tutil::Join(build, ".");
  return out;
}

tutil::Result<SemVer> ParseSemVer(std::string_view text) {
  if (text.empty()) return tutil::Fail("version string empty");
  std::string_view rest = text;
  std::string_view buildPart, prePart;
  bool hasBuild = false, hasPre = false;
  // The build part is cut off first because it may itself hold a '-': "1.0.0+a-b" has no
  // pre-release.
  if (size_t p = rest.find('+'); p != std::string_view::npos) {
    buildPart = rest.substr(p + 1);
    rest = rest.substr(0, p);
    hasBuild = true;
  }
  if (size_t p = rest.find('-'); p != std::string_view::npos) {
    prePart = rest.substr(p + 1);
    rest = rest.substr(0, p);
    hasPre = true;
  }
  auto core = tutil::Split(rest, ".");
  if (core.size() != 3) return tutil::Fail("no major, minor and patch parts found");
  SemVer v;
  auto major = parseNumber(core[0], "major");
  if (!major) return tutil::Fail(major.error());
  auto minor = parseNumber(core[1], "minor");
  if (!minor) return tutil::Fail(minor.error());
  auto patch = parseNumber(core[2], "patch");
  if (!patch) return tutil::Fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (hasPre) {
    for (auto id : tutil::Split(prePart, ".")) {
      if (!identChars(id)) return tutil::Fail(tutil::Sprintf("invalid pre-release identifier %q", id));
      // A lone "0" passes. Build identifiers skip this test, so "1.0.0+007" parses and "1.0.0-007"
      // does not.
      if (allDigits(id) && id.size() > 1 && id[0] == '0')
        return tutil::Fail(tutil::Sprintf("pre-release number must not contain leading zeroes %q", id));
      v.pre.emplace_back(id);
    }
  }
  if (hasBuild) {
    for (auto id : tutil::Split(buildPart, ".")) {
      if (!identChars(id)) return tutil::Fail(tutil::Sprintf("invalid build identifier %q", id));
      v.build.emplace_back(id);
    }
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() && b.pre.empty()) return 0;
  // Settled before the loop, since the count at the end would rank "1.0.0", with no identifiers,
  // below "1.0.0-rc".
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; i++) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = allDigits(x), yn = allDigits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the greater one ("9" < "10"), and at equal
      // length text order is numeric order, so digits of any length compare without overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn) {
      return -1;  // numeric identifiers are lower than alphanumeric ones
    } else if (yn) {
      return 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list wins: "1.0.0-rc" < "1.0.0-rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace update
