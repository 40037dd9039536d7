// A small lexer for shell command lines as agents write them: quotes, escapes, command
// substitutions, redirections, here-documents and several commands per line. It interprets
// nothing (no expansion, no aliases, no grammar beyond simple commands and separators) and accepts
// every text: an unterminated quote, substitution or here-document ends with the text. It works on
// characters, not bytes; invalid UTF-8 reads as U+FFFD.
//
//   auto tokens = shell::tokens("cat <<EOF\nhello\nEOF");
//   for (const auto& command : shell::commands(tokens)) command.texts();   // {"cat"}
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelin::plugins::builtin::shell {

struct Token {
  enum class Kind { Word, Redirect, Operator };
  Kind kind = Kind::Word;
  // A word: its text with quotes and escapes removed. An operator: one of ";", "&&", "||", "|",
  // "&", "(", ")". A redirection carries no text (its target is thrown away).
  std::string text;
  // A word: the inner script of every "$(...)" and backquoted substitution in it, in order; they
  // are tokenised only when a caller asks.
  std::vector<std::string> substitutions;
  bool quoted = false;  // a word that held a single- or double-quoted part
  std::optional<std::string> heredoc;  // a redirection: the body of its here-document
  bool operator==(const Token&) const = default;
};

// One simple command, pointing into the tokens it was split from.
struct Command {
  std::vector<const Token*> words;
  std::vector<const std::string*> heredocs;
  std::vector<std::string_view> texts() const;
};

std::vector<Token> tokens(std::string_view script);

// The simple commands of `tokens`: separated by operators, leading shell keywords ("while", "do",
// "{", ...) passed over, empty commands left out.
std::vector<Command> commands(std::span<const Token> tokens);

}  // namespace quorbelin::plugins::builtin::shell
