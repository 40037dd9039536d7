// The custom-agent library: named roles with their own instructions, one Markdown file each. The
// person's own agents live in the "agents" folder of the application's configuration and are
// watched; a project may add or override agents in its ".quorbelin/agents" folder, read anew on
// every use. A message summons agents by "&name", which appends their instructions to it.
//
//   auto library = agents::Library::open(config_dir);     // loads and watches the folder
//   library->subscribe([](const agents::SharedAgents& list) { ... });   // on the watcher's thread
//   auto [text, role] = agents::summon(library->available(root), message, agents::RoleInstruction{});
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "base/result.h"

namespace quorbelin::skills {
class Watcher;
}

namespace quorbelin::agents {

using Agents = std::vector<Agent>;
using SharedAgents = std::shared_ptr<const Agents>;

// Non-empty ASCII letters, digits, "-" and "_", starting with a letter, not ending in "-" or "_",
// without "--".
bool summonable(std::string_view name);

// The agents of one folder (not its subfolders), sorted by name; an unreadable folder has none.
// A file counts when its name is the agent's valid name followed by ".md" and it is UTF-8 text.
Agents load(const std::filesystem::path& folder);

// The names that the words of `text` starting with "&" give, in order (repeats kept): the rest of
// each word without trailing "!,.;?:)" characters.
std::vector<std::string_view> mentions(std::string_view text);

// An agent read from the text of its file.
Agent parse(std::string name, std::string path, std::string_view text);

// What the next message must tell the agent program about the thread's role.
struct RoleInstruction {
  enum class Kind { None, Keep, Cleared };
  Kind kind = Kind::None;
  std::string role;  // Keep: the role's name
  static RoleInstruction keep(std::string role) { return {Kind::Keep, std::move(role)}; }
  static RoleInstruction cleared() { return {Kind::Cleared, {}}; }
};

// The block that tells an agent program that the earlier role no longer applies.
inline constexpr std::string_view kRoleCleared =
    "<agent>\nThe custom agent role given earlier in this chat no longer applies; go on as yourself.\n</agent>";

// The message with the instruction blocks of the agents it summons ("&name", in the part before
// any earlier blocks) and of the role instruction appended, and the primary agent it made the
// thread's role (the last one summoned), if any.
std::pair<std::string, std::optional<std::string>> summon(const Agents& agents, std::string_view message,
                                                          const RoleInstruction& instruction);

// SipHash-1-3 with both key words zero.
uint64_t siphash13(std::string_view bytes);

// A file the agent program `program` reads, written into "agents"/hash-of-`key` in the program's
// launch folder only when its contents changed (through a fresh temporary file and a rename).
Result<std::filesystem::path> launch_file(std::string_view program, std::string_view key, std::string_view file_name,
                                          std::string_view contents);

class Library : public std::enable_shared_from_this<Library> {
 public:
  using Subscriber = std::function<void(const SharedAgents&)>;

  // Creates the "agents" folder in `app_dir` (a failure is ignored), loads it and watches it; a
  // watch that cannot start is logged and the library works without it. Never fails.
  static std::shared_ptr<Library> open(const std::filesystem::path& app_dir);
  ~Library();

  const std::filesystem::path& folder() const { return folder_; }
  // The folder's watcher (tests wait on it before moving the engine's clock); null when the watch
  // could not start.
  const skills::Watcher* watcher() const { return watcher_.get(); }
  // The person's own agents, sorted by name.
  SharedAgents list() const;
  // The one subscriber, replacing any earlier one. It is called on the watcher's thread with
  // every changed list, while the library holds its subscriber lock: it must not subscribe.
  void subscribe(Subscriber subscriber);
  // Reads the folder again; a list that differs from the current one replaces it and goes to the
  // subscriber.
  void reload();
  // Writes a new agent file from the template and returns its path. "Use letters and digits
  // joined by - or _, starting with a letter"; "There is already an agent named {name}".
  Result<std::filesystem::path> create(std::string_view name);
  // The person's agents with the project's own agents (".quorbelin/agents" in `root`) in place of
  // those of the same name, sorted by name.
  Agents available(const std::filesystem::path& root) const;

 private:
  explicit Library(std::filesystem::path folder);
  std::filesystem::path folder_;
  mutable std::shared_mutex list_mutex_;
  SharedAgents agents_;
  std::mutex subscriber_mutex_;
  Subscriber subscriber_;
  std::unique_ptr<skills::Watcher> watcher_;
};

}  // namespace quorbelin::agents
