// Feeds arbitrary bytes to the update manifest reader and the decision on what it reads: reading
// never crashes, and a release it reads is decided on without crashing, its chosen download being
// one of its own assets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/release.h"

using namespace quorbelin::desktop::updates::release;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = parse_manifest(text);
  if (!release) return 0;
  (void)offered(*release, "1.0.0");
  (void)notes_of(*release);
  if (const Asset* asset = choose_asset(*release)) {
    if (asset < release->assets.data() || asset >= release->assets.data() + release->assets.size()) std::abort();
    if (auto hex = published_sha256(*asset)) (void)digest_matches("00", *hex);
  }
  return 0;
}
