/*
 * Splits a shell script into tokens and groups them into simple commands, without running or
 * expanding anything. `tokens` hands the text to a `Lexer`, whose methods walk it once by moving a
 * shared position. The text of command substitutions is kept on its word, so that a caller can
 * tokenize it in turn. Here-document bodies come later than their operator and are filled into
 * tokens already stored. `commands` cuts the list at operators and returns pointers into it, so
 * the tokens must outlive the commands.
 */
#include "plugins/builtin/shell.h"

#include <algorithm>
#include <array>

#include "base/case.h"
#include "base/unicode.h"

namespace quorbelin::plugins::builtin::shell {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// A here-document whose operator has been read but whose body starts only after the next newline.
// `token` is an index, not a pointer, because the token list may reallocate before then.
struct PendingHeredoc {
  std::string delimiter;
  size_t token = 0;
  bool strip_tabs = false;
};

// Works on decoded code points, so one step of `pos_` is one character. Good for a single `run`,
// which moves the tokens out. `pos_` must not pass the end of `chars_`, since `starts` takes a
// substring from it.
class Lexer {
 public:
  explicit Lexer(std::string_view script) {
    chars_.reserve(script.size());
    for (size_t i = 0; i < script.size();) {
      size_t n;
      char32_t c = unicode::decode(script, i, n);
      chars_.push_back(c == unicode::kInvalid ? kReplacement : c);
      i += n;
    }
  }

  std::vector<Token> run() {
    // `#` opens a comment only here, between tokens; in `a#b` it is part of the word. The comment
    // stops before its newline, which still ends the command.
    while (pos_ < chars_.size()) {
      char32_t c = chars_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '\n') {
        // A newline ends a command just as `;` does. Bodies are read right after it, before their
        // lines could be taken for commands.
        operator_token(";");
        ++pos_;
        heredoc_bodies();
      } else if (c == '#') {
        while (pos_ < chars_.size() && chars_[pos_] != '\n') ++pos_;
      } else if (c == '<' || c == '>' || (c == '&' && at(pos_ + 1, '>'))) {
        redirect();
      } else if (one_of(c, U"&|;()")) {
        operator_at_pos();
      } else if (c == '\\' && at(pos_ + 1, '\n')) {
        pos_ += 2;
      } else {
        size_t start = pos_;
        Token w = word();
        // Looks at the raw characters, not the word's text, so in `2>log` the `2` is dropped as a
        // descriptor, while a quoted `"2"` stays a word. In `2 >log` the blank keeps `2` as an
        // argument.
        bool digits = std::all_of(chars_.begin() + static_cast<ptrdiff_t>(start),
                                  chars_.begin() + static_cast<ptrdiff_t>(pos_), [](char32_t d) { return d >= '0' && d <= '9'; });
        if (digits && (at(pos_, '<') || at(pos_, '>')))
          redirect();  // the word was a file-descriptor number
        else
          tokens_.push_back(std::move(w));
      }
    }
    return std::move(tokens_);
  }

 private:
  bool at(size_t i, char32_t c) const { return i < chars_.size() && chars_[i] == c; }
  bool starts(std::u32string_view pattern) const {
    return std::u32string_view(chars_).substr(pos_).starts_with(pattern);
  }
  void skip_blanks() {
    while (pos_ < chars_.size() && (chars_[pos_] == ' ' || chars_[pos_] == '\t')) ++pos_;
  }
  void operator_token(std::string_view text) {
    Token t;
    t.kind = Token::Kind::Operator;
    t.text = text;
    tokens_.push_back(std::move(t));
  }

  void operator_at_pos() {
    // Longer patterns stand first, otherwise `&&` would be read as two `&`. `;;` and `|&` are
    // folded into `;` and `|`. Each character that leads here has an entry of its own, so the
    // position moves on.
    static constexpr std::array<std::pair<std::u32string_view, std::string_view>, 9> kTable{{
        {U"&&", "&&"}, {U"||", "||"}, {U";;", ";"}, {U"|&", "|"}, {U";", ";"},
        {U"&", "&"}, {U"|", "|"}, {U"(", "("}, {U")", ")"},
    }};
    for (const auto& [pattern, text] : kTable) {
      if (!starts(pattern)) continue;
      operator_token(text);
      pos_ += pattern.size();
      return;
    }
  }

