// Build-time tool: turns the interface's built folder into the table the executable embeds.
//
//   embed_assets assets <dir> <fallback-dir> <out.cpp> <out.blob> <cache-dir>
//       Embeds every file of <dir> (or of <fallback-dir> when <dir> has no index.html):
//       Brotli-compressed bytes concatenated into <out.blob>, and <out.cpp> with the sorted key
//       table, the SHA-256 hashes of every script file and of every page's inline scripts.
//       Compressed files are kept in <cache-dir> by content digest, so a rebuild only compresses
//       what changed; outputs are rewritten only when their content changes.
//   embed_assets icon <logo-table> <out.cpp> <out.rgba>
//       Draws the default logo as the window icon (512 x 512 RGBA) and writes it with its accessor.
//   embed_assets logos <logo-table> <out.cpp> <out.blob>
//       Draws every logo of the table (a JSON file of ids and face colours) as a 512 x 512 RGBA
//       PNG, concatenated into <out.blob>, and <out.cpp> with the table of names.
#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes only when the content differs, so that unchanged outputs keep their time stamps.
void write_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      if (read_file(path) == content) return;
    } catch (...) {
    }
  }
  fs::create_directories(path.parent_path());
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string hex(const std::array<unsigned char, SHA256_DIGEST_LENGTH>& digest) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// "'sha256-<standard base64 with padding>'", the form a content-security policy takes.
std::string csp_hash(std::string_view bytes) {
  auto digest = sha256(bytes);
  std::string b64(4 * ((digest.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest.data(), static_cast<int>(digest.size()));
  b64.resize(static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string compress(const std::string& plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The contents of the page's inline <script> elements (those without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos + 7, tag_end - pos - 7);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (size_t at = tag.find("src"); at != std::string::npos; at = tag.find("src", at + 3)) {
      bool starts = at == 0 || std::isspace(static_cast<unsigned char>(tag[at - 1]));
      size_t after = at + 3;
      while (after < tag.size() && std::isspace(static_cast<unsigned char>(tag[after]))) ++after;
      if (starts && (after == tag.size() || tag[after] == '=')) has_src = true;
    }
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return scripts;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The blob goes into the object file with .incbin, which keeps compiling fast for megabytes of
// data; the blob's digest in the source makes a compiler cache see every change of the blob.
std::string incbin(const std::string& symbol, const fs::path& blob, const std::string& digest) {
  std::string text = ".section .rodata\n.balign 16\n.globl " + symbol + "\n.hidden " + symbol + "\n" + symbol +
                     ":\n.incbin \"" + fs::absolute(blob).string() + "\"\n.previous\n";
  return "// blob sha256 " + digest + "\nasm(" + cpp_string(text) + ");\n";
}

int make_assets(const fs::path& dir, const fs::path& fallback, const fs::path& out_cpp, const fs::path& out_blob,
                const fs::path& cache) {
  fs::path root = fs::is_regular_file(dir / "index.html") ? dir : fallback;
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    files.emplace_back("/" + fs::relative(item.path(), root).generic_string(), item.path());
  }
  std::sort(files.begin(), files.end());
  fs::create_directories(cache);

  std::string blob;
  std::ostringstream entries;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& [key, path] : files) {
    std::string plain = read_file(path);
    fs::path cached = cache / (hex(sha256(plain)) + ".br");
    std::string packed;
    if (fs::exists(cached)) {
      packed = read_file(cached);
    } else {
      packed = compress(plain);
      write_if_changed(cached, packed);
    }
    entries << "    {" << cpp_string(key) << ", " << blob.size() << "u, " << packed.size() << "u},\n";
    blob += packed;
    if (key.ends_with(".js")) script_hashes.push_back(csp_hash(plain));
    if (key.ends_with(".html"))
      for (const std::string& script : inline_scripts(plain)) page_hashes[key].push_back(csp_hash(script));
  }
  std::sort(script_hashes.begin(), script_hashes.end());

  std::ostringstream cpp;
  cpp << "// Generated by embed_assets from " << root.string() << "; do not edit.\n"
      << "#include \"assets.h\"\n\n"
      << incbin("quorbelin_embedded_assets", out_blob, hex(sha256(blob))) << "\n"
      << "extern \"C\" const unsigned char quorbelin_embedded_assets[];\n\n"
      << "namespace quorbelin::desktop::assets {\nnamespace {\n\n"
      << "constexpr Entry kEntries[] = {\n"
      << entries.str() << "};\n\n";
  cpp << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) cpp << "    " << cpp_string(h) << ",\n";
  cpp << "    \"\"};\n\n";
  int page_index = 0;
  for (const auto& [page, hashes] : page_hashes) {
    cpp << "constexpr std::string_view kPage" << page_index++ << "[] = {";
    for (const auto& h : hashes) cpp << cpp_string(h) << ", ";
    cpp << "};\n";
  }
  cpp << "constexpr PageHashes kPages[] = {\n";
  page_index = 0;
  for (const auto& [page, hashes] : page_hashes) cpp << "    {" << cpp_string(page) << ", kPage" << page_index++ << "},\n";
  cpp << "    {\"\", {}}};\n\n"
      << "}  // namespace\n\n"
      << "const Table& embedded() {\n"
      << "  static const Table table{\n"
      << "      .blob = quorbelin_embedded_assets,\n"
      << "      .entries = kEntries,\n"
      << "      .script_hashes = std::span(kScriptHashes, " << script_hashes.size() << "),\n"
      << "      .page_hashes = std::span(kPages, " << page_hashes.size() << "),\n"
      << "  };\n  return table;\n}\n\n"
      << "}  // namespace quorbelin::desktop::assets\n";
  write_if_changed(out_blob, blob);
  write_if_changed(out_cpp, cpp.str());
  std::cout << "embedded " << files.size() << " files from " << root.string() << " (" << blob.size()
            << " bytes compressed)\n";
  return 0;
}

// ---- Logos ----------------------------------------------------------------------------------

constexpr int kLogoSize = 512;

struct Logo {
  std::string id;
  std::array<std::array<unsigned char, 3>, 3> faces;  // top, left, right
};

std::array<unsigned char, 3> hex_colour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') throw std::runtime_error("not a colour: " + text);
  std::array<unsigned char, 3> rgb;
  for (int k = 0; k < 3; ++k) rgb[k] = static_cast<unsigned char>(std::stoi(text.substr(1 + 2 * k, 2), nullptr, 16));
  return rgb;
}

