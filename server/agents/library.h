// The custom-agent library: the agent definitions in the "agents" folder of the configuration
// folder, reloaded when the folder changes.
//
// STAND-IN, to be replaced by the agent library subsystem. `open` prepares the folder; loading the
// definitions and watching the folder come with that subsystem, so the library offers no agents yet.
#pragma once

#include <filesystem>
#include <memory>

namespace quorbelin::agents {

class Library {
 public:
  // Creates the "agents" folder (with parents; a failure is ignored). Never fails.
  static std::shared_ptr<Library> open(const std::filesystem::path& config_dir);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  explicit Library(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace quorbelin::agents
