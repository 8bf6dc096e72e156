#include "tutil/excerpt.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "tutil/cmdline.hpp"
#include "tutil/strings.hpp"

namespace tutil {

namespace {

// Parts of key names that name a credential (compared in lower case).
constexpr std::string_view kSecretWords[] = {"pass", "pwd", "secret", "token", "cred", "auth", "key", "cookie"};

// Bytes looked at beyond what the excerpt can show, so that a key just before the cut still
// masks a value that runs past it, and a known secret that straddles the cut is recognised.
constexpr size_t kLookBeyond = 256;

// The cast is needed because isalnum is undefined for negative values, which a byte of a UTF-8
// sequence can be as a plain char.
bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// Matches anywhere in the name, so "monkey" counts as much as "apikey"; the rule masks too much
// rather than too little.
bool NamesSecret(std::string_view lowerName) {
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](std::string_view w) { return lowerName.find(w) != std::string_view::npos; });
}

void Mark(std::vector<bool>& mask, size_t from, size_t to) {
  for (size_t i = from; i < to && i < mask.size(); i++) mask[i] = true;
}

size_t FindFirstOf(std::string_view w, size_t from, std::string_view set) {
  size_t p = w.find_first_of(set, from);
  return p == std::string_view::npos ? w.size() : p;
}

// Values after keys that name a credential: JSON ("zdToken":"..."), forms and queries
// (access_token=...), headers (Authorization: ...), XML (<password>...</password>).
void MaskKeyedValues(std::string_view w, std::vector<bool>& mask) {
  // Hits are found in the lower-case copy but used as offsets into w, so both must have the same
  // byte positions.
  const std::string lower = ToLower(w);
  const size_t n = w.size();
  for (std::string_view word : kSecretWords) {
    for (size_t pos = lower.find(word); pos != std::string::npos; pos = lower.find(word, pos + 1)) {
      // Widens the hit to the whole key: in "zdToken" the word is found at offset 2 and s moves
      // back to 0, which lets the quote or "<" before the key be seen.
      size_t s = pos;
      while (s > 0 && IsKeyChar(w[s - 1])) s--;
      size_t e = pos + word.size();
      while (e < n && IsKeyChar(w[e])) e++;
      const char before = s > 0 ? w[s - 1] : '\0';
      const bool quoted = before == '"' || before == '\'';
      size_t i = e;
      if (quoted && i < n && w[i] == before) i++;
      while (i < n && (w[i] == ' ' || w[i] == '\t')) i++;
      if (i >= n) continue;
      const char sep = w[i];
      // Without a separator the word is ordinary text. A ">" counts only if "<" stood before the
      // key, so a closing tag or a comparison does not start a value.
      if (sep != ':' && sep != '=' && !(sep == '>' && before == '<')) continue;
      i++;
      while (i < n && (w[i] == ' ' || w[i] == '\t')) i++;
      size_t vstart = i, vend;
      if (i < n && (w[i] == '"' || w[i] == '\'') && sep != '>') {
        const char q = w[i];
        vstart = i + 1;
        size_t j = vstart;
        while (j < n && w[j] != q) j += w[j] == '\\' ? 2 : 1;
        // A backslash as the last byte moves j to n + 1, hence the limit. A quote that is not
        // closed masks up to the end of the window.
        vend = std::min(j, n);
      } else if (sep == '>') {
        vend = FindFirstOf(w, i, "<");
      } else if (sep == ':' && !quoted) {
        vend = FindFirstOf(w, i, "\r\n");  // a header: the rest of its line
      } else {
        vend = FindFirstOf(w, i, ",;&}] \t\r\n<>\"'");
      }
      Mark(mask, vstart, vend);
    }
  }
}

// The password of user information in URLs ("https://user:pw@host/").
void MaskUserInfo(std::string_view w, std::vector<bool>& mask) {
  for (size_t p = w.find("://"); p != std::string_view::npos; p = w.find("://", p + 3)) {
    size_t start = p + 3;
    size_t end = FindFirstOf(w, start, "/?#\"' \t\r\n<>");
    size_t at = w.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string_view::npos || at < start || at >= end) continue;
    size_t colon = w.find(':', start);
    if (colon == std::string_view::npos || colon > at) continue;
    Mark(mask, colon + 1, at);
  }
}

void MaskKnown(std::string_view w, const std::vector<std::string_view>& secrets, std::vector<bool>& mask) {
  for (std::string_view secret : secrets) {
    // Also keeps empty secrets out, for which size() - 1 below would wrap around.
    if (secret.size() < 3) continue;
    for (size_t p = w.find(secret); p != std::string_view::npos; p = w.find(secret, p + 1))
      Mark(mask, p, p + secret.size());
    // A secret cut off by the end of the window.
    for (size_t k = std::min(secret.size() - 1, w.size()); k >= 3; k--) {
      // Tries the longest prefix first: for the secret "abcdef" and a window ending in "abcd", k =
      // 5 fails and k = 4 masks the last four bytes.
      if (w.substr(w.size() - k) == secret.substr(0, k)) {
        Mark(mask, w.size() - k, w.size());
        break;
      }
    }
  }
}

