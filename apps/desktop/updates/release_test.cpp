/*
 * Pins down the decision on a release and the reading of its manifest, using values built in
 * memory with no network or files. Version rules are tested through the offer itself, in a table
 * of tag, withdrawn list and running version. The remaining tests cover the choice of asset,
 * digests, manifest errors and notes.
 */
#include "updates/release.h"

#include <gtest/gtest.h>

namespace quorbelin::desktop::updates::release {
namespace {

// A release with no body and no assets, so that tag and withdrawn list alone can sway the
// decision.
Release tagged(std::string tag, std::vector<std::string> withdrawn = {}) {
  return Release{.tag_name = std::move(tag), .body = std::nullopt, .withdrawn = std::move(withdrawn), .assets = {}};
}

TEST(UpdateDecision, OffersNewerReleasesAndWithdrawnRunningVersionsOnly) {
  // `offered` is the expected answer; the tag and withdrawn entries are written as a manifest
  // would hold them, with or without "v".
  struct Case {
    const char* tag;
    std::vector<std::string> withdrawn;
    const char* running;
    bool offered;
  } cases[] = {
      {"v1.4.0", {}, "1.4.0", false},                // equal
      {"1.3.0", {}, "1.4.0", false},                 // older
      {"v1.4.1", {}, "1.4.0", true},                 // newer patch
      {"vv1.5.0", {}, "1.4.0", true},                // every leading "v" goes
      {"V2.0.0", {}, "1.4.0", false},                // a capital V does not parse: never newer
      {"V2.0.0", {"1.4.0"}, "1.4.0", true},          // ... but a withdrawn version still takes it
      {"1.3.0", {"v1.4.0"}, "1.4.0", true},          // withdrawn with "v": offered an older release
      {"1.3.0", {"1.4.0"}, "1.4.0", true},           // withdrawn without "v"
      {"1.4.0", {"1.4"}, "1.4.0", false},            // withdrawn entries compare as text
      {"1.4.0+2", {}, "1.4.0+1", true},              // build metadata decides last
      {"1.4.0+1", {}, "1.4.0", true},
      {"1.4.0", {}, "1.4.0+1", false},
      {"1.4.0+1", {}, "1.4.0+2", false},
      {"1.4.0-rc.1", {}, "1.3.9", true},
      {"1.4.0-rc.1", {}, "1.4.0", false},            // a pre-release stands below its release
      {"1.4.0", {}, "1.4.0-rc.2", true},
      {"1.4.0-rc.10", {}, "1.4.0-rc.2", true},       // numeric identifiers compare as numbers
      {"1.4.0-rc.1", {}, "1.4.0-rc.1.1", false},     // a shorter list comes first
      {"1.4.0-beta", {}, "1.4.0-1", true},           // alphanumeric above numeric
      {"1.10.0", {}, "1.9.0", true},
      {"01.4.0", {}, "1.0.0", false},                // leading zeros do not parse
      {"", {}, "1.0.0", false},
  };
  // The tag and running version are printed on failure, to tell which row broke.
  for (const Case& c : cases)
    EXPECT_EQ(offered(tagged(c.tag, c.withdrawn), c.running), c.offered) << c.tag << " for " << c.running;
}

TEST(UpdateDecision, ChoosesTheFirstAppImageAndReadsItsDigest) {
  auto asset = [](std::string name, std::optional<std::string> digest = std::nullopt) {
    return Asset{.name = std::move(name), .browser_download_url = "https://h/x", .digest = std::move(digest), .signature = {}};
  };
  Release r = tagged("1.0.0");
  // Two names that must be passed over stand before two that fit, so the test shows both the
  // filter and the order.
  r.assets = {asset("q.appimage"), asset("q.deb"), asset("a.AppImage"), asset("b.AppImage")};
  // Must hold before the pointer is followed on the next line.
  ASSERT_NE(choose_asset(r), nullptr);
  EXPECT_EQ(choose_asset(r)->name, "a.AppImage");
  // Leaves "q.appimage" and "q.deb"; the ending is case-sensitive, so neither will do.
  r.assets.resize(2);
  EXPECT_EQ(choose_asset(r), nullptr);

  // The digest keeps the case it was published in; folding is left to `digest_matches`, while the
  // "sha256:" prefix has to be lower-case.
  EXPECT_EQ(published_sha256(asset("a", "sha256:ABcd")), "ABcd");
  EXPECT_EQ(published_sha256(asset("a", "SHA256:abcd")), std::nullopt);
  EXPECT_EQ(published_sha256(asset("a")), std::nullopt);
  EXPECT_TRUE(digest_matches("ab12", "AB12"));
  EXPECT_FALSE(digest_matches("ab12", "ab1"));
  EXPECT_FALSE(digest_matches("ab12", "ab13"));
}

TEST(UpdateManifest, ReadsDefaultsAndRefusesBrokenOrHugeManifests) {
  // The unknown "extra" must not spoil the parse, so a manifest can gain fields that this build
  // does not know.
  auto r = parse_manifest(R"({"tag_name":"v1.2.0","assets":[{"name":"a","browser_download_url":"u"}],"extra":1})");
  ASSERT_TRUE(r) << r.error();
  // An absent body is nullopt, not an empty string.
  EXPECT_EQ(r->body, std::nullopt);
  EXPECT_TRUE(r->withdrawn.empty());
  EXPECT_EQ(r->assets[0].digest, std::nullopt);

  EXPECT_EQ(parse_manifest(R"({"assets":[]})").error(), "missing field `tag_name`");
  // Required fields are enforced inside the list too: this asset has no download address.
  EXPECT_FALSE(parse_manifest(R"({"tag_name":"1","assets":[{"name":"a"}]})"));
  EXPECT_FALSE(parse_manifest("<html>"));
  // The body alone is as long as the limit, so the text around it carries the whole over. It is
  // otherwise well-formed, which leaves the size as the reason for refusal.
  std::string huge = R"({"tag_name":"1","assets":[],"body":")" + std::string(kManifestLimit, 'x') + "\"}";
  EXPECT_EQ(parse_manifest(huge).error(), "the release is larger than 10485760 bytes");
}

TEST(UpdateManifest, NotesAreTheBodyWhenItHoldsText) {
  Release r = tagged("1");
  EXPECT_EQ(notes_of(r), std::nullopt);
  r.body = " \n\t ";
  EXPECT_EQ(notes_of(r), std::nullopt);
  // The newlines around the text must survive: blankness is tested, but nothing is trimmed.
  r.body = "\n- fixed\n";
  EXPECT_EQ(notes_of(r), "\n- fixed\n");
}

}  // namespace
}  // namespace quorbelin::desktop::updates::release
