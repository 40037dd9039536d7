// Skills: the skills folder prepared at start-up, the front matter that skill files and agent
// files share, the agents' launch folders, and the folder watcher that tells when a skills or
// agents folder has settled after a change.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorbelin::watch {
class Inotify;
}
namespace quorbelin::settings {
struct Settings;
}

namespace quorbelin::skills {

// Remembers the configuration folder (the first call's stays), creates the default skills folder
// and removes the folders "skills-enabled", "agents-for-claude" and "agents-for-codex" of the older
// layout inside `config_dir`. Failures are ignored.
void init(const std::filesystem::path& config_dir);

// The configuration folder joined with "skills"; the relative "skills" before `init`.
std::filesystem::path default_dir();

// The folder of files the application prepares for one agent program ("claude", "codex",
// "opencode") before launching it: "launch"/`agent` in the cache folder. Not created here.
std::filesystem::path cli_dir(std::string_view agent);

// Prepares `agent`'s launch folder with its "skills" folder and returns the launch folder; none
// when the skills folder cannot be created.
// UNFINISHED: the enabled skills are not mirrored into it yet; the folder is only made ready.
std::optional<std::filesystem::path> sync(const settings::Settings& settings, std::string_view agent);

// The folders in which skills are installed, whose files permission decisions let agents read:
// the skills folder (`skills_dir` of the settings when it holds more than white space, else the
// default one), each agent program's launch folder's "skills", and the agent programs' own skill
// folders under HOME (or else USERPROFILE).
std::vector<std::string> folders(const std::optional<std::string>& skills_dir);

// The value of `key` in the front matter of a file's text: the file opens with "---" and the
// front matter runs to the first line starting "---" (or the end). Only the first line that
// begins exactly with `key` and ":" counts. A value of "", ">", "|", ">-" or "|-" is a block: the
// following lines indented by a space or tab, trimmed and joined by single spaces. Otherwise the
// value loses its surrounding quote characters. None when absent or empty.
std::optional<std::string> field(std::string_view text, std::string_view key);

// One skill found in a skills folder.
// UNFINISHED: only what agent launches need of the skills list so far (the listing of one folder);
// the settings' enabled flags, the instructions and invocations come with the skills view.
struct Skill {
  std::string name;                        // the front matter's "name", else the folder's name
  std::optional<std::string> description;  // the front matter's "description"
  std::string path;                        // the skill's SKILL.md, links resolved when they can be
  bool enabled = true;
  bool operator==(const Skill&) const = default;
};

// The skills of `folder`: its entries holding a readable UTF-8 "SKILL.md", sorted by name (bytes,
// stable). A folder that cannot be read has none.
std::vector<Skill> list(const std::filesystem::path& folder);

// How long a watched folder must stay quiet before its callback runs.
inline constexpr std::chrono::milliseconds kSettle{200};

// A running folder watcher with its "skills-watch" thread; dropping it stops the watching (a
// callback in progress finishes, and a change still settling gets one last callback).
class Watcher {
 public:
  struct Queue;
  Watcher(std::shared_ptr<watch::Inotify> inotify, std::shared_ptr<Queue> queue);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Whether the thread has taken every change the system reported so far. A test waits for this,
  // and for the thread to wait on the engine's clock again, before it moves the clock past a change.
  bool idle() const;

 private:
  std::shared_ptr<watch::Inotify> inotify_;
  std::shared_ptr<Queue> queue_;
};

// Watches `folder` and the folders below it and calls `callback` on the watcher's thread once no
// change came for `settle` by the engine's clock (200 ms; tests give theirs). Opening and reading
// files there is not a change. Fails with "Could not watch {folder}: {reason}", or the system's
// text when no watcher or thread can be had.
Result<std::unique_ptr<Watcher>> watch(const std::filesystem::path& folder, std::function<void()> callback,
                                       std::chrono::milliseconds settle = kSettle);

}  // namespace quorbelin::skills
