#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "test_update_support.hpp"
#include "tutil/process.hpp"
#include "update/update.hpp"

namespace {

using namespace updatetest;

std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Unzip, RefusesPathsOutsideTheDestination) {
  for (const char* name : {"../../etc/passwd", "../sibling.txt", "sub/../../escape.txt", "/etc/passwd", ".."}) {
    struct {
      const char* name;
    } c{name};
    testsupport::TempDir root;
    const std::string archive = root.Sub("a.zip");
    WriteArchive(archive, {{"ok.txt", "fine", 0644}, {c.name, "evil", 0644}}, nullptr, {.noManifest = true});
    std::filesystem::create_directories(root.Sub("x/dest"));
    // The destination sits two levels down so that "../../etc/passwd" stays inside the temp root.
    auto r = update::Unzip(archive, root.Sub("x/dest"));
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err->What().find(": illegal file path"), std::string::npos) << r.err->What();
    // Nothing was written outside the destination; the entry before the bad one stays.
    EXPECT_EQ(listTree(root.Sub("x")), (std::vector<std::string>{"dest", "dest/ok.txt"})) << c.name;
    EXPECT_FALSE(Exists(root.Sub("etc/passwd")));
    EXPECT_FALSE(Exists(root.Sub("x/sibling.txt")));
    EXPECT_FALSE(Exists(root.Sub("escape.txt")));
  }
}

TEST(Unzip, ExtractsTreeWithMaskedPermissions) {
  testsupport::TempDir root;
  const std::string archive = root.Sub("a.zip");
  WriteArchive(archive,
               {{"bin/", "", 0},
                {"bin/tool", "#!/bin/sh\n", 04755},  // set-user-id bit must not survive
                {"share/doc/readme.txt", "hello", 0644},
                {"zindorstationworker", "ELF...", 02775}},
               nullptr, {.noManifest = true});
  const std::string dest = root.Sub("v/1_0_821");
  auto r = update::Unzip(archive, dest);
  ASSERT_FALSE(r.err) << r.err->What();
  EXPECT_EQ(r.paths.size(), 4u);
  EXPECT_EQ(ReadFile(dest + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(ReadFile(dest + "/share/doc/readme.txt"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_EQ(st.st_mode & 0100, 0100u);
  ASSERT_EQ(::stat((dest + "/zindorstationworker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  // No temporary names are left behind.
  for (const auto& p : listTree(dest)) EXPECT_EQ(p.find(".zspart"), std::string::npos) << p;
}

TEST(Unzip, ReplacesExistingFileAndDoesNotFollowLinks) {
  testsupport::TempDir root;
  const std::string dest = root.Sub("dest");
  std::filesystem::create_directories(dest);
  root.WriteFile("outside.txt", "untouched");
  std::filesystem::create_symlink(root.Sub("outside.txt"), dest + "/link.txt");
  root.WriteFile("dest/old.txt", "old content that is longer");
  const std::string archive = root.Sub("a.zip");
  WriteArchive(archive, {{"link.txt", "new", 0644}, {"old.txt", "short", 0644}}, nullptr, {.noManifest = true});
  auto r = update::Unzip(archive, dest);
  ASSERT_FALSE(r.err) << r.err->What();
  EXPECT_EQ(ReadFile(root.Sub("outside.txt")), "untouched");
  EXPECT_EQ(ReadFile(dest + "/link.txt"), "new");
  EXPECT_EQ(ReadFile(dest + "/old.txt"), "short");
}

TEST(Unzip, MissingArchiveIsAnError) {
  testsupport::TempDir root;
  auto r = update::Unzip(root.Sub("none.zip"), root.Sub("dest"));
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.paths.empty());
}

TEST(VerifyUpdateArchive, AcceptsOnlyCompleteSignedArchives) {
  SigningKey key, otherKey;
  const std::vector<Entry> files = {{"zindorstationworker", "worker bytes", 0755},
                                    {"zindorstation", "runner bytes", 0755},
                                    {"lib/", "", 0},
                                    {"lib/extra.so", "library", 0644}};
  struct Case {
    const char* what;
    ArchiveFaults faults;
    const SigningKey* signer;
    const char* errFragment;  // empty: must pass
  };
  const Case cases[] = {
      {"good", {}, &key, ""},
      {"no manifest", {.noManifest = true}, &key, "no zs.manifest"},
      {"no signature", {.noSignature = true}, &key, "no zs.manifest.sig"},
      {"tampered file", {.tamperFirst = true}, &key, "zindorstationworker: does not match"},
      {"bad signature", {.badSignature = true}, &key, "signature does not verify"},
      {"other signer", {}, &otherKey, "signature does not verify"},
      {"unlisted file", {.unlistedExtra = "payload.sh"}, &key, "payload.sh: not listed"},
      {"listed file missing", {.listedMissing = "gone.bin"}, &key, "gone.bin: listed in zs.manifest but missing"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir root;
    const std::string archive = root.Sub("update.zrx");
    WriteArchive(archive, files, c.signer, c.faults);
    auto st = update::VerifyUpdateArchive(archive, key.PublicHex());
    if (std::string(c.errFragment).empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_NE(st.error().What().find(c.errFragment), std::string::npos) << c.what << ": " << st.error().What();
    }
  }
}

TEST(VerifyUpdateArchive, RejectsUnusableKeys) {
  SigningKey key;
  testsupport::TempDir root;
  const std::string archive = root.Sub("update.zrx");
  WriteArchive(archive, {{"zindorstationworker", "w", 0755}}, &key);
  for (const char* bad : {"", "abcd", "zz75017ae6f12cad7b763d9ef4d924d006188fd819ef28088d57a9f1575b8c0e",
                          "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"}) {
    EXPECT_FALSE(update::VerifyUpdateArchive(archive, bad)) << bad;
  }
  // Upper-case hex is the same key.
  std::string upper = key.PublicHex();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(update::VerifyUpdateArchive(archive, upper));
}

TEST(VerifyUpdateArchive, AcceptsArchivesOfTheServiceTool) {
  // The repository's test key signs archives made by the service's archive tool; a sample made with
  // it is checked when the tool and python are present.
  const std::string tool = std::string(ZS_TEST_SOURCE_DIR) + "/tools/devservice/update_archive.py";
  if (!Exists(tool) || !Exists("/usr/bin/python3")) GTEST_SKIP() << "archive tool not available";
  testsupport::TempDir root;
  const std::string w = root.WriteFile("w.bin", "worker");
  const std::string r = root.WriteFile("r.bin", "runner");
  const std::string out = root.Sub("update.zrx");
  auto run = [&](std::vector<std::string> args) {
    tutil::ProcessOptions po;
    po.args = {"/usr/bin/python3", tool};
    po.args.insert(po.args.end(), args.begin(), args.end());
    po.timeLimit = std::chrono::seconds(60);
    return tutil::RunProcess(po).Succeeded();
  };
  if (!run({"--out", out, "--file", "zindorstationworker=" + w, "--file", "zindorstation=" + r}))
    GTEST_SKIP() << "archive tool failed (python modules missing?)";
  std::string pub = ReadFile(std::string(ZS_TEST_SOURCE_DIR) + "/tools/devservice/testkeys/update_ed25519_public.hex");
  EXPECT_TRUE(update::VerifyUpdateArchive(out, pub));
  std::string tampered = root.Sub("t.zrx");
  ASSERT_TRUE(run({"--tamper", "--out", tampered, "--file", "zindorstationworker=" + w}));
  EXPECT_FALSE(update::VerifyUpdateArchive(tampered, pub));
}

}  // namespace
