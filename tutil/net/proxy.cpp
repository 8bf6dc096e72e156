/*
 * Decides from environment variables whether a connection goes through a proxy, and through which
 * one. ProxyFor picks the proxy value first and then runs the exemption list against the
 * destination. Each comma piece of that list is split into host and port, then compared as an
 * address range, an address or a name. List and host are lower-cased beforehand, so the matching
 * helpers compare text as it stands.
 */
#include "tutil/net/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "tutil/strings.hpp"

namespace tutil::net {

namespace {

std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An IP address in network byte order (4 bytes for IPv4, 16 for IPv6).
struct Address {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;  // 32 or 128
};

// inet_pton needs a terminated string, hence the copy. An IPv4 address fills the first 4 bytes and
// leaves the other 12 zero, so addresses of the same size can be compared as whole arrays. A name
// gives nullopt.
std::optional<Address> parseAddress(std::string_view text) {
  std::string s(unbracket(text));
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.bits = 32;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.bits = 128;
    return a;
  }
  return std::nullopt;
}

bool samePrefix(const Address& a, const Address& b, int bits) {
  if (a.bits != b.bits || bits < 0 || bits > a.bits) return false;
  int whole = bits / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin())) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[static_cast<size_t>(whole)] & mask) == (b.bytes[static_cast<size_t>(whole)] & mask);
}

// One entry of the exemption list: its host part (name, address or range) and its port (empty
// when it applies to every port).
struct Entry {
  std::string host;
  std::string port;
};

// The entry must not be empty, since front() is read. "[::1]:8443" gives host "::1" and port
// "8443"; "fd00::/8" has more than one colon and stays whole as the host.
Entry splitEntry(std::string entry) {
  Entry e;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close != std::string::npos) {
      if (close + 2 < entry.size() && entry[close + 1] == ':') e.port = entry.substr(close + 2);
      e.host = entry.substr(1, close - 1);
      return e;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    size_t colon = entry.find(':');
    e.port = entry.substr(colon + 1);
    e.host = entry.substr(0, colon);
    return e;
  }
  e.host = std::move(entry);
  return e;
}

bool entryMatches(const Entry& e, const std::string& host, const std::optional<Address>& addr) {
  if (size_t slash = e.host.find('/'); slash != std::string::npos) {
    auto net = parseAddress(e.host.substr(0, slash));
    std::string bits = e.host.substr(slash + 1);
    // At most three digits keep stoi from overflowing; a length such as 999 is then refused by
    // samePrefix.
    if (!net || !addr || bits.empty() || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        bits.size() > 3)
      return false;
    return samePrefix(*net, *addr, std::stoi(bits));
  }
  if (addr) {
    auto other = parseAddress(e.host);
    return other && other->bits == addr->bits && other->bytes == addr->bytes;
  }
  std::string name = e.host;
  // "*.example.com" becomes ".example.com", which matches "example.com" and "a.example.com" but
  // not "badexample.com", because the dot is part of the compared suffix.
  if (name.starts_with("*.")) name = name.substr(1);
  if (name.empty()) return false;
  if (host == name) return true;
  if (name.front() == '.') return host == name.substr(1) || host.ends_with(name);
  return host.size() > name.size() && host.ends_with("." + name);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLower(unbracket(host));
  if (h == "localhost") return true;
  auto addr = parseAddress(h);
  if (!addr) return false;
  if (addr->bits == 32) return addr->bytes[0] == 127;
  static const auto kLoopback6 = parseAddress("::1");
  return addr->bytes == kLoopback6->bytes;
}

bool ExemptFromProxy(std::string_view noProxyList, std::string_view host, std::string_view port) {
  if (IsLoopbackHost(host)) return true;
  std::string h = ToLower(unbracket(host));
  const auto addr = parseAddress(h);
  for (const std::string& piece : Split(noProxyList, ",")) {
    std::string entry = ToLower(Trim(piece));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    Entry e = splitEntry(std::move(entry));
    // A port mismatch skips just this entry: a later one may still exempt the host.
    if (!e.port.empty() && e.port != port) continue;
    if (entryMatches(e, h, addr)) return true;
  }
  return false;
}

std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port) {
  std::string s = ToLower(scheme);
  bool secure = s == "https" || s == "wss";
  std::string proxy = secure ? envFirst({"https_proxy", "HTTPS_PROXY"}) : envFirst({"http_proxy"});
  if (proxy.empty()) proxy = envFirst({"all_proxy", "ALL_PROXY"});
  if (proxy.empty()) return {};
  if (ExemptFromProxy(envFirst({"no_proxy", "NO_PROXY"}), host, port)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string NoProxyList() {
  std::string list = envFirst({"no_proxy", "NO_PROXY"});
  // libcurl takes "*" as every host only when it is the whole list, so nothing may be appended to
  // it.
  if (Trim(list) == "*") return "*";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

}  // namespace tutil::net