// The logo table (id and the colours of the top, left and right faces), and the default's id.
std::pair<std::vector<Logo>, std::string> read_logos(const fs::path& table) {
  nlohmann::json json = nlohmann::json::parse(read_file(table));
  std::vector<Logo> logos;
  for (const auto& row : json.at("logos"))
    logos.push_back({row.at("id"), {hex_colour(row.at("top")), hex_colour(row.at("left")), hex_colour(row.at("right"))}});
  return {logos, json.at("default")};
}

// An isometric cube of three faces, each filled and outlined (26 wide, round joins) in its colour,
// and three dashed lines (8 wide, dashes 18 and 12, round caps) from the centre along the inner
// edges, white at 0.75 opacity ("snow", itself white, a grey at 0.9). Drawn with 4 x 4 samples a
// pixel on a transparent square; straight RGBA rows.
std::string draw_logo(const Logo& logo) {
  constexpr int kSamples = 4;
  constexpr double kStroke = 13, kDashWidth = 4, kDash = 18, kGap = 12;
  struct Point {
    double x, y;
  };
  const double c = 256, r = 200, h = r * std::sqrt(3.0) / 2;
  const Point top{c, c - r}, upper_right{c + h, c - r / 2}, lower_right{c + h, c + r / 2}, bottom{c, c + r},
      lower_left{c - h, c + r / 2}, upper_left{c - h, c - r / 2}, centre{c, c};
  const std::array<std::array<Point, 4>, 3> faces{{{top, upper_right, centre, upper_left},
                                                   {upper_left, centre, bottom, lower_left},
                                                   {centre, upper_right, lower_right, bottom}}};
  const std::array<Point, 3> inner_ends{upper_left, upper_right, bottom};
  bool snow = logo.id == "snow";
  const std::array<double, 3> dash_rgb = snow ? std::array<double, 3>{0x8E, 0x93, 0xA0} : std::array<double, 3>{255, 255, 255};
  const double dash_alpha = snow ? 0.9 : 0.75;

  auto inside = [](const std::array<Point, 4>& q, double x, double y) {
    bool in = false;
    for (size_t i = 0, j = q.size() - 1; i < q.size(); j = i++)
      if ((q[i].y > y) != (q[j].y > y) && x < (q[j].x - q[i].x) * (y - q[i].y) / (q[j].y - q[i].y) + q[i].x) in = !in;
    return in;
  };
  // Distance from (x, y) to the segment a-b, and how far along it the nearest point lies.
  auto to_segment = [](Point a, Point b, double x, double y, double* along) {
    double dx = b.x - a.x, dy = b.y - a.y, length = std::sqrt(dx * dx + dy * dy);
    double t = std::clamp(((x - a.x) * dx + (y - a.y) * dy) / (length * length), 0.0, 1.0);
    if (along) *along = t * length;
    double px = a.x + t * dx - x, py = a.y + t * dy - y;
    return std::sqrt(px * px + py * py);
  };
  auto near_outline = [&](const std::array<Point, 4>& q, double x, double y) {
    for (size_t i = 0, j = q.size() - 1; i < q.size(); j = i++)
      if (to_segment(q[j], q[i], x, y, nullptr) <= kStroke) return true;
    return false;
  };
  // On a dash: the nearest point of a dash's centre line is within the half width (round caps).
  auto on_dash = [&](double x, double y) {
    for (const Point& end : inner_ends) {
      double along = 0;
      double dx = end.x - centre.x, dy = end.y - centre.y, length = std::sqrt(dx * dx + dy * dy);
      if (to_segment(centre, end, x, y, &along) > kDashWidth + kDash) continue;
      double period = kDash + kGap;
      double first = std::floor(along / period) * period;
      for (double start : {first - period, first, first + period}) {
        if (start < 0 || start >= length) continue;
        double stop = std::min(start + kDash, length);
        Point a{centre.x + dx * start / length, centre.y + dy * start / length};
        Point b{centre.x + dx * stop / length, centre.y + dy * stop / length};
        if (to_segment(a, b, x, y, nullptr) <= kDashWidth) return true;
      }
    }
    return false;
  };

  std::string rgba(static_cast<size_t>(kLogoSize) * kLogoSize * 4, '\0');
  for (int py = 0; py < kLogoSize; ++py)
    for (int px = 0; px < kLogoSize; ++px) {
      double ex = px + 0.5 - c, ey = py + 0.5 - c;
      if (ex * ex + ey * ey > (r + kStroke + 2) * (r + kStroke + 2)) continue;
      std::array<double, 4> sum{};  // premultiplied
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
          std::array<double, 4> sample{};  // premultiplied
          for (size_t f = 0; f < faces.size(); ++f)  // later faces over earlier ones
            if (inside(faces[f], x, y) || near_outline(faces[f], x, y))
              sample = {double(logo.faces[f][0]), double(logo.faces[f][1]), double(logo.faces[f][2]), 1.0};
          if (on_dash(x, y)) {
            for (int k = 0; k < 3; ++k) sample[k] = dash_rgb[k] * dash_alpha + sample[k] * (1 - dash_alpha);
            sample[3] = dash_alpha + sample[3] * (1 - dash_alpha);
          }
          for (int k = 0; k < 4; ++k) sum[k] += sample[k];
        }
      if (sum[3] == 0) continue;
      size_t at = (static_cast<size_t>(py) * kLogoSize + px) * 4;
      // The sums are premultiplied by coverage; the straight colour is the sum over the alpha.
      for (int k = 0; k < 3; ++k) rgba[at + k] = static_cast<char>(std::clamp(std::lround(sum[k] / sum[3]), 0L, 255L));
      rgba[at + 3] = static_cast<char>(std::lround(255.0 * sum[3] / (kSamples * kSamples)));
    }
  return rgba;
}

