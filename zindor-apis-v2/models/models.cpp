/*
 * Read-only helpers for two records: a header lookup and a log line that walks the feed down to
 * its offline schedule.
 */
#include "zindor-apis-v2/models/models.hpp"

namespace zindorapisv2 {

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (json_detail::KeyEqualsFold(k, name)) return v;
  return std::nullopt;
}

std::string FeedInfo::GetOfflineStateMsg() const {
  if (!Feed || !Feed->Requests || !Feed->Requests->RequestInstancesImage || Feed->Requests->RequestInstancesImage->empty())
    return "No req.";
  // Only the first image request is summarised; the test above ensures that it exists.
  const ImageCaptureRequestInstance& first = Feed->Requests->RequestInstancesImage->front();
  if (!first.OfflineInstances) return "No inst.";
  const ImageCaptureRequestInstancesOffline& off = *first.OfflineInstances;
  std::string out;
  if (off.State) out += "State: " + *off.State;
  // Written even without a tag: "State: Enabled, ETag: null, InsC: 3".
  out += off.ETag ? ", ETag: " + *off.ETag : std::string(", ETag: null");
  if (off.Instances) out += ", InsC: " + std::to_string(off.Instances->size());
  if (off.Intervals) out += ", IntC: " + std::to_string(off.Intervals->size());
  return out;
}

}  // namespace zindorapisv2
