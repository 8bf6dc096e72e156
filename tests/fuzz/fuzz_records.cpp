// The service records' JSON: every record that a service answer, zs.config or the version
// directive carries, and the service's error body (JSON and XML). The first byte picks the
// record, the rest is the text. Whatever decodes must encode to a text that decodes again and
// encodes the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "update/version_config.hpp"
#include "zddriver/zsconfig.hpp"
#include "zindor-apis-v2/client/client.hpp"
#include "zindor-apis-v2/models/models.hpp"

namespace {

using fuzzcheck::Check;

// Feeds text to one of several record decoders and checks that what was accepted survives
// encoding. The entry point picks the decoder from the first byte and passes on the rest. Text
// that a decoder refuses ends the run quietly. Comparison starts from the first encoding, not from
// the input, whose spelling may differ. Error bodies are only decoded and turned into text.
template <class R>
void RoundTrip(std::string_view text) {
  auto rec = zindorapisv2::DecodeJSON<R>(text);
  if (!rec) return;
  const std::string once = zindorapisv2::EncodeJSON(*rec);
  auto again = zindorapisv2::DecodeJSON<R>(once);
  Check(again.has_value(), "an encoded record decodes", again ? once : again.error().What() + "\n" + once);
  // Dereferencing again relies on the check above, which aborts when there is no value.
  Check(zindorapisv2::EncodeJSON(*again) == once, "encoding is stable", once);
}

void StationFile(std::string_view text) {
  auto [cfg, err] = zddriver::DecodeZSConfig(text);
  if (err) return;
  const std::string once = zddriver::EncodeZSConfig(cfg);
  auto [again, err2] = zddriver::DecodeZSConfig(once);
  Check(!err2, "an encoded station file decodes", err2 ? err2->What() + "\n" + once : once);
  Check(zddriver::EncodeZSConfig(again) == once, "station file encoding is stable", once);
}

void VersionDirective(std::string_view text) {
  auto [cfg, err] = update::DecodeZSRConfig(text);
  if (err) return;
  const std::string once = update::EncodeZSRConfig(cfg);
  auto [again, err2] = update::DecodeZSRConfig(once);
  Check(!err2, "an encoded version directive decodes", err2 ? err2->What() + "\n" + once : once);
  // Compares these two fields of the decoded values, where the other records compare their encoded
  // texts.
  Check(again.Version == cfg.Version && again.LastUpdateCheckAt == cfg.LastUpdateCheckAt,
        "the version directive reads back equal", once);
}

// The content type comes from the caller, so the same bytes can be tried as JSON or as XML. The
// status is fixed at 400.
void ServiceError(std::string_view text, const char* contentType) {
  zindorapisv2::HttpAnswer ans;
  ans.Response.StatusCode = 400;
  ans.Response.Headers = {{"Content-Type", contentType}};
  ans.Body = std::string(text);
  auto se = zindorapisv2::pipeline::DecodeServiceError(ans);
  if (se) (void)se->Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector to read, and size - 1 below would wrap.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A byte of 17 gives 7, the version directive; default is reached only by 9. Changing the
  // modulus makes saved inputs select other records.
  switch (data[0] % 10) {
    case 0: RoundTrip<zindorapisv2::DevicePingResponse>(text); break;
    case 1: RoundTrip<zindorapisv2::DeviceQueryProvisionResponse>(text); break;
    case 2: RoundTrip<zindorapisv2::FeedInfo>(text); break;
    case 3: RoundTrip<zindorapisv2::FrameSetResult>(text); break;
    case 4: RoundTrip<zindorapisv2::ImageCaptureRequestInstance>(text); break;
    case 5: StationFile(text); break;
    case 6: RoundTrip<zddriver::DeviceIdentity>(text); break;
    case 7: VersionDirective(text); break;
    case 8: ServiceError(text, "application/json; charset=utf-8"); break;
    default: ServiceError(text, "application/xml"); break;
  }
  return 0;
}
