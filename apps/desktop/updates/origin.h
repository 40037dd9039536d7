// Where updates come from and what this build is: the update host, the release key, the package
// format the executable was built as, and the running version. All are fixed when the program is
// built; a window test of the program started with "--automation" may point them elsewhere through
// the environment, and nothing else can.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quorbelin::desktop::updates {

// The update host; its manifest is at "/latest.json".
extern const char* const kUpdateHost;
// The page that lists the releases, for builds that cannot install an update themselves.
extern const char* const kReleasePage;
// The minisign public key that signs the releases (Base64).
extern const char* const kReleaseKey;

// The environment variables that replace the three values above under "--automation".
inline constexpr const char* kFeedVariable = "QUORBELIN_UPDATE_FEED";
inline constexpr const char* kKeyVariable = "QUORBELIN_UPDATE_KEY";
inline constexpr const char* kPackageVariable = "QUORBELIN_UPDATE_PACKAGE";

struct Origin {
  std::string host;             // "https://…", without a trailing "/"
  std::string release_key;      // Base64 minisign public key
  std::string package_format;   // "appimage" for the AppImage build; "none" when it was not recorded
  std::string version;          // the running version
  // The wall clock a check stamps its start with (the schedule reads the same one).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The built-in origin, with the test replacements when the process was started with "--automation".
Origin process_origin();

// Whether the process was started with "--automation" among its arguments.
bool started_for_automation();

// The folder downloads go into: TMPDIR, else /tmp.
std::filesystem::path temp_folder();

}  // namespace quorbelin::desktop::updates
