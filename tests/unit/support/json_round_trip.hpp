// Round trip of a JSON record through its field table: FillEveryField gives every member that the
// table encodes a value of its own that is not the default (a present optional, a non-empty text,
// lists of two), so that encoding and decoding it again gives the same record only when every
// field is written and read back under a key of its own.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include <gtest/gtest.h>

#include "tutil/time.hpp"
#include "zindor-apis-v2/models/json.hpp"

namespace testsupport {

class RecordFiller {
 public:
  template <class V>
  void Fill(V& v) {
    using zindorapisv2::json_detail::IsOptional;
    using zindorapisv2::json_detail::IsVector;
    ++n_;
    if constexpr (IsOptional<V>::value) {
      v.emplace();
      Fill(*v);
    } else if constexpr (std::is_same_v<V, std::string>) {
      v = "value " + std::to_string(n_);
    } else if constexpr (std::is_same_v<V, bool>) {
      v = true;
    } else if constexpr (std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t>) {
      v = static_cast<V>(n_);
    } else if constexpr (std::is_same_v<V, double>) {
      v = n_ + 0.25;
    } else if constexpr (std::is_same_v<V, tutil::Time>) {
      // Whole milliseconds after 2024-05-01T10:00:00Z: what the written form keeps exactly.
      v = tutil::FromUnixSeconds(1714557600) + std::chrono::milliseconds(1001 * n_);
    } else if constexpr (IsVector<V>::value) {
      v.resize(2);
      for (auto& e : v) Fill(e);
    } else {
      static_assert(zindorapisv2::JsonRecord<V>, "no sample value for this member type");
      std::apply([&](const auto&... f) { (FillField(v, f), ...); }, JsonFields(std::type_identity<V>{}));
    }
  }

 private:
  template <class R, class F>
  void FillField(R& rec, const F& field) {
    if constexpr (!zindorapisv2::json_detail::IsUnencoded<F>::value) Fill(rec.*(field.member));
  }

  int n_ = 0;
};

// A record with every encoded field filled.
template <class R>
R FilledRecord() {
  R rec{};
  RecordFiller().Fill(rec);
  return rec;
}

// Encodes a filled record, decodes the text into a new record and expects both equal (records
// without == compare by their texts) and the filled record's text to differ from an empty one's,
// so that the check cannot pass on nothing.
template <class R>
void ExpectRoundTrip() {
  const R filled = FilledRecord<R>();
  const std::string text = zindorapisv2::EncodeJSON(filled);
  ASSERT_NE(text, zindorapisv2::EncodeJSON(R{}));
  auto back = zindorapisv2::DecodeJSON<R>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << text;
  if constexpr (std::equality_comparable<R>) {
    EXPECT_TRUE(*back == filled) << text;
  }
  EXPECT_EQ(zindorapisv2::EncodeJSON(*back), text);
}

}  // namespace testsupport
