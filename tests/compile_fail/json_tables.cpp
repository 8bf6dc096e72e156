// Field tables of JSON records checked at compile time: a table must name each member of its
// record exactly once. Each case below is compiled on its own (ZS_CASE_<name>, see
// CMakeLists.txt): "accepted" must compile, every other case must fail with the check's own
// diagnostic.
#include <optional>
#include <string>

#include "zindor-apis-v2/models/json.hpp"

namespace sample {

struct Reply {
  std::optional<int> Status;  // never encoded
  std::optional<std::string> Name;
  std::optional<std::string> Note;
#if defined(ZS_CASE_missed_member)
  std::optional<std::string> Added;  // a member added to the record and not to its table
#endif
};

constexpr auto JsonFields(std::type_identity<Reply>) {
  using R = Reply;
  using zindorapisv2::JField;
#if defined(ZS_CASE_member_twice)
  // The right number of entries, but Note is not among them.
  return std::tuple{zindorapisv2::JUnencoded(&R::Status), JField("Name", &R::Name), JField("Note", &R::Name)};
#elif defined(ZS_CASE_unencoded_left_out)
  return std::tuple{JField("Name", &R::Name), JField("Note", &R::Note)};
#else
  return std::tuple{zindorapisv2::JUnencoded(&R::Status), JField("Name", &R::Name), JField("Note", &R::Note)};
#endif
}

}  // namespace sample

std::string Cases(const sample::Reply& reply) { return zindorapisv2::EncodeJSON(reply); }
