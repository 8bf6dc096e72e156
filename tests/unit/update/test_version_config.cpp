#include <gtest/gtest.h>
#include <sys/stat.h>

#include "settings/worker_settings.hpp"
#include "support/temp_dir.hpp"
#include "test_update_support.hpp"
#include "tutil/clock.hpp"
#include "tutil/log.hpp"
#include "tutil/timefmt.hpp"
#include "update/update.hpp"
#include "update/version_config.hpp"

namespace {

using updatetest::ReadFile;

class VersionConfigTest : public ::testing::Test {
 protected:
  settings::WorkerSettings Settings() const {
    settings::WorkerSettings s;
    s.SetDataDir(dir.Sub("pd"));
    return s;
  }
  testsupport::TempDir dir;
  tutil::ScopedFakeClock clock{tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51, 500000000)};
  tutil::ScopedLogCapture log;
  update::UpdateFields state{Settings()};
  const std::string& path = state.settings.versionConfigPath;
};

TEST_F(VersionConfigTest, WritesCompactRecordAndCreatesFolder) {
  tutil::Time t = tutil::FromCivilUTC(2026, 12, 19, 3, 15, 51, 123456789);
  ASSERT_FALSE(update::validateVersionConfig(state, std::string("1.0.821"), t));
  EXPECT_EQ(ReadFile(path), R"({"version":"1.0.821","lastUpdateCheckAt":"2026-12-19T03:15:51.123456789Z"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Without a version the file's version is kept; without a time the file's time is kept.
  ASSERT_FALSE(update::validateVersionConfig(state, std::nullopt, std::nullopt));
  EXPECT_EQ(ReadFile(path), R"({"version":"1.0.821","lastUpdateCheckAt":"2026-12-19T03:15:51.123456789Z"})");
  EXPECT_EQ(state.StoredLastCheckAt(), t);
  ASSERT_FALSE(update::validateVersionConfig(state, std::string("1.0.822"), std::nullopt));
  EXPECT_EQ(ReadFile(path), R"({"version":"1.0.822","lastUpdateCheckAt":"2026-12-19T03:15:51.123456789Z"})");
}

TEST_F(VersionConfigTest, FutureCheckTimeIsKeptInFileButNotTrusted) {
  dir.WriteFile("pd/config/zs.version.config", R"({"version":"1.0.820","lastUpdateCheckAt":"2030-01-01T00:00:00Z"})");
  state.SetStoredLastCheckAt(tutil::Now());
  ASSERT_FALSE(update::validateVersionConfig(state, std::string("1.0.820"), std::nullopt));
  EXPECT_EQ(ReadFile(path), R"({"version":"1.0.820","lastUpdateCheckAt":"2030-01-01T00:00:00Z"})");
  EXPECT_TRUE(tutil::IsZero(state.StoredLastCheckAt()));
}

TEST_F(VersionConfigTest, MissingFileSetsFlagAndWritesOnlyVersion) {
  auto [v, t, missing] = update::readVersionConfig(path);
  EXPECT_FALSE(v);
  EXPECT_FALSE(t);
  EXPECT_TRUE(missing);
  EXPECT_TRUE(log->Contains("Missing " + path + ", open " + path + ": no such file or directory"));
  EXPECT_FALSE(state.VersionConfigMissing());
  ASSERT_FALSE(update::validateVersionConfig(state, std::string("1.0.820"), std::nullopt));
  EXPECT_TRUE(state.VersionConfigMissing());
  EXPECT_EQ(ReadFile(path), R"({"version":"1.0.820"})");
}

TEST_F(VersionConfigTest, DecodeCases) {
  struct Case {
    std::string text;
    bool err;
    std::optional<std::string> version;
    bool hasTime;
  };
  const Case cases[] = {
      {R"({"version":"1.0.820"})", false, "1.0.820", false},
      {R"({"version":"1.0.820","other":5,"lastUpdateCheckAt":"2026-12-19T04:15:51+01:00"})", false, "1.0.820", true},
      {R"({})", false, std::nullopt, false},
      {R"({"version":"1.0.820","lastUpdateCheckAt":"yesterday"})", true, "1.0.820", false},
      {R"({"version":7})", true, std::nullopt, false},
      {R"(not json)", true, std::nullopt, false},
      {R"([1])", true, std::nullopt, false},
      {R"({"version":"1.0.820","x":)" + std::string(64, '[') + std::string(64, ']') + "}", true, std::nullopt, false},
      {R"({"version":"1.0.820","lastUpdateCheckAt":"9999-01-01T00:00:00Z"})", true, "1.0.820", false},
      {R"({"version":"1.0.820","lastUpdateCheckAt":"1000-01-01T00:00:00Z"})", true, "1.0.820", false},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = update::DecodeZSRConfig(c.text);
    EXPECT_EQ(err.has_value(), c.err) << c.text;
    EXPECT_EQ(cfg.Version, c.version) << c.text;
    EXPECT_EQ(cfg.LastUpdateCheckAt.has_value(), c.hasTime) << c.text;
  }
  auto [cfg, err] = update::DecodeZSRConfig(R"({"lastUpdateCheckAt":"2026-12-19T04:15:51.25+01:00"})");
  ASSERT_TRUE(cfg.LastUpdateCheckAt);
  EXPECT_EQ(tutil::FormatRFC3339Nano(*cfg.LastUpdateCheckAt), "2026-12-19T03:15:51.25Z");
}

TEST_F(VersionConfigTest, UnparsableFileIsLoggedWithItsContent) {
  dir.WriteFile("pd/config/zs.version.config", "{broken");
  auto [v, t, missing] = update::readVersionConfig(path);
  EXPECT_FALSE(v);
  EXPECT_TRUE(log->Contains("Error parsing " + path + ", "));
  EXPECT_TRUE(log->Contains("value: {broken"));
  EXPECT_FALSE(missing);

  // Large, with a line break: an escaped excerpt with the file's length.
  const std::string big = "{\"version\":\n\"zsw, forged\"" + std::string(1 << 20, ' ');
  log->Clear();
  dir.WriteFile("pd/config/zs.version.config", big);
  update::readVersionConfig(path);
  EXPECT_TRUE(log->Contains("value: {\"version\":\\n\"zsw, forged\"")) << log->Text().substr(0, 2000);
  EXPECT_TRUE(log->Contains("... (" + std::to_string(big.size()) + " bytes)"));
  for (const auto& line : log->Lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_LT(line.size(), 2048u);
  }
}

TEST_F(VersionConfigTest, WriteFailureIsReturnedAndLogged) {
  dir.WriteFile("pd/config", "a file where the folder should be");
  auto err = update::validateVersionConfig(state, std::string("1.0.820"), std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(log->Contains("Error writing version config, " + path + ", "));
}

}  // namespace
