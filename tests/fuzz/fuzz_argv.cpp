// Argument splitting. Whatever splits must split the same again when every argument is written
// back with each byte escaped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tutil/argv.hpp"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = tutil::ToArgv(text);
  if (!args) return 0;
  std::string line;
  for (const std::string& a : *args) {
    if (!line.empty()) line += ' ';
    if (a.empty()) line += "''";
    for (char c : a) {
      line += '\\';
      line += c;
    }
  }
  auto again = tutil::ToArgv(line);
  Check(again.has_value() && *again == *args, "escaped arguments split back the same", line);
  return 0;
}
