/*
 * Compares the embedded assets with the page folder named by QUORBELIN_TEST_PAGES, and checks how
 * requests, content types, script hashes and security policies are worked out from them. Each
 * fixture test gets its own provider over embedded() and a log of the lines it reports, with read
 * and hash_of giving the expected bytes and hashes. The remaining tests need no page folder: one
 * feeds a hand-made table of undecodable bytes, the others call with_settings and percent_decode
 * on literal text.
 */
#include "assets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"

namespace quorbelin::desktop::assets {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hash_of(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  // A 32-byte digest makes 44 base64 characters, and EVP_EncodeBlock also writes a terminating
  // NUL, so 48 leaves room; its return value, which leaves the NUL out, trims the string to 44.
  std::string b64(48, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), d.data(), 32)));
  return "'sha256-" + b64 + "'";
}

class AssetsTest : public ::testing::Test {
 protected:
  // The callback holds only `this` and reaches log when it is called. Since log is constructed
  // after provider, lines can be stored only once the fixture is complete.
  AssetProvider provider{embedded(), [this](std::string_view line) { log.emplace_back(line); }};
  std::vector<std::string> log;
  fs::path pages = QUORBELIN_TEST_PAGES;
};

TEST_F(AssetsTest, EveryFileOfTheFolderComesBackWhole) {
  std::set<std::string> keys;
  provider.for_each([&](std::string_view key, std::string_view stored) {
    keys.emplace(key);
    auto plain = provider.get(key);
    ASSERT_TRUE(plain) << key;
    // Keys start with a slash; it is cut off because joining an absolute path would replace the
    // pages folder instead of extending it.
    EXPECT_EQ(*plain, read(pages / std::string(key.substr(1)))) << key;
    EXPECT_NE(stored, *plain) << "stored compressed: " << key;
  });
  std::set<std::string> on_disk;
  for (const auto& f : fs::recursive_directory_iterator(pages))
    if (f.is_regular_file()) on_disk.insert("/" + fs::relative(f.path(), pages).generic_string());
  // Equality of the sets works both ways: a file that was never embedded and a key with no file
  // behind it each fail.
  EXPECT_EQ(keys, on_disk);
  EXPECT_FALSE(provider.get("/missing.js"));
  EXPECT_FALSE(provider.get("index.html")) << "keys are exact";
}

TEST_F(AssetsTest, RequestPathsResolveWithTheirFallbacks) {
  struct Case {
    std::string_view request;
    std::string_view key;
  };
  // Covers exact keys, a dropped trailing slash, a decoded escape (%5F becomes an underscore) and
  // the three fallbacks. /docs has no docs.html and so gets its folder's index page, and even a
  // missing .js name ends at the root page.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/assets/page-Tst_1234.js", "/assets/page-Tst_1234.js"},
      {"/assets/page-Tst_1234.js/", "/assets/page-Tst_1234.js"},
      {"/assets/Font%5FMain-Regular-Tst.woff2", "/assets/Font_Main-Regular-Tst.woff2"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/settings", "/index.html"},
      {"/assets/gone-XXXXXXXX.js", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    auto served = provider.serve(c.request);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->body, read(pages / std::string(c.key.substr(1))));
  }
}

TEST_F(AssetsTest, EachFallbackIsLoggedBeforeItIsTried) {
  provider.serve("/settings");
  // The names are logged without their leading slash, and each line announces the next candidate,
  // so three lines mean the first two fallbacks were missing as well.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Asset `settings` not found; fallback to settings.html",
                     "Asset `settings` not found; fallback to settings/index.html",
                     "Asset `settings` not found; fallback to index.html",
                 }));
  log.clear();
  provider.serve("/about");
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(AssetsTest, ContentTypesComeFromTheExtensionThenTheBytes) {
  struct Case {
    std::string_view request;
    std::string_view type;
  };
  const Case cases[] = {
      {"/", "text/html"},
      {"/assets/page-Tst_1234.js", "text/javascript"},
      {"/assets/page-Tst_5678.css", "text/css"},
      {"/assets/model-Tst.json", "application/json"},
      {"/assets/Font_Main-Regular-Tst.woff2", "font/woff2"},
      {"/assets/weights-Tst.bin", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(provider.serve(c.request)->content_type, c.type) << c.request;
  using namespace std::literals;
  // The sv suffix keeps the length of the literal; converted from a plain char pointer, this view
  // would end at the first NUL and be empty.
  EXPECT_EQ(content_type("/a/font.ttf", "\x00\x01\x00\x00xyz"sv), "font/ttf");
  EXPECT_EQ(content_type("/a/font", "wOFFxyz"), "font/woff");
  // The dot belongs to the folder a.b and not to the file name c, so there is no extension and the
  // RIFF and WEBP marks decide.
  EXPECT_EQ(content_type("/a.b/c", "RIFF\x10\x00\x00\x00WEBPVP8"sv), "image/webp");
}

TEST_F(AssetsTest, ScriptHashesCoverEveryScriptFileAndEachPagesInlineScripts) {
  std::set<std::string> expected;
  provider.for_each([&](std::string_view key, std::string_view) {
    if (key.ends_with(".js")) expected.insert(hash_of(*provider.get(key)));
  });
  auto hashes = provider.script_hashes();
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), expected);
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
  // The opening quote with sha256- takes 8 characters, the base64 text 44 and the closing quote 1,
  // which makes 53.
  for (std::string_view h : hashes) EXPECT_EQ(h.size(), 53u);

  auto inline_hashes = provider.page_script_hashes("/index.html");
  ASSERT_EQ(inline_hashes.size(), 1u);
  std::string page = read(pages / "index.html");
  // The hash covers exactly the text between the tags, white space included. The search takes the
  // first closing tag of the page, so the fixture's inline script must end before any other script
  // element does.
  size_t open_end = page.find('>', page.find("<script>")), close = page.find("</script>");
  EXPECT_EQ(inline_hashes[0], hash_of(page.substr(open_end + 1, close - open_end - 1)));
  EXPECT_TRUE(provider.page_script_hashes("/about.html").empty());

  std::string policy = content_security_policy(provider, "/index.html");
  EXPECT_NE(policy.find("script-src 'self' " + std::string(inline_hashes[0])), std::string::npos) << policy;
  // Only the script-src directive is cut out, up to its semicolon, so that an unsafe keyword in
  // another directive does not fail the check.
  std::string scripts = policy.substr(policy.find("script-src"));
  scripts = scripts.substr(0, scripts.find(';'));
  EXPECT_EQ(scripts.find("unsafe"), std::string::npos) << scripts;
}

