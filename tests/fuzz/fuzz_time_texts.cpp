// Duration and time texts: ISO 8601 durations, RFC 3339 times (the shared parser and the version
// directive's), frame file stamps and the service's timestamps. Every time that parses must be
// written and read back to the same instant; nothing may overflow on the way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tutil/duration.hpp"
#include "tutil/timefmt.hpp"
#include "update/version_config.hpp"
#include "zindor-apis-v2/models/json.hpp"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  tutil::Duration d = tutil::ParseDuration(text);
  (void)tutil::FormatIsoDuration(d);
  (void)tutil::FormatDuration(d);
  (void)tutil::ParseInt64(text);

  if (auto t = tutil::ParseRFC3339(text)) {
    const std::string w = tutil::FormatRFC3339Nano(*t);
    auto back = tutil::ParseRFC3339(w);
    Check(back && *back == *t, "RFC 3339 time reads back", w);
    (void)tutil::FormatTimeLong(*t);
    (void)tutil::FormatRFC3339(*t);
  }
  if (auto t = update::ParseRFC3339(text)) {
    const std::string w = tutil::FormatRFC3339Nano(*t);
    auto back = update::ParseRFC3339(w);
    Check(back && *back == *t, "version directive time reads back", w);
  }
  if (auto t = tutil::ParseTimestampFromOurFile("frame_v1_default_" + std::string(text) + ".jpg")) {
    const std::string w = "frame_v1_default_" + tutil::FormatFrameStamp(*t) + ".jpg";
    auto back = tutil::ParseTimestampFromOurFile(w);
    Check(back && *back == *t, "frame stamp reads back", w);
  }
  for (auto parse : {&zindorapisv2::ParseServiceTime, &zindorapisv2::ParsePlainTime}) {
    if (auto t = parse(text)) {
      const std::string w = zindorapisv2::FormatJSONTime(*t);
      auto back = parse(w);
      Check(back && *back == *t, "service timestamp reads back", w);
    }
  }
  return 0;
}
