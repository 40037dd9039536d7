#include "permissions/command.h"

#include <algorithm>
#include <array>
#include <optional>

#include "permissions/text.h"

namespace quorbelin::permissions::command {
namespace {

using text::Char;

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ---- scanning ------------------------------------------------------------------------------

// Whether the parameter expansion whose body starts at line[i] (just after "${") transforms the
// value (`${name@P}`, `${name@Q}`, ...) or names another variable (`${!name}`). Expanding a value as
// a prompt, or evaluating the subscript of an indirect name, runs command substitutions hidden in
// the variable's value. `@` followed by `}`, `]` or `:` (`${@}`, `${a[@]}`, `${@:2}`) only lists
// values. Quoted parts of the body are skipped; a body left open counts as transforming.
bool transforms(std::string_view line, size_t i) {
  if (i < line.size() && line[i] == '!') return true;
  int depth = 1;
  while (i < line.size()) {
    char ch = line[i];
    if (ch == '@') {
      char after = i + 1 < line.size() ? line[i + 1] : '\0';
      if (after != '}' && after != ']' && after != ':') return true;
    } else if (ch == '\\') {
      ++i;
    } else if (ch == '\'' || ch == '"') {
      size_t close = i + 1;
      while (close < line.size() && line[close] != ch) close += ch == '"' && line[close] == '\\' ? 2 : 1;
      if (close >= line.size()) return true;
      i = close;
    } else if (ch == '{') {
      ++depth;
    } else if (ch == '}' && --depth == 0) {
      return false;
    }
    ++i;
  }
  return true;
}

// A command as the scanner leaves it: its words, and for each word its Expands bits.
struct Scanned {
  std::vector<std::string> words;
  std::vector<uint8_t> expands;
};

class Scanner {
 public:
  explicit Scanner(std::string_view line) : line_(line) {}

  // How a character may expand: not at all, as a variable only, or also as a glob or brace list.
  enum class Expansion { None, Variable, Glob };
  // What the current word begins with, as far as the shell's expansions can change it.
  enum class Lead { None, Literal, Dash, Expands };

  // The commands as written, before the final pass, and the plain flag the characters gave.
  std::vector<Scanned> scan(bool& plain);

 private:
  std::optional<Char> next() {
    if (pending_) {
      Char c = *pending_;
      pending_.reset();
      return c;
    }
    if (pos_ >= line_.size()) return std::nullopt;
    Char c = text::char_at(line_, pos_);
    pos_ += c.bytes.size();
    return c;
  }
  void push_back(std::optional<Char> c) { pending_ = c; }
  // An unquoted character of the current word.
  void append(const Char& c) {
    note(c.code, Expansion::Glob);
    word_.append(c.bytes);
    started_ = true;
  }
  // A character the shell takes literally, or `$` where only variables expand.
  void append_quoted(std::string_view bytes, char32_t code, Expansion expands = Expansion::None) {
    note(code, expands);
    word_.append(bytes);
  }
  void clear_word() {
    word_.clear();
    lead_ = Lead::None;
    expands_ = 0;
    started_ = false;
  }
  void push_word() {
    command_.words.push_back(std::move(word_));
    command_.expands.push_back(static_cast<uint8_t>(expands_ | (lead_ == Lead::Expands ? kOption : 0)));
    clear_word();
  }
  void end_word() {
    if (started_) push_word();
    clear_word();
  }
  void end_command() {
    commands_.push_back(std::move(command_));
    command_ = {};
  }
  // A `$` just read: the character after it decides what follows.
  void dollar(std::optional<Char>& after);
  void single_quoted();
  void double_quoted();
  void redirect(char32_t op);

  void note(char32_t code, Expansion expands) {
    bool glob = expands == Expansion::Glob && (code == '*' || code == '?' || code == '[' || code == '{');
    bool variable = expands != Expansion::None && code == '$';
    if (glob) expands_ |= kPaths;
    if (variable) expands_ |= kVariable;
    if (lead_ == Lead::Literal || lead_ == Lead::Expands) return;
    if (glob || variable)
      lead_ = Lead::Expands;
    else if (lead_ == Lead::None)
      lead_ = code == '-' ? Lead::Dash : Lead::Literal;
  }

