#include <gtest/gtest.h>

#include "update/semver.hpp"

namespace {

TEST(SemVer, ParsesAndWritesCanonically) {
  struct Case {
    const char* in;
    bool ok;
    const char* canonical;
  };
  const Case cases[] = {
      {"1.0.820", true, "1.0.820"},
      {"1.0.821-beta.2+build.7", true, "1.0.821-beta.2+build.7"},
      {"2.10.0+meta", true, "2.10.0+meta"},
      {"0.0.0-0", true, "0.0.0-0"},
      {"1.1", false, ""},
      {"1", false, ""},
      {"1.0.0.0", false, ""},
      {"01.0.0", false, ""},
      {"1.0.0-01", false, ""},
      {"1.0.0-", false, ""},
      {"1.0.0+", false, ""},
      {"1.0.0-a..b", false, ""},
      {"1.0.x", false, ""},
      {"v1.0.0", false, ""},
      {"", false, ""},
      {"1.0.0-be$ta", false, ""},
      {"99999999999999999999.0.0", false, ""},
  };
  for (const auto& c : cases) {
    auto v = update::ParseSemVer(c.in);
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (v && c.ok) { EXPECT_EQ(v->String(), c.canonical) << c.in; }
  }
}

TEST(SemVer, PrecedenceOrder) {
  // Each version is lower than the next one.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",           "1.0.9",       "1.0.10",
                           "1.0.820",       "1.0.821",     "1.2.0",           "1.10.0",      "2.0.0"};
  const size_t n = sizeof ordered / sizeof ordered[0];
  for (size_t i = 0; i < n; i++) {
    for (size_t j = 0; j < n; j++) {
      auto a = update::ParseSemVer(ordered[i]);
      auto b = update::ParseSemVer(ordered[j]);
      ASSERT_TRUE(a && b);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(update::CompareSemVer(*a, *b), want) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Build parts do not take part in the order.
  EXPECT_EQ(update::CompareSemVer(*update::ParseSemVer("1.0.0+a"), *update::ParseSemVer("1.0.0+b")), 0);
}

}  // namespace
