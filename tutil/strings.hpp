// Small text and sequence helpers.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tutil {

// The part after the last occurrence of sep; empty when sep does not occur, nothing follows it,
// or sep is empty.
inline std::string SubstringAfterLast(std::string_view s, std::string_view sep) {
  if (sep.empty()) return "";
  size_t pos = s.rfind(sep);
  if (pos == std::string_view::npos) return "";
  return std::string(s.substr(pos + sep.size()));
}

// The part after the first occurrence of sep; empty when sep does not occur or nothing follows it;
// an empty sep gives the whole text.
inline std::string SubstringAfterFirst(std::string_view s, std::string_view sep) {
  if (sep.empty()) return std::string(s);
  size_t pos = s.find(sep);
  if (pos == std::string_view::npos) return "";
  return std::string(s.substr(pos + sep.size()));
}

inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ASCII case mapping (bytes outside A-Z / a-z are unchanged).
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Without leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
inline std::string Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Without leading and trailing bytes that occur in chars (Trim("\"a b\" ", " \"") -> "a b").
inline std::string Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// Every piece between occurrences of sep ("a,,b" -> "a", "", "b"; "" -> one empty piece). An
// empty sep splits into single bytes.
inline std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

inline std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Every occurrence of from replaced by to (from must not be empty; then s is returned as is).
inline std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// The first element, in order, for which pred holds; none when no element matches.
template <typename Seq, typename Pred>
auto FindFirst(const Seq& seq, Pred pred) -> std::optional<std::decay_t<decltype(*std::begin(seq))>> {
  for (const auto& e : seq)
    if (pred(e)) return e;
  return std::nullopt;
}

// The index of the first element for which pred holds; -1 when none matches.
template <typename Seq, typename Pred>
int64_t FindIndex(const Seq& seq, Pred pred) {
  int64_t i = 0;
  for (const auto& e : seq) {
    if (pred(e)) return i;
    i++;
  }
  return -1;
}

}  // namespace tutil
