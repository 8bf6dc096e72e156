// Nesting limit for JSON that comes from outside the process (service answers, zs.config, the
// version directive). A parsed value is copied, compared and written out recursively, so a text
// of a few hundred kilobytes of "[" would exhaust the stack; no record comes anywhere near the
// limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tutil {

inline constexpr size_t kMaxJSONDepth = 64;

// Offset of the first "[" or "{" (outside strings) that opens a level deeper than maxDepth, or
// none when the text stays within it. Any text is accepted: whether it is JSON at all is left to
// the parser.
std::optional<size_t> JSONTooDeepAt(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// nlohmann::json::parse(text, nullptr, false) within the nesting limit: a discarded value when
// the text is malformed or nested too deeply.
nlohmann::json ParseJSONOrDiscarded(std::string_view text, size_t maxDepth = kMaxJSONDepth);

}  // namespace tutil
