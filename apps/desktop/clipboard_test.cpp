// Reading what other programs put on the clipboard: Chromium's web custom data, where a code editor
// keeps its data, and the file URI lists of file managers.
#include "clipboard.h"

#include <gtest/gtest.h>

namespace quorbelin::desktop::clipboard {
namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One string as Chromium writes it: its length in UTF-16 units, the units, padding to 4 bytes.
void put_string(std::string& out, std::u16string_view text, std::optional<uint32_t> length = {}) {
  put_u32(out, length.value_or(static_cast<uint32_t>(text.size())));
  for (char16_t c : text) out += static_cast<char>(c & 0xFF), out += static_cast<char>(c >> 8);
  while (out.size() % 4 != 0) out += '\0';
}

std::string custom_data(uint32_t count, std::initializer_list<std::u16string_view> strings) {
  std::string out;
  put_u32(out, 0);
  put_u32(out, count);
  for (auto s : strings) put_string(out, s);
  return out;
}

TEST(WebCustomData, FindsTheEditorsEntryAndGivesNoneForAnythingMalformed) {
  constexpr std::u16string_view kEditor = u"vscode-editor-data";
  std::string truncated = custom_data(1, {kEditor});
  put_u32(truncated, 50);  // the data string claims 50 units that are not there
  std::string surrogate = custom_data(1, {kEditor, u"\xD800x"});
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> editor;
  };
  const Case cases[] = {
      {"no entries", custom_data(0, {}), std::nullopt},
      {"seven bytes", std::string(7, '\0'), std::nullopt},
      {"second entry, after odd-length padding", custom_data(2, {u"text/plain", u"abc", kEditor, u"{\"mode\":\"ts\"}"}),
       R"({"mode":"ts"})"},
      {"count beyond the entries", custom_data(3, {u"text/plain", u"a", u"text/html", u"<b>"}), std::nullopt},
      {"count beyond the entries after a match", custom_data(3, {u"text/plain", u"a", kEditor, u"{}"}), "{}"},
      {"length past the end", truncated, std::nullopt},
      {"unpaired surrogate", surrogate, std::nullopt},
      {"non-ASCII and a pair", custom_data(1, {kEditor, u"é😀"}), "é😀"},
  };
  for (const Case& c : cases) EXPECT_EQ(custom_data_find(c.bytes, "vscode-editor-data"), c.editor) << c.name;
}

TEST(WebCustomData, AStringEndsOnAFourByteBoundary) {
  std::string bytes;
  put_string(bytes, u"abc");  // 4 + 6 bytes, padded to 12
  put_string(bytes, u"d");
  size_t cursor = 0;
  EXPECT_EQ(custom_data_entry(bytes, cursor), "abc");
  EXPECT_EQ(cursor, 12u);
  EXPECT_EQ(custom_data_entry(bytes, cursor), "d");
  EXPECT_EQ(custom_data_entry(bytes, cursor), std::nullopt) << "nothing left";
}

TEST(UriList, GivesTheLocalFilesDecodedInOrder) {
  EXPECT_EQ(paths_of_uri_list("# comment\r\nfile:///home/me/a%20b.txt\r\n\r\nFILE://localhost/c%2Fd\n"
                              "https://example.com/x\nfile://other-host/e\nfile:///f%zz%4"),
            (std::vector<std::string>{"/home/me/a b.txt", "/c/d", "/f%zz%4"}));
  EXPECT_EQ(paths_of_uri_list("file:///bad%FF"), (std::vector<std::string>{"/bad\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace quorbelin::desktop::clipboard
