// Shell command lines split into the simple commands they run, and the short prefix that a rule
// suggestion offers for one command.
//
// Rules are never matched against the raw text an agent wants a shell to run. The splitter knows
// enough of POSIX quoting, escaping, operators and redirections to tell which programs a line
// starts, and whether the line holds anything that could run or write more than rules can see
// (command substitution, subshells, redirections to files, and a few program options that run
// programs or write files). Such a line is not `plain`, and allow rules never approve it.
//
// Nothing is expanded or interpreted: no variables, globs, aliases, history or here-documents.
// Everything here is pure and never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelin::permissions::command {

// What the shell may make of one word before the program sees it (bits).
enum Expands : uint8_t {
  // A glob, a brace list or a variable comes before any other character of the word, or right
  // after a leading "-": it may become an option (`rg foo *` with a file named "--pre=bash").
  kOption = 1,
  // An unquoted glob or brace list: the word may name other paths than it shows.
  kPaths = 2,
  // A variable outside single quotes: what the word names cannot be told from the line.
  kVariable = 4,
};

struct Split {
  // The simple commands of the line in order, each a non-empty list of words after quote removal.
  // The commands of a script given to a shell wrapper (`bash -c '…'`) stand where the wrapper stood.
  std::vector<std::vector<std::string>> commands;
  // For each command, for each of its words, its Expands bits.
  std::vector<std::vector<uint8_t>> expands;
  bool plain = true;
};

Split split_command(std::string_view line);

// The pattern a rule suggestion offers for one command: the program's base name, followed by its
// subcommand for programs whose subcommands matter (git push, cargo build, npm run:dev, ...).
std::string command_prefix(const std::vector<std::string>& words);

// The program a simple command runs, as rules see it. Launchers in front of it (env, command,
// exec, nice, nohup, timeout) are unwrapped with their options, and git's global options are
// skipped, so that `nice git -C src push` is matched as `git push`.
struct Program {
  std::vector<std::string> words;  // never empty for a non-empty command; the program comes first
  // The program, or a launcher in front of it, was named by a path (`./ls`, `/tmp/x/env ls`):
  // allow rules for a bare program name do not approve it.
  bool by_path = false;
  // False when the command may run or write more than its words show: an assignment in front of
  // the program that could change what runs, a launcher option not understood, git's `-c`, or an
  // option of a read-only program that runs programs or writes files (`rg --pre`, `tree -o`, ...).
  bool plain = true;
};

Program program(const std::vector<std::string>& words);

// The text after the last `/` of a word, or the whole word.
std::string_view base_name(std::string_view word);

}  // namespace quorbelin::permissions::command