  // Joins adjacent pieces and removes their quotes: `a"b c"'d'` becomes the one word `ab cd`,
  // marked quoted. An unclosed quote runs to the end of the script. On a separator it returns an
  // empty word and does not move.
  Token word() {
    Token w;
    std::string& text = w.text;
    while (pos_ < chars_.size()) {
      char32_t c = chars_[pos_];
      if (one_of(c, U" \t\n&();<>|")) break;
      if (c == '"') {
        w.quoted = true;
        ++pos_;
        while (pos_ < chars_.size() && chars_[pos_] != '"') {
          char32_t d = chars_[pos_];
          if (d == '\\') {
            // Inside double quotes a backslash escapes just these four characters. Before others
            // it is kept, so `"\n"` stays a backslash and an `n`.
            if (pos_ + 1 < chars_.size() && one_of(chars_[pos_ + 1], U"\"$`\\")) {
              unicode::append(text, chars_[pos_ + 1]);
              pos_ += 2;
            } else if (at(pos_ + 1, '\n')) {
              pos_ += 2;
            } else {
              text.push_back('\\');
              ++pos_;
            }
          } else if (d == '$' || d == '`') {
            if (!special(w)) {
              // `special` handles a backquote itself, so the character left here is a plain `$`.
              text.push_back('$');
              ++pos_;
            }
          } else {
            unicode::append(text, d);
            ++pos_;
          }
        }
        if (pos_ < chars_.size()) ++pos_;
      } else if (c == '\'') {
        w.quoted = true;
        ++pos_;
        while (pos_ < chars_.size() && chars_[pos_] != '\'') unicode::append(text, chars_[pos_++]);
        if (pos_ < chars_.size()) ++pos_;
      } else if (c == '\\') {
        if (pos_ + 1 < chars_.size() && chars_[pos_ + 1] != '\n') unicode::append(text, chars_[pos_ + 1]);
        // Skips the backslash and what it escapes; an escaped newline joins the lines. The cap
        // covers a lone backslash at the very end.
        pos_ = std::min(pos_ + 2, chars_.size());
      } else if (c == '$' && at(pos_ + 1, '{')) {
        // Copied as is up to the first `}`, so the blank in `${x:-a b}` does not split the word.
        while (pos_ < chars_.size()) {
          char32_t d = chars_[pos_++];
          unicode::append(text, d);
          if (d == '}') break;
        }
      } else if (c == '$' || c == '`') {
        if (!special(w)) {
          text.push_back('$');
          ++pos_;
        }
      } else {
        unicode::append(text, c);
        ++pos_;
      }
    }
    return w;
  }

  // An arithmetic part, a "$(" substitution or a backquoted one at `pos_`, read into `w`; false
  // when the character there is a plain "$".
  bool special(Token& w) {
    // Must be tested before `$(`, which also matches the start of `$((1+2))`.
    if (starts(U"$((")) {
      arithmetic(w.text);
    } else if (starts(U"$(")) {
      std::string inner = substitution();
      w.text += "$(" + inner + ")";
      // The move empties `inner`, so the word's text has to be built first.
      w.substitutions.push_back(std::move(inner));
    } else if (chars_[pos_] == '`') {
      std::string inner = backtick();
      w.text += "`" + inner + "`";
      w.substitutions.push_back(std::move(inner));
    } else {
      return false;
    }
    return true;
  }

  std::string substitution() {
    pos_ += 2;
    std::string inner;
    // The opening parenthesis counts as 1. In `$(a (b) c)` the depth goes 1, 2, 1, and the next
    // `)` ends the substitution without being copied. Quotes and backslashes are copied unchanged
    // because the result is tokenized again.
    size_t depth = 1;
    auto copy = [&] { unicode::append(inner, chars_[pos_++]); };
    while (pos_ < chars_.size()) {
      char32_t c = chars_[pos_];
      // Parentheses within quotes must not count, or `$(echo ")")` would end too early.
      if (c == '"') {
        copy();
        while (pos_ < chars_.size()) {
          char32_t d = chars_[pos_];
          copy();
          if (d == '\\' && pos_ < chars_.size()) {
            copy();
          } else if (d == '"') {
            break;
          }
        }
      } else if (c == '\'') {
        copy();
        while (pos_ < chars_.size()) {
          char32_t d = chars_[pos_];
          copy();
          if (d == '\'') break;
        }
      } else if (c == '(') {
        copy();
        ++depth;
      } else if (c == ')') {
        if (depth == 1) {
          ++pos_;
          break;
        }
        copy();
        --depth;
      } else if (c == '\\') {
        copy();
        if (pos_ < chars_.size()) copy();
      } else {
        copy();
      }
    }
    return inner;
  }

