// The application configuration: everything the window shell needs that is fixed when the
// executable is built (names, version, the one window and its page, packaging, the default window
// icon), gathered into the application context that start-up hands to the shell.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/app.h"
#include "base/result.h"

namespace quorbelin::desktop::assets {
class AssetProvider;
}

namespace quorbelin::desktop::config {

inline constexpr std::string_view kProductName = "Quorbelin";
inline constexpr std::string_view kVersion = kAppVersion;
// The application identifier: the GLib program name, the launcher entry's file name and the
// per-application folders of the shell all derive from it.
inline constexpr std::string_view kIdentifier = kAppIdentifier;
inline constexpr std::string_view kPackageName = "quorbelin";
inline constexpr std::string_view kDescription = "Quorbelin \u2014 an agentic development environment";

// The URL scheme of the embedded interface ("quorbelin://localhost/index.html") and the scheme
// of local files the page previews, served only once allowed at run time.
inline constexpr std::string_view kAppScheme = "quorbelin";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kPreviewScheme = "quorbelin-preview";

// The page a development build loads instead of the embedded one (the interface's dev server).
inline constexpr std::string_view kDevPage = "http://localhost:1420/";
inline constexpr std::array<std::string_view, 2> kPackagingIcons{"icons/logo.png", "icons/icon.ico"};

// "applications/<identifier>.desktop", relative to the user's data folder. Inline, because the
// entry point needs it without the rest of the configuration.
inline std::filesystem::path launcher_entry_relative() {
  return std::filesystem::path("applications") / (std::string(kIdentifier) + ".desktop");
}

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // served from the embedded assets
  int width, height;      // initial inner size, logical pixels
  int min_width, min_height;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool drag_drop = true;   // the shell turns file drops into page events
  bool zoom_hotkeys = false;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .title = "Quorbelin",
    .page = "index.html",
    .width = 1600,
    .height = 960,
    .min_width = 1024,
    .min_height = 640,
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"
  std::string text() const;
};

// Semantic version text ("1.2.3", "1.2.3-rc.1+5"); numbers without leading zeros.
Result<SemVer> parse_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The default window icon: 512 x 512 RGBA pixels, rows top to bottom, made at build time.
struct Icon {
  int width = 0, height = 0;
  std::span<const unsigned char> rgba;
};
Icon default_window_icon();

struct AppContext {
  std::string_view product_name = kProductName;
  std::string_view identifier = kIdentifier;
  WindowConfig main_window = kMainWindow;
  PackageInfo package;
  Icon icon;
  std::shared_ptr<const assets::AssetProvider> assets;
};

// Builds the context around the asset provider that start-up made. Fails only when constant data
// does not parse.
Result<AppContext> build_context(std::shared_ptr<const assets::AssetProvider> assets);

}  // namespace quorbelin::desktop::config