// Drops an incomplete UTF-8 sequence at the end of a cut excerpt.
void TrimPartialUtf8(std::string& s) {
  size_t i = s.size();
  size_t cont = 0;
  while (i > 0 && cont < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    i--;
    cont++;
  }
  if (i == 0) return;
  auto lead = static_cast<unsigned char>(s[i - 1]);
  size_t need = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 0;
  // Drops the lead byte and what follows it if continuation bytes are missing. A three-byte
  // character cut after two has cont = 1 and need = 2 and goes; a complete one has cont = 2 and
  // stays.
  if (need > cont) s.resize(i - 1);
}

// The held secrets: one set per holder, the whole map replaced on each change so that an excerpt
// works on a snapshot without holding the lock.
using HeldSecrets = std::map<std::string, std::vector<std::string>>;
std::mutex gHeldMu;
std::shared_ptr<const HeldSecrets>& HeldSnapshot() {
  static auto* held = new std::shared_ptr<const HeldSecrets>(std::make_shared<const HeldSecrets>());
  return *held;
}

std::shared_ptr<const HeldSecrets> LoadHeld() {
  std::lock_guard lk(gHeldMu);
  return HeldSnapshot();
}

}  // namespace

void SetHeldSecrets(const std::string& holder, std::vector<std::string> values) {
  std::lock_guard lk(gHeldMu);
  auto next = std::make_shared<HeldSecrets>(*HeldSnapshot());
  std::erase_if(values, [](const std::string& v) { return v.empty(); });
  if (values.empty()) next->erase(holder);
  else (*next)[holder] = std::move(values);
  HeldSnapshot() = std::move(next);
}

std::string Excerpt(std::string_view text, const std::vector<std::string_view>& knownSecrets, size_t maxBytes) {
  const std::string_view w = text.substr(0, std::min(text.size(), maxBytes + kLookBeyond));
  std::vector<bool> mask(w.size(), false);
  const std::shared_ptr<const HeldSecrets> held = LoadHeld();
  std::vector<std::string_view> secrets = knownSecrets;
  for (const auto& [holder, values] : *held) secrets.insert(secrets.end(), values.begin(), values.end());
  MaskKnown(w, secrets, mask);
  MaskKeyedValues(w, mask);
  MaskUserInfo(w, mask);

  std::string out;
  size_t i = 0;
  bool cut = false;
  for (; i < w.size(); i++) {
    std::string piece;
    if (mask[i]) {
      if (i > 0 && mask[i - 1]) continue;
      piece = "***";
    } else {
      const auto c = static_cast<unsigned char>(w[i]);
      if (c == '\n') piece = "\\n";
      else if (c == '\r') piece = "\\r";
      else if (c == '\t') piece = "\\t";
      else if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        piece = buf;
      } else {
        piece.assign(1, static_cast<char>(c));
      }
    }
    if (out.size() + piece.size() > maxBytes) {
      cut = true;
      break;
    }
    out += piece;
  }
  if (i < text.size()) cut = true;
  if (cut) {
    TrimPartialUtf8(out);
    out += "... (" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

std::vector<std::string> ArgsForLog(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool maskNext = false;
  for (const auto& a : args) {
    // Whatever the parser takes as the value of the option before ("-pw" included) is masked.
    if (maskNext && TakenAsSeparateValue(a)) {
      out.emplace_back("***");
      maskNext = false;
      continue;
    }
    maskNext = false;
    const bool isOption = a.size() > 1 && a[0] == '-';
    if (isOption && a.find('=') == std::string::npos) {
      // "--localhttpcreds value": the value is the next argument.
      maskNext = NamesSecret(ToLower(a));
    }
    out.push_back(Excerpt(a));
  }
  return out;
}

std::string ArgsTextForLog(const std::vector<std::string>& args) { return Join(ArgsForLog(args), " "); }

std::vector<std::string> SecretArgumentValues(const std::vector<std::string>& args) {
  std::vector<std::string> values;
  auto take = [&](const std::string& v) {
    values.push_back(v);
    if (auto colon = v.find(':'); colon != std::string::npos) values.push_back(v.substr(colon + 1));
  };
  const std::vector<std::string> shown = ArgsForLog(args);
  for (size_t i = 0; i < args.size(); i++) {
    if (shown[i] == "***") {
      take(args[i]);
    } else if (auto eq = args[i].find('='); eq != std::string::npos && shown[i].ends_with("=***")) {
      take(args[i].substr(eq + 1));
    }
  }
  return values;
}

}  // namespace tutil
