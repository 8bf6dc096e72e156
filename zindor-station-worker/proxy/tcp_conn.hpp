// Targets of the tunnelled clients' TCP connections to local services ("host:port", "[v6]:port").
#pragma once

#include <string>

namespace proxy {

// Splits "host:port" or "[v6]:port" (brackets removed); false when there is no port.
bool splitHostPort(const std::string& target, std::string& host, std::string& port);

}  // namespace proxy
