/*
 * Bounds the nesting of a JSON text with a flat scan before the recursive parser sees it.
 */
#include "tutil/json_limit.hpp"

namespace tutil {

std::optional<size_t> JSONTooDeepAt(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') i++;  // the escaped character never ends the string
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        // For "[[1]]" with maxDepth 1 the second bracket raises depth to 2, so offset 1 is
        // returned.
        if (++depth > maxDepth) return i;
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned depth.
        if (depth > 0) depth--;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

nlohmann::json ParseJSONOrDiscarded(std::string_view text, size_t maxDepth) {
  if (JSONTooDeepAt(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // No callback and no exceptions: callers must test for a discarded value.
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace tutil
