// The executable's entry point: one program with two lives.
//
// Started with one of six helper switches as its first argument, the process is a short-lived
// helper that the application (or an agent program it configured) launched; it never touches the
// window toolkit, the program name or the environment, and ends with the helper's status.
// Otherwise the process becomes the desktop application: the GLib program name and
// GTK_USE_PORTAL are prepared first (and processor painting for the web view on a machine
// without a graphics device), then the application runs.
//
// Everything here is free of GTK so that the choice can be tested, and made, without a display.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quorbelin::desktop::entry {

enum class Helper { OpencodeBridge, ApiBridge, PermissionHook, SystemPromptHook, Hook, McpProxy };

struct HelperSwitch {
  std::string_view flag;
  Helper helper;
};

// In the order in which they are tried.
inline constexpr std::array<HelperSwitch, 6> kHelperSwitches{{
    {"--opencode-bridge", Helper::OpencodeBridge},
    {"--api-bridge", Helper::ApiBridge},
    {"--permission-hook", Helper::PermissionHook},
    {"--system-prompt-hook", Helper::SystemPromptHook},
    {"--hook", Helper::Hook},
    {"--mcp-proxy", Helper::McpProxy},
}};

std::string_view flag_of(Helper helper);

// The helper selected by the process arguments (argv[0] is the program): only the first argument
// after the program counts, compared byte for byte with the whole switch.
std::optional<Helper> match_helper(int argc, const char* const* argv);

// Where the launcher entry of the application would be, from the values of APPIMAGE,
// XDG_DATA_HOME and HOME (nullptr for an unset variable). XDG_DATA_HOME is used as it stands,
// even empty or relative; without it HOME/.local/share; with neither there is no such place.
std::optional<std::filesystem::path> launcher_entry(const char* xdg_data_home, const char* home);

// Whether `dri` (the kernel's folder of graphics devices) holds a render node, through which
// WebKit's GPU painting reaches a real graphics device.
bool has_render_node(const std::filesystem::path& dri);

// Whether the desktop application takes the application identifier as its program name: always
// outside an AppImage; inside one only when the launcher entry exists as a regular file (a link
// to one counts), so that the desktop matches the window to that entry.
bool sets_program_name(const char* appimage, const char* xdg_data_home, const char* home);

// What the entry point hands over to.
struct Runner {
  std::function<int(Helper)> run_helper;
  std::function<void(const char* name)> set_program_name;
  std::function<int()> run_desktop;
};

// Chooses between a helper and the desktop application and returns the process status. Reads
// APPIMAGE, XDG_DATA_HOME and HOME, and sets GTK_USE_PORTAL to "1" when it is absent, but only on
// the desktop road; there too, without a render node under /dev/dri, WEBKIT_SKIA_ENABLE_CPU_RENDERING
// to "1" when it is absent.
int main(int argc, const char* const* argv, const Runner& runner);

}  // namespace quorbelin::desktop::entry
