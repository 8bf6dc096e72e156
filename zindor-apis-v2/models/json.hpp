// Generic JSON encoder and decoder for the service records.
//
// A record takes part by declaring its field table: a constexpr function JsonFields found by
// argument-dependent lookup on std::type_identity<Record>, returning a std::tuple of fields made
// with JField (or JPlainTime for a timestamp that must carry a zone when read), one per member
// (JUnencoded for a member that is never written or read; the build fails on a member the table
// does not name):
//
//   struct MyRecord { std::optional<std::string> Name; std::optional<int32_t> Count; };
//   constexpr auto JsonFields(std::type_identity<MyRecord>) {
//     return std::tuple{JField("Name", &MyRecord::Name), JField("Count", &MyRecord::Count)};
//   }
//
// The table order is the order of the keys in the written JSON. Rules implemented for every
// record (the same for records of other modules that declare a table, e.g. the station file):
//
//   Member type                      Written                               Read
//   std::optional<V>                 only when present                     missing key / null: absent
//   std::string (text enumeration)   only when not empty                   missing key / null: ""
//   bool, int32_t, int64_t, double,  always
//   tutil::Time, record, vector      (plain members, for other modules' records)
//
//   V may be: std::string, bool, int32_t, int64_t, double, tutil::Time, a record with a table,
//   std::vector<any of these>. An absent list and a present empty list ("[]") are different.
//
// - Keys are matched exactly; a key that differs only in ASCII letter case is accepted too
//   (an exact match wins). Keys that no table lists are ignored.
// - Text is written as UTF-8 with "<", ">", "&" as \u003c, \u003e, \u0026 (also U+2028/U+2029
//   escaped, control characters as \n, \r, \t, \b, \f or \u00XX, invalid UTF-8 as \ufffd).
// - Integers: int32_t members accept only JSON integers within signed 32-bit range.
// - Numbers (double) are written in the shortest form that reads back exactly (fixed notation
//   for 1e-6 <= |x| < 1e21, otherwise exponent form like 1e+21, 1e-7); a non-finite number is
//   not written.
// - Timestamps (tutil::Time) are written as RFC 3339 UTC with as many fractional digits as
//   needed ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z"). Two kinds when read:
//     service timestamp (JField, the default): upper-cased first; with a zone designator ("Z",
//       "+hh:mm", "-hh:mm") parsed as RFC 3339, otherwise as "YYYY-MM-DDThh:mm:ss[.fff]" in UTC.
//     plain timestamp (JPlainTime): full RFC 3339 with a zone designator required.
//   Instants outside the range of tutil::Time read as the unset time (before 1678, e.g. the
//   service's "0001-01-01T00:00:00Z" zero time) or as the latest time (after 2262). An unset
//   time (Time{}) that is present is written as "0001-01-01T00:00:00Z".
// - Decoding fails on malformed JSON (nesting deeper than tutil::kMaxJSONDepth counts as
//   malformed), on a value of the wrong JSON kind for a field and on a timestamp text that fits
//   neither form. Errors name the field or the position, never the text (they end up in log
//   lines). DecodeJSONInto keeps what it could decode (it goes on
//   past a wrong field and reports the first error); DecodeJSON returns no record on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tutil/error.hpp"
#include "tutil/time.hpp"

