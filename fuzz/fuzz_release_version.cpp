// Feeds two arbitrary version texts (split at the first NUL) to the semantic-version order of
// the update decision: it never crashes, a version equals itself, and the order is antisymmetric.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/release.h"

using namespace quorbelin::desktop::updates::release;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\0');
  std::string_view a = text.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? a : text.substr(cut + 1);
  auto ab = compare_versions(a, b);
  auto ba = compare_versions(b, a);
  if (ab.has_value() != ba.has_value()) std::abort();
  if (ab && *ab != -*ba) std::abort();
  if (auto aa = compare_versions(a, a); aa && *aa != 0) std::abort();
  (void)version_of(a);
  return 0;
}