std::string encode_png(const std::string& rgba) {
  std::string png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), size); },
      &png, kLogoSize, kLogoSize, 4, rgba.data(), kLogoSize * 4);
  if (png.empty()) throw std::runtime_error("a logo could not be encoded");
  return png;
}

// The default window icon: the default logo's pixels, for the window before any setting is read.
int make_icon(const fs::path& table, const fs::path& out_cpp, const fs::path& out_rgba) {
  auto [logos, default_id] = read_logos(table);
  auto found = std::find_if(logos.begin(), logos.end(), [&](const Logo& l) { return l.id == default_id; });
  if (found == logos.end()) throw std::runtime_error("the default logo " + default_id + " is not in the table");
  std::string rgba = draw_logo(*found);
  std::ostringstream cpp;
  cpp << "// Generated by embed_assets; do not edit.\n#include \"config.h\"\n\n"
      << incbin("quorbelin_window_icon", out_rgba, hex(sha256(rgba))) << "\n"
      << "extern \"C\" const unsigned char quorbelin_window_icon[];\n\n"
      << "namespace quorbelin::desktop::config {\n\n"
      << "Icon default_window_icon() {\n"
      << "  return Icon{" << kLogoSize << ", " << kLogoSize << ", std::span(quorbelin_window_icon, " << rgba.size()
      << "u)};\n"
      << "}\n\n}  // namespace quorbelin::desktop::config\n";
  write_if_changed(out_rgba, rgba);
  write_if_changed(out_cpp, cpp.str());
  return 0;
}

