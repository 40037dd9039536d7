#include "plugins/builtin/bounded_waits.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace quorbelin::plugins::builtin::bounded_waits {

namespace {

using shell::Token;

constexpr unsigned kDeepest = 8;

struct Wrapper {
  std::string_view name;
  std::array<std::string_view, 5> valued;  // its options that take a separate value
};
constexpr std::array<Wrapper, 9> kWrappers{{
    {"env", {"-u", "-C", "-S", "--unset", "--chdir"}},
    {"exec", {"-a"}},
    {"nohup", {}},
    {"setsid", {}},
    {"command", {}},
    {"builtin", {}},
    {"time", {"-f", "-o"}},
    {"nice", {"-n"}},
    {"stdbuf", {"-i", "-o", "-e"}},
}};
constexpr std::array<std::string_view, 4> kTimeoutValued{"--kill-after", "--signal", "-s", "-k"};
constexpr std::array<std::string_view, 7> kShells{"sh", "zsh", "ksh", "ash", "bash", "dash", "mksh"};
constexpr std::array<std::string_view, 4> kGreps{"grep", "egrep", "fgrep", "rg"};
constexpr std::array<std::string_view, 4> kCargoWords{"Running", "Compiling", "Finished", "Building"};

template <class List>
bool in(const List& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool unquoted(const Token& t, std::string_view text) {
  return t.kind == Token::Kind::Word && !t.quoted && t.text == text;
}

std::string_view base_name(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Moves past a wrapper's options from `i`: "--" ends them, assignments are passed over, and an
// option of two or more characters takes the next word too when `valued` names it.
template <class List>
size_t past_options(const std::vector<std::string_view>& texts, size_t i, const List& valued, bool& ended_by_dashes) {
  ended_by_dashes = false;
  while (i < texts.size()) {
    std::string_view w = texts[i];
    if (w == "--") {
      ended_by_dashes = true;
      return i + 1;
    }
    if (is_assignment(w)) {
      ++i;
    } else if (w.size() >= 2 && w[0] == '-') {
      i += in(valued, w) ? 2 : 1;
    } else {
      break;
    }
  }
  return i;
}

// What the loop scan of one script knows of its tokens ahead of time, so that each loop costs its
// own commands and no more: where every loop ends, and how many words that could be a sleep, a
// grep or a cargo status word come before each token. A loop without a sleep word, or (when timed)
// without a grep and a status word, cannot be refused and is not split into commands at all.
class Loops {
 public:
  explicit Loops(std::span<const Token> tokens) : tokens_(tokens), size_(1) {
    size_t n = tokens.size();
    sleeps_.assign(n + 1, 0);
    greps_.assign(n + 1, 0);
    cargo_.assign(n + 1, 0);
    depth_.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      const Token& t = tokens[i];
      bool word = t.kind == Token::Kind::Word;
      std::string_view base = word ? base_name(t.text) : std::string_view();
      sleeps_[i + 1] = sleeps_[i] + (base == "sleep");
      greps_[i + 1] = greps_[i] + (word && in(kGreps, base));
      cargo_[i + 1] = cargo_[i] + (word && std::any_of(kCargoWords.begin(), kCargoWords.end(), [&](std::string_view w) {
                                     return t.text.find(w) != std::string::npos;
                                   }));
      depth_[i + 1] = depth_[i] + (unquoted(t, "do") ? 1 : 0) - (unquoted(t, "done") ? 1 : 0);
    }
    // The lowest depth before each "done", over ranges of tokens: the first "done" from a position
    // at or under a depth is found by walking down the tree.
    while (size_ < n) size_ *= 2;
    lowest_.assign(2 * size_, kNever);
    for (size_t i = 0; i < n; ++i)
      if (unquoted(tokens[i], "done")) lowest_[size_ + i] = depth_[i];
    for (size_t i = size_ - 1; i > 0; --i) lowest_[i] = std::min(lowest_[2 * i], lowest_[2 * i + 1]);
  }

  // The loop that the keyword at `k` opens: whether it waits with sleep and, if so, the refusal.
  std::optional<std::string_view> check(size_t k, bool timed) const {
    size_t begin = k + 1, end = tokens_.size();
    if (begin < tokens_.size() && unquoted(tokens_[begin], "done")) {
      end = begin;
    } else if (k + 2 < tokens_.size()) {
      // The counter starts at 1 after a "do", else at 0, and goes up with every "do" after it; the
      // loop ends at the first "done" that meets it at 1 or less.
      long start = begin < tokens_.size() && unquoted(tokens_[begin], "do") ? 1 : 0;
      end = first_done(k + 2, depth_[k + 2] + 1 - start);
    }
    if (count(sleeps_, begin, end) == 0) return std::nullopt;
    if (timed && (count(greps_, begin, end) == 0 || count(cargo_, begin, end) == 0)) return std::nullopt;
    auto region = shell::commands(tokens_.subspan(begin, end - begin));
    std::vector<Program> programs;
    programs.reserve(region.size());
    for (const auto& command : region) programs.push_back(program(command.words, false));
    if (std::none_of(programs.begin(), programs.end(), [](const Program& p) { return p.name == "sleep"; }))
      return std::nullopt;
    for (size_t c = 0; c < region.size(); ++c) {
      if (!programs[c].name || !in(kGreps, *programs[c].name)) continue;
      auto texts = region[c].texts();
      for (size_t i = programs[c].index + 1; i < texts.size(); ++i)
        for (std::string_view word : kCargoWords)
          if (texts[i].find(word) != std::string_view::npos) return kCargoText;
    }
    if (!timed) return kLoopText;
    return std::nullopt;
  }

 private:
  static constexpr long kNever = std::numeric_limits<long>::max();

  static size_t count(const std::vector<size_t>& prefix, size_t begin, size_t end) { return prefix[end] - prefix[begin]; }

  // The first "done" at or after `from` whose depth is at most `most`; the end when there is none.
  size_t first_done(size_t from, long most) const {
    size_t found = find(1, 0, size_, from, most);
    return std::min(found, tokens_.size());
  }
  size_t find(size_t node, size_t low, size_t high, size_t from, long most) const {
    if (high <= from || lowest_[node] > most) return tokens_.size();
    if (high - low == 1) return low;
    size_t middle = (low + high) / 2;
    size_t left = find(2 * node, low, middle, from, most);
    if (left != tokens_.size()) return left;
    return find(2 * node + 1, middle, high, from, most);
  }

  std::span<const Token> tokens_;
  std::vector<size_t> sleeps_, greps_, cargo_;
  std::vector<long> depth_;
  std::vector<long> lowest_;
  size_t size_;
};

}  // namespace

bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  return std::all_of(word.begin(), word.begin() + static_cast<ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Program program(std::span<const Token* const> words, bool timed) {
  std::vector<std::string_view> texts;
  texts.reserve(words.size());
  for (const Token* w : words) texts.push_back(w->text);
  size_t i = 0;
  while (i < texts.size()) {
    std::string_view base = base_name(texts[i]);
    bool dashes;
    if (is_assignment(texts[i])) {
      ++i;
    } else if (auto wrapper = std::find_if(kWrappers.begin(), kWrappers.end(), [&](const Wrapper& w) { return w.name == base; });
               wrapper != kWrappers.end()) {
      i = past_options(texts, i + 1, wrapper->valued, dashes);
    } else if (base == "timeout" || base == "gtimeout") {
      timed = true;
      i = past_options(texts, i + 1, kTimeoutValued, dashes) + 1;  // past the duration
    } else {
      return {std::string(base), i, timed};
    }
  }
  return {std::nullopt, std::min(i, texts.size()), timed};
}

std::optional<std::string_view> script(std::string_view text, bool timed, unsigned depth) {
  if (depth > kDeepest) return std::nullopt;
  auto tokens = shell::tokens(text);

  // The loops: a while or until where a command starts.
  Loops loops(tokens);
  bool command_start = true;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.kind == Token::Kind::Operator) {
      command_start = true;
      continue;
    }
    if (t.kind == Token::Kind::Redirect) continue;
    if (t.quoted) {
      command_start = false;
      continue;
    }
    if (command_start && (t.text == "while" || t.text == "until"))
      if (auto refusal = loops.check(k, timed)) return refusal;
    static constexpr std::array<std::string_view, 9> kOpeners{"{", "!", "do", "if", "then", "else", "elif", "while", "until"};
    command_start = in(kOpeners, t.text);
  }

