// The update manifest and the decision on it: what the update host says the latest release is,
// whether this build should take it, and which of its files to download. Everything here reads
// text from the network, so it only reads and decides; nothing is fetched or written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/result.h"

namespace quorbelin::desktop::updates::release {

// The manifest is read whole into memory; anything longer is refused.
inline constexpr size_t kManifestLimit = 10 * 1024 * 1024;

struct Asset {
  std::string name;
  std::string browser_download_url;
  std::optional<std::string> digest;     // "sha256:" and the hexadecimal digest
  std::optional<std::string> signature;  // the text of the file's minisign signature
};

struct Release {
  std::string tag_name;
  std::optional<std::string> body;
  std::vector<std::string> withdrawn;
  std::vector<Asset> assets;
};

// Reads the manifest text; the error is the reader's reason.
Result<Release> parse_manifest(std::string_view text);

// The tag without its leading small "v" letters.
std::string version_of(std::string_view tag);

// -1, 0 or 1: a against b in full semantic-version order, build metadata included as the last
// tie-breaker (1.4.0+2 > 1.4.0+1 > 1.4.0). nullopt when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Whether the release is offered to a build running version `current`: its version is newer, or
// `current` has been withdrawn.
bool offered(const Release& release, std::string_view current);

// The notes shown for the release: its body when it holds anything but white space.
std::optional<std::string> notes_of(const Release& release);

// The download for this system: the first asset whose name ends with ".AppImage".
const Asset* choose_asset(const Release& release);

// The hexadecimal SHA-256 a "sha256:" digest names; nullopt when the asset publishes none.
std::optional<std::string_view> published_sha256(const Asset& asset);

// Whether the lower-case hexadecimal `actual` is the digest `published` names (either case).
bool digest_matches(std::string_view actual, std::string_view published);

}  // namespace quorbelin::desktop::updates::release

QUORBELIN_RECORD_DECL(quorbelin::desktop::updates::release::Release);
