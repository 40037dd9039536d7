/*
 * Assembles the origin from values fixed at build time, then lets the environment replace host,
 * key and package format if the process's own arguments allow it. The version is not replaceable.
 */
#include "updates/origin.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "config.h"

#ifndef QUORBELIN_PACKAGE_FORMAT
#define QUORBELIN_PACKAGE_FORMAT "none"
#endif

namespace quorbelin::desktop::updates {

const char* const kUpdateHost = "https://updates.quorbelin.dev";
const char* const kReleasePage = "https://quorbelin.dev/releases";
const char* const kReleaseKey = "RWRdo0y79xPSFJDEw7gQegU4KVnQKfQjJvAxT4VAmwfjjmoYuTJuV3xV";

bool started_for_automation() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Arguments are separated by NUL bytes. For "app\0--automation\0" `start` is 3 and `end` 16, so
  // the 12 characters from 4 are compared whole; "--automation=1" would not match. An unreadable
  // file leaves `all` empty and the answer false.
  size_t start = all.find('\0');  // past the program's own name
  while (start != std::string::npos && start + 1 < all.size()) {
    size_t end = all.find('\0', start + 1);
    if (all.compare(start + 1, end == std::string::npos ? std::string::npos : end - start - 1, "--automation") == 0)
      return true;
    start = end;
  }
  return false;
}

Origin process_origin() {
  Origin origin{.host = kUpdateHost, .release_key = kReleaseKey, .package_format = QUORBELIN_PACKAGE_FORMAT,
                .version = std::string(config::kVersion)};
  if (started_for_automation()) {
    // A variable set to nothing counts as unset, here and below.
    if (const char* v = std::getenv(kFeedVariable); v && *v) origin.host = v;
    if (const char* v = std::getenv(kKeyVariable); v && *v) origin.release_key = v;
    if (const char* v = std::getenv(kPackageVariable); v && *v) origin.package_format = v;
  }
  while (origin.host.ends_with('/')) origin.host.pop_back();
  return origin;
}

std::filesystem::path temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

}  // namespace quorbelin::desktop::updates