namespace zindorapisv2 {

enum class TimeKind { Service, Plain };

template <class R, class M>
struct JFieldSpec {
  const char* key;
  M R::*member;
  TimeKind timeKind = TimeKind::Service;
};

template <class R, class M>
constexpr JFieldSpec<R, M> JField(const char* key, M R::*member) {
  return JFieldSpec<R, M>{key, member, TimeKind::Service};
}

// A timestamp field of the "plain" kind (zone designator required when read).
template <class R, class M>
constexpr JFieldSpec<R, M> JPlainTime(const char* key, M R::*member) {
  return JFieldSpec<R, M>{key, member, TimeKind::Plain};
}

// A member the record keeps but never writes or reads (the HTTP answer of a response record, a
// value that another field carries in encoded form): listed so that the table names every member.
template <class R, class M>
struct JUnencodedSpec {
  M R::*member;
};
template <class R, class M>
constexpr JUnencodedSpec<R, M> JUnencoded(M R::*member) {
  return JUnencodedSpec<R, M>{member};
}

// Timestamp texts (also usable on their own).
// Service timestamp: see above. Errors name the text.
tutil::Result<tutil::Time> ParseServiceTime(std::string_view text);
// Plain timestamp: RFC 3339 with a zone designator.
tutil::Result<tutil::Time> ParsePlainTime(std::string_view text);
// RFC 3339 UTC text as written by the encoder.
std::string FormatJSONTime(tutil::Time t);
// Shortest text of a number that reads back exactly, as written by the encoder and used for
// numeric query values ("0.5", "30", "1e+21"). Non-finite values give "".
std::string FormatJSONNumber(double v);

template <class T>
concept JsonRecord = requires { JsonFields(std::type_identity<T>{}); };

namespace json_detail {

// Number of members of an aggregate: the most initialisers a braced initialisation takes.
struct AnyMember {
  template <class T>
  operator T() const;  // never called: only asked whether the initialisation would compile
};
template <class R, class... Inits>
consteval std::size_t AggregateMemberCount(Inits... inits) {
  if constexpr (requires { R{inits..., AnyMember{}}; }) {
    return AggregateMemberCount<R>(inits..., AnyMember{});
  } else {
    return sizeof...(Inits);
  }
}

template <class A, class B>
constexpr bool SameMember(const A& a, const B& b) {
  if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>) return a.member == b.member;
  else return false;
}

// True when the field table of R names each member of R exactly once: a member added to the
// record and not to its table (it would silently never be written or read) fails the build.
template <JsonRecord R>
consteval bool TableNamesEveryMember() {
  constexpr auto fields = JsonFields(std::type_identity<R>{});
  return std::apply(
      [](const auto&... f) {
        std::size_t matches = 0;
        auto count = [&](const auto& one) { ((matches += SameMember(one, f) ? 1 : 0), ...); };
        (count(f), ...);
        return matches == sizeof...(f) && sizeof...(f) == AggregateMemberCount<R>();
      },
      fields);
}

// The field table of R, checked.
template <JsonRecord R>
constexpr auto CheckedFields() {
  static_assert(std::is_aggregate_v<R>, "a JSON record is a plain aggregate");
  static_assert(TableNamesEveryMember<R>(),
                "the JsonFields table of this record does not name each member exactly once "
                "(JField, JPlainTime, or JUnencoded for a member that is never encoded)");
  return JsonFields(std::type_identity<R>{});
}

template <class F>
struct IsUnencoded : std::false_type {};
template <class R, class M>
struct IsUnencoded<JUnencodedSpec<R, M>> : std::true_type {};

// Appends JSON tokens to a text.
class Writer {
 public:
  std::string out;
  void String(std::string_view s);
  void Bool(bool b) { out += b ? "true" : "false"; }
  void Int(int64_t v) { out += std::to_string(v); }
  void Double(double v) { out += FormatJSONNumber(v); }
  void Time(tutil::Time t);
  void Raw(std::string_view s) { out += s; }
};

bool KeyEqualsFold(std::string_view a, std::string_view b);
std::string KindName(const nlohmann::json& j);
tutil::Error WrongKind(std::string_view key, std::string_view want, const nlohmann::json& j);

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};

template <class V>
bool IsWritable(const V& v) {
  if constexpr (std::is_same_v<V, double>) return FormatJSONNumber(v) != "";
  else return true;
}

template <class V> void WriteValue(Writer& w, const V& v);

