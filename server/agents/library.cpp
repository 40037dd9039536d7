#include "agents/library.h"

#include <system_error>

namespace quorbelin::agents {

std::shared_ptr<Library> Library::open(const std::filesystem::path& config_dir) {
  auto folder = config_dir / "agents";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return std::shared_ptr<Library>(new Library(std::move(folder)));
}

}  // namespace quorbelin::agents
