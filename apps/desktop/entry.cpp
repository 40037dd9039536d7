#include "entry.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "config.h"

namespace quorbelin::desktop::entry {

std::string_view flag_of(Helper helper) {
  for (const auto& s : kHelperSwitches)
    if (s.helper == helper) return s.flag;
  return {};
}

std::optional<Helper> match_helper(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  std::string_view first = argv[1];
  for (const auto& s : kHelperSwitches)
    if (first == s.flag) return s.helper;
  return std::nullopt;
}

std::optional<std::filesystem::path> launcher_entry(const char* xdg_data_home, const char* home) {
  std::filesystem::path data;
  if (xdg_data_home != nullptr)
    data = xdg_data_home;
  else if (home != nullptr)
    data = std::filesystem::path(home) / ".local/share";
  else
    return std::nullopt;
  return data / config::launcher_entry_relative();
}

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

bool sets_program_name(const char* appimage, const char* xdg_data_home, const char* home) {
  if (appimage == nullptr) return true;
  auto entry = launcher_entry(xdg_data_home, home);
  if (!entry) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*entry, ec);  // follows links
}

int main(int argc, const char* const* argv, const Runner& runner) {
  if (auto helper = match_helper(argc, argv)) return runner.run_helper(*helper);

  if (sets_program_name(std::getenv("APPIMAGE"), std::getenv("XDG_DATA_HOME"), std::getenv("HOME")))
    runner.set_program_name(std::string(config::kIdentifier).c_str());
  // Nothing else runs yet, so changing the environment cannot race another thread.
  setenv("GTK_USE_PORTAL", "1", /*overwrite=*/0);
  // Without a graphics device, WebKit's GPU painting runs in Mesa's software renderer: the same
  // processor work behind an emulation layer, with the tiles and the GPU painter's glyph and
  // texture caches held again as emulated textures in the web process (60-75 MiB of a long-used
  // workspace). Painting on the processor there shows the same page (only text edges round a few
  // levels differently) for less.
  if (!has_render_node("/dev/dri")) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", /*overwrite=*/0);
  return runner.run_desktop();
}

}  // namespace quorbelin::desktop::entry