TEST_F(AssetsTest, AnArtifactFrameRunsItsInlineScriptsSealedWhileThePageKeepsItsPolicy) {
  std::string page = content_security_policy(provider, "/index.html");
  std::string frame = content_security_policy(provider, "/assets/artifact-frame-Ab1_cD2-.html");
  EXPECT_EQ(frame, artifact_frame_security_policy());
  // Opaque origin even outside its sandboxed frame, and no request of any kind.
  EXPECT_TRUE(frame.starts_with("sandbox allow-scripts; default-src 'none'; ")) << frame;
  EXPECT_NE(frame.find("script-src 'unsafe-inline'"), std::string::npos) << frame;
  for (std::string_view loosening : {"'self'", "*", "http", "connect-src", "frame-src", "allow-same-origin"})
    EXPECT_EQ(frame.find(loosening), std::string::npos) << loosening;
  // The page keeps its own policy, and a file merely under a look-alike folder gets the page's too.
  EXPECT_TRUE(page.starts_with("default-src 'self'; script-src 'self' ")) << page;
  EXPECT_EQ(content_security_policy(provider, "/assets/artifact-frame-x/y.html"), content_security_policy(provider, "/assets/y.html"));
}

TEST(AssetProviderTest, BytesThatDoNotDecompressCountAsAbsent) {
  static const unsigned char blob[] = "this is not brotli";
  static const Entry entries[] = {{"/broken.js", 0, sizeof blob - 1}};
  Table table{.blob = blob, .entries = entries};
  AssetProvider provider(table);
  EXPECT_FALSE(provider.get("/broken.js"));
  EXPECT_FALSE(provider.serve("/broken.js")) << "the fallbacks find no page either";
}

// The page carries the settings record in a data block at the end of its head; no text in the
// record can end the block early or start markup of its own.
TEST(WithSettingsTest, ThePageCarriesTheRecordInADataBlockNothingInItCanEnd) {
  const std::string page = "<html><head><title>Q</title></head><body><div id=\"root\"></div></body></html>";
  const std::string record = R"({"theme":"light","systemPrompts":{"claude":"</script><script>alert(1)</script><!--"}})";
  std::string served = with_settings(page, record);

  const std::string open = R"(<script type="application/json" id="quorbelin-settings">)";
  size_t start = served.find(open), end = served.find("</script>");
  ASSERT_NE(start, std::string::npos) << served;
  ASSERT_NE(end, std::string::npos) << served;
  // The page has no script of its own, so the first end tag found must be the block's, and the one
  // inside the record must have been escaped.
  EXPECT_EQ(served.find("</script>", end + 1), std::string::npos) << "one block, ended only by its own end tag";
  EXPECT_EQ(served.find('<', start + open.size()), end) << "no markup inside the block";
  EXPECT_EQ(served.substr(end), "</script>\n</head><body><div id=\"root\"></div></body></html>");
  EXPECT_EQ(served.substr(0, start), "<html><head><title>Q</title>");
  // What the page reads back is the record itself.
  EXPECT_EQ(Json::parse(served.substr(start + open.size(), end - start - open.size())), Json::parse(record));

  EXPECT_EQ(with_settings("<p>no head</p>", record), "<p>no head</p>");
}

TEST(PercentDecodeTest, DecodesEscapesAndReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode("/a%5Fb%2fc"), "/a_b/c");
  // The two escaped bytes form one character, so UTF-8 can only be judged after decoding; a lone
  // FF below becomes U+FFFD, and escapes that are cut short or not hexadecimal stay as written.
  EXPECT_EQ(percent_decode("/caf%C3%A9"), "/caf\u00e9");
  EXPECT_EQ(percent_decode("/x%FFy"), "/x\ufffdy");
  EXPECT_EQ(percent_decode("/100%"), "/100%");
  EXPECT_EQ(percent_decode("/%zz%4"), "/%zz%4");
}

}  // namespace
}  // namespace quorbelin::desktop::assets
