// The web interface embedded in the executable.
//
// Every file of the interface's built folder is stored Brotli-compressed in a table made at build
// time, keyed by its absolute path ("/index.html", "/assets/index-CvZbuEpA.js"). The window shell
// serves the page and every file it asks for from this table; nothing of the interface is read
// from disk at run time. Beside the table the build keeps the content-security policy hashes of
// every script file and of the inline scripts of each page.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorbelin::desktop::assets {

// One stored file: its key and where its compressed bytes lie in the table's blob.
struct Entry {
  std::string_view key;
  size_t offset;
  size_t size;
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The generated table. `entries` are sorted by key. Hashes are "'sha256-<base64>'" texts.
struct Table {
  const unsigned char* blob = nullptr;
  std::span<const Entry> entries;
  std::span<const std::string_view> script_hashes;  // sorted, one per ".js" file
  std::span<const PageHashes> page_hashes;         // inline scripts of a page, by page key
};

// The table of the interface this executable embeds (generated at build time).
const Table& embedded();

// The answer to a request of the shell's URL scheme.
struct Served {
  std::string key;  // the key that was found
  std::string body;
  std::string content_type;
};

class AssetProvider {
 public:
  using Log = std::function<void(std::string_view line)>;

  // `debug_log` receives the debug-level lines of the lookup's fallbacks.
  explicit AssetProvider(const Table& table, Log debug_log = {});

  // The plain bytes of the file under exactly this key, decompressed afresh on every call; absent
  // when there is no such key or the stored bytes do not decompress.
  std::optional<std::string> get(std::string_view key) const;

  // Every key with its stored (compressed) bytes.
  void for_each(const std::function<void(std::string_view key, std::string_view stored)>& visit) const;

  std::span<const std::string_view> script_hashes() const { return table_.script_hashes; }
  std::span<const std::string_view> page_script_hashes(std::string_view page) const;

  // Resolves a request path of the URL scheme to a file. A path that names no file is answered
  // with the page itself, after trying "<path>.html" and "<path>/index.html", so that the
  // interface's own routes load the page. Absent only when the table has no page.
  std::optional<Served> serve(std::string_view request_path) const;

 private:
  std::optional<std::string_view> stored(std::string_view key) const;

  const Table& table_;
  Log debug_log_;
};

// Percent-decodes a URL path; byte sequences that are not valid UTF-8 become U+FFFD. A "%" that
// does not start a valid escape stays as it is.
std::string percent_decode(std::string_view path);

// The content type of a file: by its extension when that names one, else from its first bytes
// (fonts, images), else "application/octet-stream".
std::string content_type(std::string_view key, std::string_view bytes);

// Brotli decompression through 4,096-byte windows into a buffer that starts at the input's size.
std::optional<std::string> decompress(std::string_view compressed);

// The id of the element in which a served page carries the settings record (see with_settings).
inline constexpr std::string_view kSettingsElement = "quorbelin-settings";

// The page with the settings record (the JSON text the settings read answers) in a data block
// at the end of its head, `<script type="application/json" id="quorbelin-settings">`, so that the
// page's first script has it at hand and its first frame is the real screen. A data block is never
// run, so the content-security policy has nothing to say about it. Every "<" of the record is
// written "\u003c", so no text in it can end the block. A page without a head comes back as it was.
std::string with_settings(std::string page, std::string_view settings_json);

// The content-security policy of a page served from the table: scripts only from the
// application's own origin (and inline scripts only when their hash is listed), no plugins,
// no foreign frames. An artifact frame's document gets artifact_frame_security_policy instead.
std::string content_security_policy(const AssetProvider& provider, std::string_view page_key);

// The policy of the documents the page's artifacts run in: inline scripts run, the origin is opaque
// (the policy's own sandbox), and nothing is loaded from anywhere.
std::string artifact_frame_security_policy();

}  // namespace quorbelin::desktop::assets