template <JsonRecord R>
void WriteRecord(Writer& w, const R& rec) {
  w.Raw("{");
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto encoded = [&](const auto& field) {
          const auto& m = rec.*(field.member);
          using M = std::remove_cvref_t<decltype(m)>;
          if constexpr (IsOptional<M>::value) {
            if (!m.has_value() || !IsWritable(*m)) return;
            if (!first) w.Raw(",");
            first = false;
            w.String(field.key);
            w.Raw(":");
            WriteValue(w, *m);
          } else {
            if constexpr (std::is_same_v<M, std::string>) {
              if (m.empty()) return;
            } else {
              if (!IsWritable(m)) return;
            }
            if (!first) w.Raw(",");
            first = false;
            w.String(field.key);
            w.Raw(":");
            WriteValue(w, m);
          }
        };
        auto one = [&](const auto& field) {
          if constexpr (!IsUnencoded<std::remove_cvref_t<decltype(field)>>::value) encoded(field);
        };
        (one(f), ...);
      },
      CheckedFields<R>());
  w.Raw("}");
}

template <class V>
void WriteValue(Writer& w, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) w.String(v);
  else if constexpr (std::is_same_v<V, bool>) w.Bool(v);
  else if constexpr (std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t>) w.Int(v);
  else if constexpr (std::is_same_v<V, double>) w.Double(v);
  else if constexpr (std::is_same_v<V, tutil::Time>) w.Time(v);
  else if constexpr (IsVector<V>::value) {
    w.Raw("[");
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Raw(",");
      first = false;
      if constexpr (std::is_same_v<typename V::value_type, double>) {
        if (!IsWritable(e)) { w.Raw("null"); continue; }
      }
      WriteValue(w, e);
    }
    w.Raw("]");
  } else if constexpr (JsonRecord<V>) {
    WriteRecord(w, v);
  } else {
    static_assert(JsonRecord<V>, "type has no JSON mapping");
  }
}

template <JsonRecord R>
void ReadRecord(const nlohmann::json& j, R& rec, std::optional<tutil::Error>& firstErr);

template <class V>
void ReadValue(const nlohmann::json& j, V& out, TimeKind tk, std::string_view key,
               std::optional<tutil::Error>& firstErr) {
  auto fail = [&](tutil::Error e) {
    if (!firstErr) firstErr = std::move(e);
  };
  if constexpr (std::is_same_v<V, std::string>) {
    if (!j.is_string()) return fail(WrongKind(key, "text", j));
    out = j.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<V, bool>) {
    if (!j.is_boolean()) return fail(WrongKind(key, "flag", j));
    out = j.template get<bool>();
  } else if constexpr (std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t>) {
    if (j.is_number_unsigned()) {
      uint64_t u = j.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<V>::max()))
        return fail(tutil::Error("JSON key \"" + std::string(key) + "\": number " + std::to_string(u) +
                                 " out of integer range"));
      out = static_cast<V>(u);
    } else if (j.is_number_integer()) {
      int64_t s = j.template get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<V>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<V>::max()))
        return fail(tutil::Error("JSON key \"" + std::string(key) + "\": number " + std::to_string(s) +
                                 " out of integer range"));
      out = static_cast<V>(s);
    } else {
      return fail(WrongKind(key, "integer", j));
    }
  } else if constexpr (std::is_same_v<V, double>) {
    if (!j.is_number()) return fail(WrongKind(key, "number", j));
    out = j.template get<double>();
  } else if constexpr (std::is_same_v<V, tutil::Time>) {
    if (!j.is_string()) return fail(WrongKind(key, "timestamp text", j));
    const auto& s = j.template get_ref<const std::string&>();
    auto t = tk == TimeKind::Plain ? ParsePlainTime(s) : ParseServiceTime(s);
    // The field, not its text: decoder errors end up in log lines.
    if (!t) return fail(tutil::Error("JSON key \"" + std::string(key) + "\": text is not a timestamp"));
    out = *t;
  } else if constexpr (IsVector<V>::value) {
    if (!j.is_array()) return fail(WrongKind(key, "list", j));
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      out.emplace_back();
      if (e.is_null()) continue;
      ReadValue(e, out.back(), tk, key, firstErr);
    }
  } else if constexpr (JsonRecord<V>) {
    if (!j.is_object()) return fail(WrongKind(key, "object", j));
    ReadRecord(j, out, firstErr);
  } else {
    static_assert(JsonRecord<V>, "type has no JSON mapping");
  }
}