  std::string backtick() {
    ++pos_;
    std::string inner;
    while (pos_ < chars_.size()) {
      char32_t c = chars_[pos_];
      if (c == '`') {
        ++pos_;
        break;
      }
      // An escaped backquote opens an inner substitution, so it loses its backslash here and is
      // recognised when the inner text is tokenized.
      if (c == '\\' && at(pos_ + 1, '`')) {
        inner.push_back('`');
        pos_ += 2;
      } else {
        unicode::append(inner, c);
        ++pos_;
      }
    }
    return inner;
  }

  void arithmetic(std::string& text) {
    text.push_back('$');
    ++pos_;
    // The loop reads both opening parentheses itself, so the depth starts at 0. For `$((1+2))` it
    // rises to 2, the first `)` lowers it to 1 and the second one ends the loop.
    size_t depth = 0;
    while (pos_ < chars_.size()) {
      char32_t c = chars_[pos_++];
      unicode::append(text, c);
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth <= 1) break;
        --depth;
      }
    }
  }

  void redirect() {
    Token r;
    r.kind = Token::Kind::Redirect;
    if (starts(U"<<<")) {
      pos_ += 3;
      skip_blanks();
      // The operand is read only to move past it; otherwise it would look like an argument of the
      // command.
      word();
    } else if (starts(U"<<")) {
      pos_ += 2;
      bool strip_tabs = at(pos_, '-');
      if (strip_tabs) ++pos_;
      skip_blanks();
      // The current size is the index this token gets when it is pushed below, as `word` stores no
      // tokens. Taking the word's text removes quotes, so `<<'EOF'` ends at a plain `EOF` line.
      pending_.push_back({word().text, tokens_.size(), strip_tabs});
      // An empty body already marks the token as a here-document, even if no newline follows.
      r.heredoc = std::string();
    } else {
      while (pos_ < chars_.size() && one_of(chars_[pos_], U"&<>|")) ++pos_;
      skip_blanks();
      if (at(pos_, '-'))
        ++pos_;
      else
        word();
    }
    tokens_.push_back(std::move(r));
  }

  void heredoc_bodies() {
    // Bodies follow in the order of their operators: after `cat <<A <<B` the one for `A` comes
    // first. Without its delimiter line a body runs to the end of the script.
    for (const PendingHeredoc& heredoc : pending_) {
      std::string body;
      while (pos_ < chars_.size()) {
        size_t end = pos_;
        while (end < chars_.size() && chars_[end] != '\n') ++end;
        std::string line;
        for (size_t i = pos_; i < end; ++i) unicode::append(line, chars_[i]);
        pos_ = std::min(end + 1, chars_.size());
        std::string_view compared = line;
        // A line of tabs alone finds no other character, and the minimum then removes the whole
        // line instead of going past its end.
        if (heredoc.strip_tabs) compared.remove_prefix(std::min(compared.find_first_not_of('\t'), compared.size()));
        if (compared == heredoc.delimiter) break;
        body += line;
        body.push_back('\n');
      }
      tokens_[heredoc.token].heredoc = std::move(body);
    }
    pending_.clear();
  }

  std::u32string chars_;
  std::vector<Token> tokens_;
  std::vector<PendingHeredoc> pending_;
  size_t pos_ = 0;
};

bool keyword(std::string_view text) {
  static constexpr std::array<std::string_view, 17> kKeywords{
      "!", "{", "}", "if", "fi", "do", "for", "then", "else", "elif", "done", "case", "esac", "while", "until", "select",
      "function"};
  return std::find(kKeywords.begin(), kKeywords.end(), text) != kKeywords.end();
}

}  // namespace

std::vector<std::string_view> Command::texts() const {
  std::vector<std::string_view> out;
  out.reserve(words.size());
  for (const Token* w : words) out.push_back(w->text);
  return out;
}

std::vector<Token> tokens(std::string_view script) { return Lexer(script).run(); }

std::vector<Command> commands(std::span<const Token> tokens) {
  std::vector<Command> out;
  Command current;
  auto finish = [&] {
    // Operators in a row, or a leading newline, leave nothing to store. A command with only a
    // here-document is kept.
    if (current.words.empty() && current.heredocs.empty()) return;
    out.push_back(std::move(current));
    current = Command();
  };
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::Word:
        // Keywords are dropped only before a command's first word: `while ! grep x` yields `grep
        // x`, but `echo done` keeps `done`.
        if (current.words.empty() && !t.quoted && keyword(t.text)) continue;
        current.words.push_back(&t);
        break;
      case Token::Kind::Redirect:
        if (t.heredoc) current.heredocs.push_back(&*t.heredoc);
        break;
      case Token::Kind::Operator:
        finish();
        break;
    }
  }
  // The last command may have no operator after it.
  finish();
  return out;
}

}  // namespace quorbelin::plugins::builtin::shell
