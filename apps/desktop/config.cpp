/*
 * Fills one context from compile-time constants, the built-in icon and the caller's asset
 * provider.
 */
#include "config.h"

#include <fmt/format.h>

#include "assets.h"

namespace quorbelin::desktop::config {

Result<AppContext> build_context(std::shared_ptr<const assets::AssetProvider> assets) {
  AppContext context;
  // A version that does not parse returns its error here, before the icon or assets are set.
  context.package = PackageInfo{
      .name = std::string(kProductName),
      .version = TRY(parse_version(kVersion)),
      .authors = "",
      .description = std::string(kDescription),
      .package_name = std::string(kPackageName),
  };
  context.icon = default_window_icon();
  context.assets = std::move(assets);
  return context;
}

}  // namespace quorbelin::desktop::config
