// Base64 of the station file's identity and of Basic authorization.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tutil/base64.hpp"

// Encodes short texts to padded Base64, decodes them back, and expects malformed text to be
// refused.
TEST(Base64, RoundTripAndRejectsBadInput) {
  struct Case { std::string plain, encoded; };
  for (const Case& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                         {"{\"zdId\":\"A\"}", "eyJ6ZElkIjoiQSJ9"}}) {
    EXPECT_EQ(tutil::Base64Encode(c.plain), c.encoded);
    auto back = tutil::Base64Decode(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  // Three characters are no whole group of four; missing padding is not filled in.
  EXPECT_FALSE(tutil::Base64Decode("Zm9").has_value());
  EXPECT_FALSE(tutil::Base64Decode("Zm9v!A==").has_value());
  // Padding may only end the text, so joined encodings fail.
  EXPECT_FALSE(tutil::Base64Decode("Zg==Zg==").has_value());
}