// Every logo of the table as a PNG, concatenated into the blob, with the table of names.
int make_logos(const fs::path& table, const fs::path& out_cpp, const fs::path& out_blob) {
  auto [logos, default_id] = read_logos(table);
  std::string blob;
  std::ostringstream entries;
  size_t default_index = logos.size();
  for (size_t i = 0; i < logos.size(); ++i) {
    std::string png = encode_png(draw_logo(logos[i]));
    entries << "    {" << cpp_string(logos[i].id) << ", " << blob.size() << "u, " << png.size() << "u},\n";
    if (logos[i].id == default_id) default_index = i;
    blob += png;
  }
  if (default_index == logos.size()) throw std::runtime_error("the default logo " + default_id + " is not in the table");
  std::ostringstream cpp;
  cpp << "// Generated by embed_assets from " << table.filename().string() << "; do not edit.\n"
      << "#include \"logo.h\"\n\n"
      << incbin("quorbelin_logos", out_blob, hex(sha256(blob))) << "\n"
      << "extern \"C\" const unsigned char quorbelin_logos[];\n\n"
      << "namespace quorbelin::desktop::logo {\nnamespace {\n\n"
      << "struct Row {\n  std::string_view name;\n  size_t offset, size;\n};\n"
      << "constexpr Row kRows[] = {\n" << entries.str() << "};\n\n"
      << "}  // namespace\n\n"
      << "// Never destroyed: a turn ending on a detached thread while the application exits still names\n"
      << "// its notification's icon.\n"
      << "const std::vector<Logo>& table() {\n"
      << "  static const std::vector<Logo>& logos = *new std::vector<Logo>([] {\n"
      << "    std::vector<Logo> all;\n"
      << "    for (const Row& row : kRows) all.push_back({row.name, std::span(quorbelin_logos + row.offset, row.size)});\n"
      << "    return all;\n  }());\n  return logos;\n}\n\n"
      << "size_t default_index() { return " << default_index << "u; }\n\n"
      << "}  // namespace quorbelin::desktop::logo\n";
  write_if_changed(out_blob, blob);
  write_if_changed(out_cpp, cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "assets" && argc == 7) return make_assets(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (mode == "icon" && argc == 5) return make_icon(argv[2], argv[3], argv[4]);
    if (mode == "logos" && argc == 5) return make_logos(argv[2], argv[3], argv[4]);
    std::cerr << "usage: embed_assets assets <dir> <fallback-dir> <out.cpp> <out.blob> <cache-dir>\n"
                 "       embed_assets icon <logo-table> <out.cpp> <out.rgba>\n"
                 "       embed_assets logos <logo-table> <out.cpp> <out.blob>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}