  std::string_view line_;
  size_t pos_ = 0;
  std::optional<Char> pending_;
  std::string word_;
  bool started_ = false;
  Lead lead_ = Lead::None;
  uint8_t expands_ = 0;
  Scanned command_;
  std::vector<Scanned> commands_;
  bool plain_ = true;
};

void Scanner::dollar(std::optional<Char>& after) {
  if (!after) return;
  // `$(…)` runs a command; `$'…'` decodes escapes, so the program it names is not what the words
  // show.
  if (after->code == '(' || after->code == '\'') plain_ = false;
  // The brace was read from the line itself (a pending character is never a brace after `$`), so
  // the body starts at pos_.
  if (after->code == '{' && transforms(line_, pos_)) plain_ = false;
}

std::vector<Scanned> Scanner::scan(bool& plain) {
  while (auto c = next()) {
    switch (c->code) {
      case '\n':
      case ';':
        end_word();
        end_command();
        break;
      case '&':
      case '|': {
        end_word();
        end_command();
        auto n = next();
        if (n && n->code != c->code) push_back(n);  // a doubled operator is one separator
        break;
      }
      case '\'':
        started_ = true;
        single_quoted();
        break;
      case '"':
        started_ = true;
        double_quoted();
        break;
      case '\\':
        started_ = true;
        if (auto n = next()) append_quoted(n->bytes, n->code);
        break;
      case '$': {
        append(*c);
        auto n = next();
        dollar(n);
        push_back(n);
        break;
      }
      case '(':
      case ')':
      case '`':
        append(*c);
        plain_ = false;
        break;
      case '<':
      case '>':
        redirect(c->code);
        break;
      default:
        if (text::is_space(c->code))
          end_word();
        else
          append(*c);
    }
  }
  end_word();
  end_command();
  plain = plain_;
  return std::move(commands_);
}

void Scanner::single_quoted() {
  while (auto c = next()) {
    if (c->code == '\'') return;
    append_quoted(c->bytes, c->code);
  }
}

void Scanner::double_quoted() {
  while (auto c = next()) {
    switch (c->code) {
      case '"':
        return;
      case '\\':
        if (auto n = next()) append_quoted(n->bytes, n->code);
        break;
      case '$': {
        append_quoted("$", '$', Expansion::Variable);
        auto n = next();
        if (n && n->code == '(') {
          word_.push_back('(');
          plain_ = false;
        } else {
          if (n && n->code == '{' && transforms(line_, pos_)) plain_ = false;
          push_back(n);  // read again under these same rules
        }
        break;
      }
      case '`':
        append_quoted("`", '`');
        plain_ = false;
        break;
      default:
        append_quoted(c->bytes, c->code);
    }
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

void Scanner::redirect(char32_t op) {
  if (started_) {
    // Digits right before the operator name a descriptor; any other word written against it is
    // an ordinary word of the command.
    if (!word_.empty() && !all_digits(word_))
      push_word();
    else
      clear_word();
  }
  if (op == '<') {
    plain_ = false;  // the file name that follows stays an ordinary word
    return;
  }
  auto c = next();
  if (c && c->code == '>') c = next();
  bool copy = c && c->code == '&';
  if (copy) c = next();
  while (c && (c->code == ' ' || c->code == '\t')) c = next();
  // The target runs to the next character that ends a shell word.
  auto ends_word = [](char32_t code) {
    return text::is_space(code) || code == '&' || code == ';' || code == '|' || code == '<' || code == '>' ||
           code == '(' || code == ')';
  };
  std::string target;
  while (c && !ends_word(c->code)) {
    target.append(c->bytes);
    c = next();
  }
  push_back(c);
  // `>&2` and `>&-` copy or close a descriptor. After `>&` any other word is a file that bash
  // opens for writing (`>&2x`, `>&1/../x`), like a target after `>`.
  if (copy && (all_digits(target) || target == "-")) return;
  if (target != "/dev/null") plain_ = false;
}

// ---- the final pass ------------------------------------------------------------------------

// NAME=value, where NAME is a shell variable name.
bool is_assignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  return std::all_of(word.begin(), word.begin() + eq, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

// Variables that only change the language, colours or terminal of a program's output. Any other
// assignment in front of a program (PATH, LD_PRELOAD, GIT_EXTERNAL_DIFF, GIT_CONFIG_*, ...) can
// change what actually runs.
bool harmless_assignment(std::string_view word) {
  std::string_view name = word.substr(0, word.find('='));
  return name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_") || name == "NO_COLOR" ||
         name == "TERM";
}

// The programs the built-in rules allow that have options which run programs or write files.
bool options_run_or_write(std::string_view base) {
  return base == "rg" || base == "tree" || base == "file" || base == "git";
}

bool is_wrapper(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 4> shells{"sh", "bash", "dash", "zsh"};
  static constexpr std::array<std::string_view, 3> flags{"-c", "-lc", "-ic"};
  return words.size() == 3 && one_of(base_name(words[0]), shells) && one_of(words[1], flags);
}

void split_into(std::string_view line, Split& out) {
  bool plain = true;
  auto commands = Scanner(line).scan(plain);
  if (!plain) out.plain = false;
  for (auto& scanned : commands) {
    auto& command = scanned.words;
    size_t first = 0;
    for (; first < command.size() && is_assignment(command[first]); ++first)
      if (!harmless_assignment(command[first])) out.plain = false;
    if (first == command.size()) continue;
    command.erase(command.begin(), command.begin() + static_cast<ptrdiff_t>(first));
    scanned.expands.erase(scanned.expands.begin(), scanned.expands.begin() + static_cast<ptrdiff_t>(first));
    Program p = program(command);
    if (!p.plain) out.plain = false;
    // `rg foo *` runs `rg foo --pre=bash` when a file of that name lies in the folder.
    if (!p.words.empty() && options_run_or_write(base_name(p.words[0])) &&
        std::any_of(scanned.expands.begin() + 1, scanned.expands.end(), [](uint8_t e) { return e & kOption; }))
      out.plain = false;
    // The script is a word of this line, so shorter than it: the recursion ends.
    if (is_wrapper(p.words)) {
      split_into(p.words[2], out);
      continue;
    }
    out.commands.push_back(std::move(command));
    out.expands.push_back(std::move(scanned.expands));
  }
}

// ---- launchers -----------------------------------------------------------------------------

// The options a launcher understands. Long options are written without their dashes.
struct Options {
  std::string_view flags;  // single letters without an argument
  std::string_view takes;  // single letters with an argument, attached or in the next word
  std::initializer_list<std::string_view> long_flags;
  std::initializer_list<std::string_view> long_takes;  // --name=value or --name value
};

// The index of the first word after the options that start at words[i], or nothing when an
// option is not one of `o` (the launcher may then do anything with the words that follow).
std::optional<size_t> skip_options(const std::vector<std::string>& words, size_t i, const Options& o) {
  auto known = [](std::initializer_list<std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  while (i < words.size()) {
    std::string_view w = words[i];
    if (w == "--") return i + 1;
    if (w.starts_with("--")) {
      std::string_view name = w.substr(2, w.find('=') - 2);
      bool attached = w.contains('=');
      if (known(o.long_takes, name))
        i += attached ? 1 : 2;
      else if (known(o.long_flags, name) && !attached)
        i += 1;
      else
        return std::nullopt;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') return i;
    size_t step = 1;
    for (size_t k = 1; k < w.size(); ++k) {
      if (o.flags.contains(w[k])) continue;
      if (!o.takes.contains(w[k])) return std::nullopt;
      if (k + 1 == w.size()) step = 2;  // the argument is the next word
      break;
    }
    i += step;
  }
  return i;
}

// What a launcher at words[i] runs: the index of the program's word, or nothing when it runs no
// program or it cannot be told which. Sets `plain` to false when the launcher's words may change
// what runs in ways rules cannot see.
std::optional<size_t> launched(std::string_view launcher, const std::vector<std::string>& words, size_t i,
                               bool& plain) {
  std::optional<size_t> at;
  if (launcher == "env") {
    // `-S` splits a string into more words; it is not in the list, so it counts as unknown.
    at = skip_options(words, i + 1,
                      {"i0v",
                       "uC",
                       {"ignore-environment", "null", "debug", "list-signal-handling", "block-signal",
                        "default-signal", "ignore-signal"},
                       {"unset", "chdir", "block-signal", "default-signal", "ignore-signal"}});
    if (at && *at < words.size() && words[*at] == "-") ++*at;  // `env -` is `env -i`
    for (; at && *at < words.size() && is_assignment(words[*at]); ++*at)
      if (!harmless_assignment(words[*at])) plain = false;
  } else if (launcher == "nice") {
    size_t j = i + 1;
    // The historical form `nice -10 cmd`.
    if (j < words.size() && words[j].size() > 1 && words[j][0] == '-') {
      std::string_view n = std::string_view(words[j]).substr(1);
      if (!n.empty() && (n[0] == '-' || n[0] == '+')) n.remove_prefix(1);
      if (!n.empty() && std::all_of(n.begin(), n.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) ++j;
    }
    at = skip_options(words, j, {"", "n", {}, {"adjustment"}});
  } else if (launcher == "nohup") {
    at = skip_options(words, i + 1, {"", "", {}, {}});
  } else if (launcher == "timeout") {
    at = skip_options(words, i + 1,
                      {"v", "ks", {"foreground", "preserve-status", "verbose"}, {"kill-after", "signal"}});
    if (at) ++*at;  // the duration
  } else if (launcher == "exec") {
    at = skip_options(words, i + 1, {"cl", "a", {}, {}});
  } else if (launcher == "command") {
    at = skip_options(words, i + 1, {"pvV", "", {}, {}});
    // `command -v name` and `command -V name` only look the name up.
    for (size_t j = i + 1; at && j < *at; ++j)
      if (words[j] != "--" && (words[j].contains('v') || words[j].contains('V'))) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!at) {
    plain = false;
    return std::nullopt;
  }
  if (*at >= words.size()) return std::nullopt;
  return at;
}

bool is_launcher(std::string_view base) {
  static constexpr std::array<std::string_view, 6> launchers{"env",  "command", "exec",
                                                             "nice", "nohup",   "timeout"};
  return one_of(base, launchers);
}

// git's options before the subcommand. `-c` and friends set configuration, which can name
// programs for git to run (pagers, diff drivers, hooks): the line is then not plain.
void skip_git_globals(Program& p) {
  static constexpr std::array<std::string_view, 8> with_value{
      "-C",          "-c",           "--git-dir",     "--work-tree",
      "--namespace", "--config-env", "--attr-source", "--super-prefix"};
  static constexpr std::array<std::string_view, 13> flags{"--no-pager",
                                                          "-p",
                                                          "--paginate",
                                                          "-P",
                                                          "--bare",
                                                          "--no-replace-objects",
                                                          "--literal-pathspecs",
                                                          "--glob-pathspecs",
                                                          "--noglob-pathspecs",
                                                          "--icase-pathspecs",
                                                          "--no-optional-locks",
                                                          "--no-lazy-fetch",
                                                          "--no-advice"};
  auto& w = p.words;
  size_t j = 1;
  while (j < w.size()) {
    std::string_view word = w[j];
    std::string_view name = word.substr(0, word.find('='));
    bool sets_config = name == "-c" || name == "--config-env" || (name == "--exec-path" && name != word);
    if (one_of(word, with_value)) {
      j += 2;
    } else if (word.contains('=') && word.starts_with("--") &&
               (one_of(name, with_value) || name == "--exec-path")) {
      j += 1;
    } else if (one_of(word, flags) || word == "--exec-path") {
      j += 1;
    } else {
      break;
    }
    if (sets_config) p.plain = false;
  }
  w.erase(w.begin() + 1, w.begin() + static_cast<ptrdiff_t>(std::min(j, w.size())));
}

// Options of the programs that the built-in rules allow which run programs or write files, so
// that those rules stay read-only.
bool runs_or_writes(std::string_view base, const std::vector<std::string>& words) {
  if (!options_run_or_write(base)) return false;
  auto short_cluster_with = [](std::string_view w, std::string_view letters) {
    return w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of(letters) != std::string_view::npos;
  };
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    std::string_view name = w.substr(0, w.find('='));
    if (base == "rg" && (name == "--pre" || name == "--pre-glob")) return true;
    // -o writes the listing to a file; -R writes an HTML file into every folder.
    if (base == "tree" && short_cluster_with(w, "oR")) return true;
    // -C compiles the magic file into a new file.
    if (base == "file" && (short_cluster_with(w, "C") || name == "--compile")) return true;
    // git accepts unambiguous abbreviations of long options: --ext and --ext-d are --ext-diff.
    if (base == "git" &&
        (name == "--output" || (name.size() >= 5 && std::string_view("--ext-diff").starts_with(name))))
      return true;
  }
  return false;
}

}  // namespace

std::string_view base_name(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

Program program(const std::vector<std::string>& words) {
  Program p;
  size_t i = 0;
  while (i < words.size()) {
    std::string_view base = base_name(words[i]);
    if (!is_launcher(base)) break;
    auto at = launched(base, words, i, p.plain);
    if (!at) break;
    if (words[i].contains('/')) p.by_path = true;
    i = *at;
  }
  p.words.assign(words.begin() + static_cast<ptrdiff_t>(i), words.end());
  if (p.words.empty()) return p;
  if (p.words[0].contains('/')) p.by_path = true;
  std::string_view base = base_name(p.words[0]);
  if (base == "git") skip_git_globals(p);
  if (runs_or_writes(base, p.words)) p.plain = false;
  return p;
}

Split split_command(std::string_view line) {
  Split out;
  split_into(line, out);
  return out;
}

std::string command_prefix(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 16> with_subcommands{
      "uv",   "go",   "gh",    "git",    "npm",    "bun",    "pip",     "pnpm",
      "yarn", "brew", "cargo", "docker", "rustup", "pacman", "kubectl", "systemctl"};
  if (words.empty()) return {};
  std::string base(base_name(words[0]));
  if (words.size() < 2 || !one_of(std::string_view(base), with_subcommands)) return base;
  std::string_view sub = words[1];
  bool simple = std::all_of(sub.begin(), sub.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == ':';
  });
  if (!simple || (!sub.empty() && sub[0] == '-')) return base;
  return base + " " + std::string(sub);
}

}  // namespace quorbelin::permissions::command
