#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tutil/excerpt.hpp"

using tutil::ArgsForLog;
using tutil::ArgsTextForLog;
using tutil::Excerpt;

TEST(Excerpt, MasksCredentialsAndEscapesControlCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain text stays", R"({"ProvisionState":"Active"})", R"({"ProvisionState":"Active"})"},
      {"JSON passwords and token",
       R"({"AdminPassword":"pw-1","Network_Password" : "pw\"2","zdToken":"tok","Name":"cam"})",
       R"({"AdminPassword":"***","Network_Password" : "***","zdToken":"***","Name":"cam"})"},
      {"unquoted JSON value", R"({"Network_Password":12345,"x":1})", R"({"Network_Password":***,"x":1})"},
      {"query and form values", "GET /snap?user=a&password=hunter2&x=1 access_token=T0K;",
       "GET /snap?user=a&password=***&x=1 access_token=***;"},
      {"reflected headers",
       "Host: cam\r\nAuthorization: Basic YWRtaW46aHVudGVyMg==\r\nCookie: s=1\r\nAccept: */*",
       "Host: cam\\r\\nAuthorization: ***\\r\\nCookie: ***\\r\\nAccept: */*"},
      {"XML element", "<user>admin</user><password>hunter2</password>", "<user>admin</user><password>***</password>"},
      {"URL user information", "see https://admin:hunter2@cam.local/snap.jpg", "see https://admin:***@cam.local/snap.jpg"},
      {"option value", "--localhttpcreds=admin:pw", "--localhttpcreds=***"},
      {"forged line", "a\nzsw, 1.0, Started. 'x'\x01\x7f\tb", "a\\nzsw, 1.0, Started. 'x'\\x01\\x7f\\tb"},
      {"a word about keys that assigns nothing", "Network_Options: ForceBasicAuth", "Network_Options: ForceBasicAuth"},
  };
  for (const Case& c : cases) EXPECT_EQ(Excerpt(c.text), c.want) << c.name;
}

TEST(Excerpt, KnownSecretsAreMaskedWhereverTheyOccur) {
  EXPECT_EQ(Excerpt("error page: you sent hunter2 and hunter2", {"hunter2"}), "error page: you sent *** and ***");
  // Too short to search for: left to the key rules.
  EXPECT_EQ(Excerpt("ab cd", {"ab"}), "ab cd");
}

TEST(Excerpt, LongTextIsCutWithItsLengthStated) {
  const std::string big(15 * 1024 * 1024, 'x');
  std::string e = Excerpt(big);
  EXPECT_EQ(e, std::string(512, 'x') + "... (15728640 bytes)");

  // The escaped form counts against the bound, too.
  const std::string lines(2000, '\n');
  e = Excerpt(lines);
  EXPECT_EQ(e, [] {
    std::string s;
    for (int i = 0; i < 256; i++) s += "\\n";
    return s;
  }() + "... (2000 bytes)");

  // A key just before the cut masks a value that runs past it; a known secret across the cut is
  // masked as far as it shows.
  std::string keyed = std::string(490, 'a') + R"("zdToken":")" + std::string(400, 'S') + "\"}";
  EXPECT_EQ(Excerpt(keyed), std::string(490, 'a') + R"("zdToken":"***... (903 bytes))");
  const std::string secret = "SECRET-VALUE-0123456789";
  e = Excerpt(std::string(505, 'a') + secret + std::string(100, 'b'), {secret});
  EXPECT_EQ(e, std::string(505, 'a') + "***bbbb... (628 bytes)");

  // A cut never splits a UTF-8 character.
  std::string utf8;
  for (int i = 0; i < 300; i++) utf8 += "\xC3\xA9";  // é
  e = Excerpt(utf8);
  EXPECT_EQ(e, utf8.substr(0, 512) + "... (600 bytes)");
  EXPECT_EQ(Excerpt("a" + utf8).substr(0, 511), ("a" + utf8).substr(0, 511));
  EXPECT_EQ(Excerpt("a" + utf8).substr(511, 4), "... ");
}

// Every excerpt masks the secrets the program holds, whoever holds them; a holder replaces its set
// as a whole (what it no longer holds is no longer searched for).
TEST(Excerpt, HeldSecretsAreMaskedInEveryExcerpt) {
  struct Clear {
    ~Clear() {
      tutil::SetHeldSecrets("test driver", {});
      tutil::SetHeldSecrets("test command line", {});
    }
  } clear;
  const std::string text = R"({"Device":{"Name":"adm-pw-1","Note":"tok-ABC-9 and lhc-pw-3"}})";
  EXPECT_EQ(Excerpt(text), text);
  tutil::SetHeldSecrets("test driver", {"adm-pw-1", "tok-ABC-9", ""});
  tutil::SetHeldSecrets("test command line", {"lhc-pw-3"});
  EXPECT_EQ(Excerpt(text), R"({"Device":{"Name":"***","Note":"*** and ***"}})");
  EXPECT_EQ(Excerpt(text, {"Device"}), R"({"***":{"Name":"***","Note":"*** and ***"}})");  // and the caller's
  tutil::SetHeldSecrets("test driver", {"tok-ABC-9"});
  EXPECT_EQ(Excerpt(text), R"({"Device":{"Name":"adm-pw-1","Note":"*** and ***"}})");
}

TEST(SecretArgumentValues, TheValuesArgsForLogMasksAndTheirPasswords) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"--pd=/x", "--localhttpcreds=admin:pw-1", "--nu"}, {"admin:pw-1", "pw-1"}},
      {{"--localhttpcreds", "-pw-2", "--log"}, {"-pw-2"}},
      {{"--localhttpcred", "u:p:3"}, {"u:p:3", "p:3"}},
      {{"--pd", "/data", "--localhttpcreds", "--log"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tutil::SecretArgumentValues(c.args), c.want) << c.args[0];
}

TEST(ArgsForLog, MasksCredentialOptionsInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--pd=/x", "--localhttpcreds=user:secret", "--nu"}, "--pd=/x --localhttpcreds=*** --nu"},
      {{"--localhttpcreds", "user:secret", "--log"}, "--localhttpcreds *** --log"},
      {{"--localhttpcred=user:secret"}, "--localhttpcred=***"},
      {{"-LocalHttpCreds", "user:secret"}, "-LocalHttpCreds ***"},
      {{"--localhttpcreds", "--log"}, "--localhttpcreds --log"},
      // Whatever the parser takes as the value is masked, also a value that starts with "-".
      {{"--localhttpcreds", "-pw", "--log"}, "--localhttpcreds *** --log"},
      {{"--localhttpcreds", "-"}, "--localhttpcreds ***"},
      {{"--localhttpcreds", "--"}, "--localhttpcreds ***"},
      {{"--pd", "/data", "--log"}, "--pd /data --log"},
      {{"--pd=/x\nzsr, 1.0, Started. 'forged'"}, "--pd=/x\\nzsr, 1.0, Started. 'forged'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ArgsTextForLog(c.args), c.want) << c.want;
  EXPECT_EQ(ArgsForLog({"a", "--token", "t"}), (std::vector<std::string>{"a", "--token", "***"}));
}
