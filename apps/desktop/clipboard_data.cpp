// The clipboard's data formats written by other programs: Chromium's web custom data and the file
// URI lists of file managers. Kept apart from the clipboard connections so they can be fuzzed alone.
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "clipboard.h"

namespace quorbelin::desktop::clipboard {

namespace {

// ---- Text helpers -------------------------------------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For é, 0xE9, the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Little-endian. The caller must have checked that four bytes exist at `at`; the unsigned char
// cast stops bytes from 0x80 up from being sign-extended.
uint32_t read_u32(std::string_view bytes, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> path_of_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || unicode::lower_ascii(uri.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = uri.substr(0, slash);
  // A file on another host has no local path, so such URIs are dropped.
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  std::string path;
  for (size_t i = 0; i < uri.size(); ++i) {
    // A percent sign without two hexadecimal digits after it is kept as it stands, so %zz%4 stays
    // unchanged.
    if (uri[i] == '%' && i + 2 < uri.size() && hex_value(uri[i + 1]) >= 0 && hex_value(uri[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2]));
      i += 2;
    } else {
      path += uri[i];
    }
  }
  // Repaired only after decoding, since one character's bytes may be spread over several escapes.
  return utf8::make_valid(path);
}

}  // namespace

std::optional<std::string> custom_data_find(std::string_view bytes, std::string_view type) {
  // The header is eight bytes, of which only the count at offset 4 is used; type and data strings
  // follow in turn.
  if (bytes.size() < 8) return std::nullopt;
  uint32_t count = read_u32(bytes, 4);
  size_t cursor = 8;
  for (uint32_t i = 0; i < count; ++i) {
    auto entry_type = custom_data_entry(bytes, cursor);
    if (!entry_type) return std::nullopt;
    // The data is read even when the type does not match, because that moves the cursor to the
    // next entry. A match returns at once, so damaged entries after it do not matter.
    auto data = custom_data_entry(bytes, cursor);
    if (!data) return std::nullopt;
    if (*entry_type == type) return data;
  }
  return std::nullopt;
}

std::optional<std::string> custom_data_entry(std::string_view bytes, size_t& cursor) {
  // Padding may have moved the cursor past the end, so that is checked before the subtraction,
  // which would wrap.
  if (cursor > bytes.size() || bytes.size() - cursor < 4) return std::nullopt;
  uint64_t units = read_u32(bytes, cursor);
  uint64_t start = cursor + 4;
  // In 64 bits, doubling a 32-bit count cannot overflow.
  if (units * 2 > bytes.size() - start) return std::nullopt;
  std::string text;
  for (uint64_t i = 0; i < units; ++i) {
    auto unit = [&](uint64_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(bytes[start + 2 * k]) |
                                   (static_cast<unsigned char>(bytes[start + 2 * k + 1]) << 8));
    };
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      char32_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // For 😀, D83D DE00, this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(text, c);
  }
  // Rounds up to a multiple of four from the start of the buffer: abc at offset 0 ends at 4 + 6 =
  // 10 and the cursor goes to 12. A failed read leaves the cursor where it was.
  cursor = static_cast<size_t>((start + units * 2 + 3) / 4 * 4);
  return text;
}

std::vector<std::string> paths_of_uri_list(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    // Trimming also removes the carriage return of CRLF line ends.
    line = unicode::trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = path_of_file_uri(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace quorbelin::desktop::clipboard
