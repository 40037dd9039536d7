#include "skills/skills.h"

#include <system_error>

#include "base/once.h"

namespace quorbelin::skills {
namespace {
SetOnce<std::filesystem::path> CONFIG_DIR;
}

void init(const std::filesystem::path& config_dir) {
  CONFIG_DIR.set(config_dir);
  std::error_code ec;
  std::filesystem::create_directories(default_dir(), ec);
  for (const char* old : {"skills-enabled", "agents-for-claude", "agents-for-codex"})
    std::filesystem::remove_all(config_dir / old, ec);
}

std::filesystem::path default_dir() {
  const auto* config = CONFIG_DIR.get();
  return config ? *config / "skills" : std::filesystem::path("skills");
}

}  // namespace quorbelin::skills
