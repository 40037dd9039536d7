#include "permissions/command.h"

#include <algorithm>
#include <array>
#include <optional>

#include "permissions/text.h"

namespace quorbelin::permissions::command {
namespace {

using text::Char;

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ---- scanning ------------------------------------------------------------------------------

class Scanner {
 public:
  explicit Scanner(std::string_view line) : line_(line) {}

  // The commands as written, before the final pass, and the plain flag the characters gave.
  std::vector<std::vector<std::string>> scan(bool& plain);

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
  void append(const Char& c) {
    word_.append(c.bytes);
    started_ = true;
  }
  void end_word() {
    if (started_) command_.push_back(std::move(word_));
    word_.clear();
    started_ = false;
  }
  void end_command() {
    commands_.push_back(std::move(command_));
    command_.clear();
  }
  void single_quoted();
  void double_quoted();
  void redirect(char32_t op);

  std::string_view line_;
  size_t pos_ = 0;
  std::optional<Char> pending_;
  std::string word_;
  bool started_ = false;
  std::vector<std::string> command_;
  std::vector<std::vector<std::string>> commands_;
  bool plain_ = true;
};

std::vector<std::vector<std::string>> Scanner::scan(bool& plain) {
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
        if (auto n = next()) append(*n);
        break;
      case '$': {
        append(*c);
        auto n = next();
        // `$(…)` runs a command; `$'…'` decodes escapes, so the program it names is not what
        // the words show.
        if (n && (n->code == '(' || n->code == '\'')) plain_ = false;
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
    word_.append(c->bytes);
  }
}

void Scanner::double_quoted() {
  while (auto c = next()) {
    switch (c->code) {
      case '"':
        return;
      case '\\':
        if (auto n = next()) word_.append(n->bytes);
        break;
      case '$': {
        word_.push_back('$');
        auto n = next();
        if (n && n->code == '(') {
          word_.push_back('(');
          plain_ = false;
        } else {
          push_back(n);  // read again under these same rules
        }
        break;
      }
      case '`':
        word_.push_back('`');
        plain_ = false;
        break;
      default:
        word_.append(c->bytes);
    }
  }
}

void Scanner::redirect(char32_t op) {
  if (started_) {
    // Digits right before the operator name a descriptor; any other word written against it is
    // an ordinary word of the command.
    bool descriptor = std::all_of(word_.begin(), word_.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!descriptor) command_.push_back(std::move(word_));
    word_.clear();
    started_ = false;
  }
  if (op == '<') {
    plain_ = false;  // the file name that follows stays an ordinary word
    return;
  }
  auto c = next();
  if (c && c->code == '>') c = next();
  if (c && c->code == '&') {
    c = next();
    if (c && (is_ascii_digit(c->code) || c->code == '-')) return;  // descriptor duplication
  }
  while (c && (c->code == ' ' || c->code == '\t')) c = next();
  std::string target;
  while (c && !text::is_space(c->code) && c->code != '&' && c->code != ';' && c->code != '|') {
    target.append(c->bytes);
    c = next();
  }
  push_back(c);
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

bool is_wrapper(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 4> shells{"sh", "bash", "dash", "zsh"};
  static constexpr std::array<std::string_view, 3> flags{"-c", "-lc", "-ic"};
  return words.size() == 3 && one_of(base_name(words[0]), shells) && one_of(words[1], flags);
}

void split_into(std::string_view line, Split& out) {
  bool plain = true;
  auto commands = Scanner(line).scan(plain);
  if (!plain) out.plain = false;
  for (auto& command : commands) {
    size_t first = 0;
    for (; first < command.size() && is_assignment(command[first]); ++first)
      if (!harmless_assignment(command[first])) out.plain = false;
    if (first == command.size()) continue;
    command.erase(command.begin(), command.begin() + static_cast<ptrdiff_t>(first));
    Program p = program(command);
    if (!p.plain) out.plain = false;
    // The script is a word of this line, so shorter than it: the recursion ends.
    if (is_wrapper(p.words)) {
      split_into(p.words[2], out);
      continue;
    }
    out.commands.push_back(std::move(command));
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
