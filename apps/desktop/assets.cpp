/*
 * Answers requests for the embedded interface: a request path becomes a table key, the key finds
 * compressed bytes, and those are decompressed and given a content type. serve tries up to four
 * keys through get, which sits on stored and decompress, and content_type judges the key that was
 * found. The provider keeps only a reference to the table and a log callback, so lookups change no
 * state of its own. Separate functions put the settings into a page and build its security policy,
 * the latter from the provider's script hashes.
 */
#include "assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.h"
#include "config.h"
#include "shell/bridge.h"

namespace quorbelin::desktop::assets {

// Keeps a reference, so the table must outlive the provider.
AssetProvider::AssetProvider(const Table& table, Log debug_log) : table_(table), debug_log_(std::move(debug_log)) {}

// Binary search, so it works only while the entries are sorted by key. lower_bound gives the first
// key not less than the one asked for, which may be a neighbour, hence the equality check. The
// returned view points into the blob.
std::optional<std::string_view> AssetProvider::stored(std::string_view key) const {
  auto it = std::lower_bound(table_.entries.begin(), table_.entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == table_.entries.end() || it->key != key) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(table_.blob) + it->offset, it->size);
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  auto bytes = stored(key);
  if (!bytes) return std::nullopt;
  return decompress(*bytes);
}

void AssetProvider::for_each(const std::function<void(std::string_view, std::string_view)>& visit) const {
  for (const Entry& e : table_.entries)
    visit(e.key, std::string_view(reinterpret_cast<const char*>(table_.blob) + e.offset, e.size));
}

std::span<const std::string_view> AssetProvider::page_script_hashes(std::string_view page) const {
  for (const PageHashes& p : table_.page_hashes)
    if (p.page == page) return p.hashes;
  return {};
}

// Worked case: "/settings/" loses its last slash, and the tries are "/settings", "/settings.html",
// "/settings/index.html" and "/index.html". "/" trims to nothing and goes straight to the page.
// The slash is trimmed before decoding, so an encoded one at the end stays.
std::optional<Served> AssetProvider::serve(std::string_view request_path) const {
  std::string_view trimmed = request_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty())
    path = "index.html";
  else
    path.erase(0, 1);  // the leading "/"
  // `path` normally has no leading slash, while keys have one; "/%2Fa" has already become "/a"
  // here and gets no second slash.
  std::string key = path.starts_with('/') ? path : "/" + path;

  auto answer = [&](std::string found) -> std::optional<Served> {
    auto body = get(found);
    if (!body) return std::nullopt;
    // Typed by the key that was found: "/settings" answered with the page is text/html.
    std::string type = content_type(found, *body);
    return Served{std::move(found), std::move(*body), std::move(type)};
  };
  auto log = [&](std::string line) {
    if (debug_log_) debug_log_(line);
  };

  if (auto served = answer(key)) return served;
  log(fmt::format("Asset `{}` not found; fallback to {}.html", path, path));
  if (auto served = answer(key + ".html")) return served;
  log(fmt::format("Asset `{}` not found; fallback to {}/index.html", path, path));
  if (auto served = answer(key + "/index.html")) return served;
  log(fmt::format("Asset `{}` not found; fallback to index.html", path));
  return answer("/index.html");
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty when the last dot belongs to a folder, as in "/v1.2/data"; "/index.js.map" gives "map".
// Case is kept, so "PNG" matches no entry and the type comes from the bytes.
std::string_view extension_of(std::string_view key) {
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

struct ByExtension {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array<ByExtension, 15> kByExtension{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
}};

struct Magic {
  std::string_view prefix;
  std::string_view type;
};
// Prefixes with zero bytes give their length, as a view made from the bare literal would stop at
// the first zero; where that zero comes first, the prefix would be empty and match every file.
constexpr std::array<Magic, 9> kMagic{{
    {"wOF2", "font/woff2"},
    {"wOFF", "font/woff"},
    {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    {"true", "font/ttf"},
    {"OTTO", "font/otf"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF8", "image/gif"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
}};

}  // namespace

// One pass, so "%2541" gives "%41" and no further. UTF-8 is checked only at the end because a
// character may span several escapes: "%C3%A9" is one letter.
std::string percent_decode(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(path[i]);
  }
  return utf8::make_valid(bytes);
}

std::string content_type(std::string_view key, std::string_view bytes) {
  std::string_view ext = extension_of(key);
  for (const auto& e : kByExtension)
    if (e.extension == ext) return std::string(e.type);
  for (const auto& m : kMagic)
    if (bytes.starts_with(m.prefix)) return std::string(m.type);
  // A RIFF file has its size in bytes 4 to 7, so WebP cannot be told by one prefix.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return "application/octet-stream";
}

std::optional<std::string> decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t available_in = compressed.size();
  std::array<uint8_t, 4096> window;
  BrotliDecoderResult result;
  do {
    uint8_t* next_out = window.data();
    size_t available_out = window.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Needing more input here means the stream was cut short, and leftover input means bytes follow
  // its end; both count as failure, and the output so far is dropped.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string with_settings(std::string page, std::string_view settings_json) {
  size_t head_end = page.find("</head>");
  if (head_end == std::string::npos) return page;
  std::string block = fmt::format(R"(<script type="application/json" id="{}">)", kSettingsElement);
  // JSON allows "<" only inside strings, where the escape reads back as the same character.
  for (char c : settings_json) {
    if (c == '<') block += "\\u003c";
    else block += c;
  }
  block += "</script>\n";
  page.insert(head_end, block);
  return page;
}

std::string artifact_frame_security_policy() {
  // The frame runs whatever the agent wrote, inline scripts included, so what it may do is bounded
  // here instead: an opaque origin even if it is ever opened outside its sandboxed frame, no
  // request of any kind (no fetch, no images or fonts but inline ones, no frames, no forms).
  return "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; "
         "style-src 'unsafe-inline'; img-src data: blob:; media-src data: blob:; font-src data:; "
         "base-uri 'none'; form-action 'none'";
}

std::string content_security_policy(const AssetProvider& provider, std::string_view page_key) {
  // Decided before any hash is read: an artifact frame's policy does not depend on the table.
  if (shell::bridge::is_artifact_frame_path(page_key)) return artifact_frame_security_policy();
  std::string scripts = "'self'";
  for (std::string_view hash : provider.page_script_hashes(page_key)) fmt::format_to(std::back_inserter(scripts), " {}", hash);
  for (std::string_view hash : provider.script_hashes()) fmt::format_to(std::back_inserter(scripts), " {}", hash);
  return fmt::format(
      "default-src 'self'; script-src {0}; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: {1}:; media-src 'self' blob: {1}:; "
      "font-src 'self' data:; connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'self'; "
      "form-action 'none'",
      scripts, config::kPreviewScheme);
}

}  // namespace quorbelin::desktop::assets
