// Feeds arbitrary bytes to the minisign readers: the first line as a public key, the rest as a
// signature, which is then checked against the key over a fixed file. Nothing crashes, and no
// arbitrary signature verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/minisign.h"

using namespace quorbelin::desktop::updates::minisign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t line = text.find('\n');
  auto key = parse_public_key(text.substr(0, line));
  auto signature = parse_signature(line == std::string_view::npos ? text : text.substr(line + 1));
  if (!key || !signature) return 0;
  auto check = Verifier::start(*key, *signature);
  if (!check) return 0;
  check->update("a file nobody signed");
  if (check->finish()) std::abort();
  return 0;
}