  // The scripts inside: substitutions, shell scripts, here-documents read by a shell, eval.
  for (const auto& command : shell::commands(tokens)) {
    for (const Token* word : command.words)
      for (const std::string& inner : word->substitutions)
        if (auto refusal = script(inner, timed, depth + 1)) return refusal;
    Program p = program(command.words, timed);
    if (!p.name) continue;
    auto texts = command.texts();
    std::span<const std::string_view> args(texts);
    args = args.subspan(std::min(p.index + 1, texts.size()));
    if (in(kShells, *p.name)) {
      auto option = std::find_if(args.begin(), args.end(), [](std::string_view a) {
        return a.starts_with('-') && !a.starts_with("--") && a.find('c') != std::string_view::npos;
      });
      if (option != args.end()) {
        auto rest = args.subspan(static_cast<size_t>(option - args.begin()) + 1);
        if (!rest.empty() && rest.front() == "--") rest = rest.subspan(1);
        if (!rest.empty())
          if (auto refusal = script(rest.front(), p.timed, depth + 1)) return refusal;
      } else {
        for (const std::string* body : command.heredocs)
          if (auto refusal = script(*body, p.timed, depth + 1)) return refusal;
      }
    } else if (*p.name == "eval") {
      std::string joined;
      for (size_t i = 0; i < args.size(); ++i) {
        if (i) joined.push_back(' ');
        joined.append(args[i]);
      }
      if (auto refusal = script(joined, p.timed, depth + 1)) return refusal;
    }
  }
  return std::nullopt;
}

}  // namespace quorbelin::plugins::builtin::bounded_waits
