// The proxy choice of every outgoing connection of the process (REST calls, camera snapshots,
// update check and download, the tunnel), taken from the environment:
//
//   - the proxy: for "https" and "wss" destinations https_proxy, then HTTPS_PROXY; for "http" and
//     "ws" destinations http_proxy (the upper-case name is not read for plain HTTP, as libcurl
//     does); then all_proxy, then ALL_PROXY. The first one set and not empty wins. A value
//     without a scheme is an "http://" proxy.
//   - the exemptions: no_proxy, then NO_PROXY (the first one set and not empty): a comma list of
//     "*" (every host), host names (matching the name and every name below it; a leading "." or
//     "*." is allowed), IP addresses, IP ranges ("10.0.0.0/8", "fd00::/8"), each optionally with
//     ":port" ("[::1]:8443" for IPv6) to exempt only that port.
//   - loopback destinations are never proxied, whatever the environment says: "localhost",
//     127.0.0.0/8 and ::1.
//
// The environment is read at every call (it does not change while the worker runs, and a call
// costs next to nothing beside a connection).
#pragma once

#include <string>
#include <string_view>

namespace tutil::net {

// Whether host (a name or an IP address, IPv6 with or without brackets) is this machine's
// loopback: "localhost" (any case), 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

// Whether the exemption list (the syntax above) exempts host:port from a proxy. Loopback hosts
// are exempt whatever the list holds.
bool ExemptFromProxy(std::string_view noProxyList, std::string_view host, std::string_view port);

// The proxy URL ("http://[user:pw@]host:port") for a connection to host:port with the given URL
// scheme ("http", "https", "ws", "wss"); empty when the connection goes direct.
std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port);

// The environment's exemption list with the loopback names added: what a library that applies
// the list itself (to the hops of a redirect) is given.
std::string NoProxyList();

}  // namespace tutil::net
