/*
 * Reads the update manifest into records and answers the questions asked of it: whether to offer
 * the release, which notes to show, which file to take and what digest it should have. The
 * functions keep no state and depend on their arguments alone. What is absent or unreadable comes
 * back as an empty optional or a null pointer, which callers must test.
 */
#include "updates/release.h"

#include <algorithm>

#include "base/record.h"
#include "config.h"

namespace quorbelin::json {

using namespace ::quorbelin::desktop::updates::release;

template <>
struct RecordInfo<Asset> {
  static constexpr std::string_view name = "Asset";
  // A missing `required` entry fails the whole parse; a missing `field` leaves the member at its
  // default.
  static constexpr auto fields = std::make_tuple(
      required("name", &Asset::name), required("browser_download_url", &Asset::browser_download_url),
      field("digest", &Asset::digest), field("signature", &Asset::signature));
};
template <>
struct RecordInfo<Release> {
  static constexpr std::string_view name = "Release";
  static constexpr auto fields = std::make_tuple(
      required("tag_name", &Release::tag_name), field("body", &Release::body),
      field("withdrawn", &Release::withdrawn), required("assets", &Release::assets));
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::desktop::updates::release::Release);

namespace quorbelin::desktop::updates::release {

namespace {

bool all_digits(std::string_view s) {
  // `all_of` holds for an empty range, so emptiness is ruled out first.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers, numeric ones compared as numbers and below alphanumeric ones; a
// shorter list that is a prefix of a longer one comes first.
int compare_identifiers(std::string_view a, std::string_view b) {
  while (true) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    bool na = all_digits(ia), nb = all_digits(ib);
    int c = 0;
    // Without leading zeros the longer run of digits is the larger number, so 10 stands above 2,
    // and no length can overflow an integer.
    if (na && nb) c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    else if (na != nb) c = na ? -1 : 1;
    else c = ia.compare(ib);
    if (c != 0) return c < 0 ? -1 : 1;
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // Everything so far was equal: rc.1 ends before rc.1.1 and so comes first.
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

int three_way(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

Result<Release> parse_manifest(std::string_view text) {
  if (text.size() > kManifestLimit) return fail(fmt::format("the release is larger than {} bytes", kManifestLimit));
  return json::from_text<Release>(text);
}

std::string version_of(std::string_view tag) {
  // A tag of nothing but "v" gives an empty string.
  size_t start = tag.find_first_not_of('v');
  return std::string(start == std::string_view::npos ? std::string_view() : tag.substr(start));
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = config::parse_version(a);
  auto vb = config::parse_version(b);
  if (!va || !vb) return std::nullopt;
  // The first difference decides: 1.10.0 beats 1.9.0 on the minor number, 10 against 9.
  for (int c : {three_way(va->major, vb->major), three_way(va->minor, vb->minor), three_way(va->patch, vb->patch)})
    if (c != 0) return c;
  // A release stands above its own pre-releases.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  // By now both pre-releases are empty or neither is.
  if (int c = va->pre.empty() ? 0 : compare_identifiers(va->pre, vb->pre); c != 0) return c;
  // Build metadata decides last: a rebuild of the same version is newer than the one before it.
  if (va->build.empty() != vb->build.empty()) return va->build.empty() ? -1 : 1;
  return va->build.empty() ? 0 : compare_identifiers(va->build, vb->build);
}

bool offered(const Release& release, std::string_view current) {
  // Asked before the versions are compared, so a withdrawn build is offered even an older release
  // or one whose tag does not parse. Entries match as text: "1.4" does not withdraw "1.4.0".
  for (const std::string& entry : release.withdrawn)
    if (version_of(entry) == current) return true;
  auto c = compare_versions(version_of(release.tag_name), current);
  // Versions that cannot be compared count as not newer.
  return c && *c > 0;
}

std::optional<std::string> notes_of(const Release& release) {
  if (!release.body) return std::nullopt;
  // True for an empty body as well. Notes that pass are returned untrimmed.
  bool blank = std::all_of(release.body->begin(), release.body->end(),
                           [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
  if (blank) return std::nullopt;
  return release.body;
}

// The pointer leads into `release.assets` and lasts as long as that vector is left unchanged.
const Asset* choose_asset(const Release& release) {
  for (const Asset& asset : release.assets)
    if (asset.name.ends_with(".AppImage")) return &asset;
  return nullptr;
}

std::optional<std::string_view> published_sha256(const Asset& asset) {
  if (!asset.digest || !asset.digest->starts_with("sha256:")) return std::nullopt;
  // Skips the 7 characters of "sha256:". The view points into the asset, which must outlive it.
  return std::string_view(*asset.digest).substr(7);
}

bool digest_matches(std::string_view actual, std::string_view published) {
  if (actual.size() != published.size()) return false;
  for (size_t i = 0; i < actual.size(); ++i) {
    char p = published[i];
    // Folds the published side alone, so an upper-case `actual` would not match.
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p - 'A' + 'a');
    if (p != actual[i]) return false;
  }
  return true;
}

}  // namespace quorbelin::desktop::updates::release
