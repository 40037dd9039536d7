// Request units and rule matching: a permission request broken into the pieces rules are matched
// against (paths, simple commands, hosts, tool names), and when a rule's pattern covers one.
//
// Pure apart from reading HOME (USERPROFILE when HOME is unset) and, for paths, looking at the
// file system to find where symbolic links lead. Nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "permissions/command.h"
#include "permissions/types.h"

namespace quorbelin::permissions::decide {
struct Target;
}

namespace quorbelin::permissions::matching {

// One matchable piece of a request.
struct Unit {
  struct Path {
    std::string path;  // resolved lexically against the root folder
    // Where the path really leads, every symbolic link on the way followed (real_path). Absent
    // when that cannot be told (a relative root, a loop of links, ...).
    std::optional<std::string> real;
  };
  struct Command {
    std::vector<std::string> words;  // the simple command as split
    command::Program program;        // what rules are matched against
    std::vector<uint8_t> expands;    // for each word, what the shell may make of it (command::Expands)
  };
  struct Host {
    std::string host;  // lower case; empty when the URL's host cannot be told for sure
  };
  struct Tool {
    std::string name;
  };
  // Stands in for a request that yields no other unit.
  struct Nothing {};

  std::variant<Path, Command, Host, Tool, Nothing> value;

  // Same variant and equal payload: paths by their lexical form, commands word by word.
  bool operator==(const Unit& other) const;
};

struct Units {
  std::vector<Unit> units;  // never empty: a request without units gets one Unit::Nothing
  bool plain = true;        // false when a command line of the request is not plain
};

// The root folder of a thread, with what matching needs to know about it, worked out once.
class Root {
 public:
  explicit Root(std::string_view root);
  const std::string& path() const { return path_; }  // lexically normalised
  const std::optional<std::string>& home() const { return home_; }
  // Where the root really is; worked out on first use.
  const std::optional<std::string>& real() const;
  // Whether `path` (resolved lexically) and its real location `real` both lie inside the root.
  bool holds(std::string_view path, const std::optional<std::string>& real) const;

 private:
  std::string given_;
  std::string path_;
  std::optional<std::string> home_;
  mutable bool real_known_ = false;
  mutable std::optional<std::string> real_;
};

Units units(const decide::Target& target, std::string_view root);
Units units(const decide::Target& target, const Root& root);

// Whether `rule`'s pattern covers `unit`. The rule's kind is the caller's business. Its effect
// matters in two places, always in the direction of asking more: an allow rule for a program
// does not cover a program named by a path, and a path pattern allows only what lies inside its
// folder both as written and where symbolic links lead, while it denies or asks for either.
bool covers(const types::PermissionRule& rule, const Unit& unit, std::string_view root);
bool covers(const types::PermissionRule& rule, const Unit& unit, const Root& root);

// The host a URL connects to, in lower case, read the way a real URL parser reads it. Empty when
// the text is not a URL that parsers agree on (a backslash or several `@` before the path, spaces,
// no host at all), so that no host rule can be fooled by it.
std::string host(std::string_view url);

// A path for display: "~" for the home folder, "~/…" below it, otherwise the path itself.
std::string shown(std::string_view path);

// The folder a folder pattern or a folder resource names: trailing `*` and `/` removed, `~` for the
// home folder, resolved against `root` (system::fs::resolve).
std::string folder_of(std::string_view root, std::string_view text);

// The path unit that `text` names when read in the folder `from` (absolute and lexically
// normalised): "~" and "~/…" start at the home folder, an absolute text stands for itself.
Unit::Path path_from(std::string_view from, std::string_view text);

// Whether `path` lies inside `folder` (or is it), by whole path components.
bool inside(std::string_view path, std::string_view folder);

// Where a path really leads: its symbolic links followed one component at a time, a dangling
// link included (to where its target would be), and what does not exist normalised lexically.
// Absent for a relative path, a loop of links or one the file system refuses to resolve.
std::optional<std::string> real_path(std::string_view path);

// The home folder: HOME, or USERPROFILE when HOME is unset or empty.
std::optional<std::string> home();

}  // namespace quorbelin::permissions::matching
