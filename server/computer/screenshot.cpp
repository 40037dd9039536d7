/*
 * Takes a picture, encodes it as PNG and hands it out as a data URL or as a file. screenshot()
 * picks the source, the portal or the X display, and passes its error on; screenshot_to_file()
 * builds on it and decodes the PNG back out of the URL before it touches the folder. Old pictures
 * are cleared once the new one is written. The record definition at the top gives the result its
 * JSON form.
 */
#include "computer/screenshot.h"

#include <fmt/format.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <cstdlib>

#include "base/base64.h"
#include "base/record.h"
#include "computer/linux/screen.h"
#include "system/fs.h"

namespace quorbelin::json {

using quorbelin::computer::Screenshot;
template <>
struct RecordInfo<Screenshot> {
  static constexpr std::string_view name = "Screenshot";
  static constexpr auto fields = std::make_tuple(
      required("dataUrl", &Screenshot::data_url), required("width", &Screenshot::width),
      required("height", &Screenshot::height), required("screenWidth", &Screenshot::screen_width),
      required("screenHeight", &Screenshot::screen_height));
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::computer::Screenshot);

namespace quorbelin::computer {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";
constexpr auto kKeep = std::chrono::hours(24);

Result<std::string> encode_png(const linux::Picture& picture) {
  if (picture.width == 0 || picture.height == 0) return fail("Could not encode the screenshot: the picture is empty");
  std::string png;
  // The encoder delivers its output through this callback, which appends, so the pieces add up
  // however many there are. Without captures the lambda converts to the C function pointer stb
  // takes; the string travels as context.
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  // Four channels and a row stride of width * 4 bytes: the rows lie without padding.
  if (stbi_write_png_to_func(sink, &png, static_cast<int>(picture.width), static_cast<int>(picture.height), 4,
                             picture.rgba.data(), static_cast<int>(picture.width * 4)) == 0 ||
      png.empty())
    return fail("Could not encode the screenshot: the PNG encoder failed");
  return png;
}

// Removes the screenshots ("screen-….png") last written more than a day ago; other files stay.
void remove_old(const stdfs::path& folder) {
  std::error_code ec;
  // The file clock, not system_clock, since last_write_time is measured on it.
  auto limit = stdfs::file_time_type::clock::now() - kKeep;
  // A folder that cannot be opened gives an empty loop instead of an exception.
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("screen-") || !name.ends_with(".png") || !entry.is_regular_file(ec)) continue;
    auto written = entry.last_write_time(ec);
    if (!ec && written < limit) stdfs::remove(entry.path(), ec);
  }
}

}  // namespace

Result<Screenshot> screenshot() {
  linux::Capture capture = TRY(std::getenv("WAYLAND_DISPLAY") ? linux::portal() : linux::x11());
  std::string png = TRY(encode_png(capture.picture));
  return Screenshot{std::string(kPrefix) + base64::encode(png), capture.picture.width, capture.picture.height,
                    capture.screen_width, capture.screen_height};
}

Result<stdfs::path> screenshot_to_file(const stdfs::path& folder) {
  Screenshot shot = TRY(screenshot());
  size_t at = shot.data_url.find("base64,");
  if (at == std::string::npos) return fail("The screenshot had no data");
  // 7 is the length of "base64,", so decoding starts right after the comma.
  auto png = base64::decode(std::string_view(shot.data_url).substr(at + 7));
  if (!png) return fail("Could not decode the screenshot: " + png.error());
  if (auto made = system::fs::create_private_dirs(folder); !made)
    return fail(fmt::format("Could not make {}: {}", folder.string(), made.error()));
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a negative number in the name.
  int64_t ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  stdfs::path path = folder / fmt::format("screen-{}.png", ms);
  if (auto written = system::fs::write_private(path, *png); !written)
    return fail(fmt::format("Could not write {}: {}", path.string(), written.error()));
  // Reached only after a successful write, so a failed screenshot costs no older picture.
  remove_old(folder);
  return path;
}

}  // namespace quorbelin::computer