template <JsonRecord R>
void ReadRecord(const nlohmann::json& j, R& rec, std::optional<tutil::Error>& firstErr) {
  std::apply(
      [&](const auto&... f) {
        auto encoded = [&](const auto& field) {
          std::string_view key = field.key;
          const nlohmann::json* found = nullptr;
          auto it = j.find(field.key);
          if (it != j.end()) {
            found = &*it;
          } else {
            for (auto kv = j.begin(); kv != j.end(); ++kv) {
              if (KeyEqualsFold(kv.key(), key)) {
                found = &kv.value();
                break;
              }
            }
          }
          if (found == nullptr) return;
          auto& m = rec.*(field.member);
          using M = std::remove_cvref_t<decltype(m)>;
          if constexpr (IsOptional<M>::value) {
            if (found->is_null()) {
              m.reset();
              return;
            }
            using V = typename M::value_type;
            if constexpr (JsonRecord<V> || IsVector<V>::value) {
              // Nested records and lists keep what decoded.
              if (!m.has_value()) m.emplace();
              ReadValue(*found, *m, field.timeKind, key, firstErr);
            } else {
              // A value of the wrong kind leaves the field as it was.
              V v{};
              std::optional<tutil::Error> err;
              ReadValue(*found, v, field.timeKind, key, err);
              if (err) {
                if (!firstErr) firstErr = std::move(err);
              } else {
                m = std::move(v);
              }
            }
          } else {
            if (found->is_null()) return;
            ReadValue(*found, m, field.timeKind, key, firstErr);
          }
        };
        auto one = [&](const auto& field) {
          if constexpr (!IsUnencoded<std::remove_cvref_t<decltype(field)>>::value) encoded(field);
        };
        (one(f), ...);
      },
      CheckedFields<R>());
}

// Parses text as JSON (error with the parser's message when malformed).
tutil::Result<nlohmann::json> ParseJSONText(std::string_view text);

}  // namespace json_detail

// JSON text of a record.
template <JsonRecord R>
std::string EncodeJSON(const R& rec) {
  json_detail::Writer w;
  json_detail::WriteRecord(w, rec);
  return std::move(w.out);
}

// Decodes a JSON value (already parsed) into rec, keeping what decodes on error.
template <JsonRecord R>
tutil::Status DecodeJSONValueInto(const nlohmann::json& j, R& rec) {
  if (j.is_null()) return {};
  if (!j.is_object()) return tutil::Fail("JSON value is " + json_detail::KindName(j) + ", expected an object");
  std::optional<tutil::Error> firstErr;
  json_detail::ReadRecord(j, rec, firstErr);
  if (firstErr) return tutil::Fail(std::move(*firstErr));
  return {};
}

// Decodes JSON text into rec (fields of rec that the text does not name are left as they are).
// On error rec holds whatever decoded.
template <JsonRecord R>
tutil::Status DecodeJSONInto(std::string_view text, R& rec) {
  auto j = json_detail::ParseJSONText(text);
  if (!j) return tutil::Fail(std::move(j.error()));
  return DecodeJSONValueInto(*j, rec);
}

// Decodes JSON text into a new record; no record on error.
template <JsonRecord R>
tutil::Result<R> DecodeJSON(std::string_view text) {
  R rec{};
  auto st = DecodeJSONInto(text, rec);
  if (!st) return std::unexpected(std::move(st.error()));
  return rec;
}

}  // namespace zindorapisv2
