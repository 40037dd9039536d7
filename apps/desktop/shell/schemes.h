// Serving the application's two URL schemes to the web view: the embedded interface under
// "quorbelin://localhost/", decompressed on the command pool, and the local files the page was
// allowed to preview under "quorbelin-preview://localhost/<path>".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "assets.h"
#include "shell/pool.h"
#include "shell/wire.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quorbelin::desktop::shell {

struct SchemeSources {
  std::shared_ptr<const assets::AssetProvider> assets;
  PreviewScope& previews;
  ThreadPool& pool;
  // The settings record as JSON text, for the page to carry (assets::with_settings); nothing while
  // the engine is not open yet, and the page then asks for it itself. Called on a pool thread.
  std::function<std::optional<std::string>()> settings;
};

// Registers both schemes with the context; `sources` must outlive it.
void register_schemes(WebKitWebContext* context, SchemeSources& sources);

}  // namespace quorbelin::desktop::shell
