// Skills: the person's skills folder and its listing, which skills the settings leave enabled,
// how a "$name" mention in a message becomes each agent kind's way of using a skill, the copies
// of the enabled skills in the agents' launch folders, the front matter that skill files and
// agent files share, and the folder watcher that tells when a skills or agents folder has settled
// after a change.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/result.h"
#include "provider/types/kind.h"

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

// The skills folder the settings choose: `skills_dir` trimmed when that leaves text, else the
// default one. Need not exist.
std::filesystem::path dir(const settings::Settings& settings);

// The folder of files the application prepares for one agent program ("claude", "codex",
// "opencode") before launching it: "launch"/`agent` in the cache folder. Not created here.
std::filesystem::path cli_dir(std::string_view agent);

// Brings `agent`'s copies of the enabled skills up to date in the "skills" folder of its launch
// folder (created when missing): each copy matches its skill's folder file for file, and whatever
// else is there goes. Returns the launch folder; none when the copies' folder cannot be made or
// read. A skill that fails to copy is logged and left as it is.
std::optional<std::filesystem::path> sync(const settings::Settings& settings, std::string_view agent);

// Makes `target` a copy of the folder `source`: missing or different files written anew (through
// a ".part" file renamed over the old one), unchanged ones left alone, and entries the source
// lacks removed. Folder links are followed, except one that leads back to a folder being copied.
// The first I/O error ends the work.
Status mirror(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes `path`, a folder with everything in it or a file; failures are ignored.
void remove_path(const std::filesystem::path& path);

// The folders in which skills are installed, whose files permission decisions let agents read:
// the skills folder, each agent program's launch folder's "skills", and the agent programs' own
// skill folders under HOME (or else USERPROFILE).
std::vector<std::string> folders(const settings::Settings& settings);

// The value of `key` in the front matter of a file's text: the file opens with "---" and the
// front matter runs to the first line starting "---" (or the end). Only the first line that
// begins exactly with `key` and ":" counts. A value of "", ">", "|", ">-" or "|-" is a block: the
// following lines indented by a space or tab, trimmed and joined by single spaces. Otherwise the
// value loses its surrounding quote characters. None when absent or empty.
std::optional<std::string> field(std::string_view text, std::string_view key);

// One skill found in a skills folder.
struct Skill {
  std::string name;                        // the front matter's "name", else the folder's name
  std::optional<std::string> description;  // the front matter's "description"
  std::string path;                        // the skill's SKILL.md, links resolved when they can be
  bool enabled = true;
  bool operator==(const Skill&) const = default;
};

// The skills of `folder`: its entries holding a readable UTF-8 "SKILL.md", sorted by name (bytes,
// stable), each enabled. A folder that cannot be read has none.
std::vector<Skill> list(const std::filesystem::path& folder);

// The skills of the settings' skills folder, those whose name `disabled_skills` holds disabled.
std::vector<Skill> all(const settings::Settings& settings);

// The enabled ones of `skills`, in their order.
std::vector<Skill> enabled(std::vector<Skill> skills);

// What tells an agent of `skills`: a line each with its name, SKILL.md and description. None for
// no skills.
std::optional<std::string> instructions(const std::vector<Skill>& skills);

// The name a "$name" word of a message mentions: the word after its "$", without trailing
// punctuation. None for a word not starting with "$".
std::optional<std::string_view> mention(std::string_view word);

// A skill a message invokes, and the rest of the message that goes with it.
struct Invoked {
  Skill skill;
  std::string rest;  // the text after a leading "$name", else the whole message; trimmed
};

// The first skill of `skills` a "$name" word of `text` names, if any.
std::optional<Invoked> invoked(std::string_view text, const std::vector<Skill>& skills);

// The message that makes an agent of `kind` use `skill` with `text`: Claude Code's plug-in
// command, Codex's "$name" mention, or for the others a sentence asking to read and follow the
// skill's file.
std::string invocation(provider::types::AgentKind kind, const Skill& skill, std::string_view text);

// What a person's message becomes for an agent of `kind`: the invocation of the first enabled
// skill it names, or none when it names none.
std::optional<std::string> invocation_in(const settings::Settings& settings, provider::types::AgentKind kind,
                                         std::string_view text);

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

QUORBELIN_RECORD_DECL(quorbelin::skills::Skill);
