// Feeds arbitrary bytes to the URL host reader: it must never fail, and a host it gives holds no
// upper-case ASCII letter and none of the characters that end or hide a host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "permissions/matching.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string host = quorbelin::permissions::matching::host(url);
  for (char c : host)
    if ((c >= 'A' && c <= 'Z') || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == ' ')
      std::abort();
  return 0;
}
