/*
 * Checks the lexer by flattening its results into one line of text, so that each case is just a
 * script and the string expected of it. One formatter prints the tokens as cut, the other goes on
 * to group them into simple commands. The two table tests feed these formatters and name the
 * script of a failing case, while the remaining cases still run.
 */
#include "plugins/builtin/shell.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quorbelin::plugins::builtin::shell {
namespace {

// Tokens in a short form: a word as its text (a quoted one marked with a leading '=', its
// substitutions in braces), an operator in brackets, a redirection as <> or <<body>>.
std::string brief(std::string_view script) {
  std::string out;
  for (const Token& t : tokens(script)) {
    if (!out.empty()) out += " ";
    switch (t.kind) {
      case Token::Kind::Word:
        out += (t.quoted ? "=" : "") + t.text;
        for (const auto& s : t.substitutions) out += "{" + s + "}";
        break;
      case Token::Kind::Operator:
        out += "[" + t.text + "]";
        break;
      case Token::Kind::Redirect:
        // Presence decides here, not length: a here-document with an empty body prints as "<<>>",
        // while a plain redirection prints as "<>".
        out += t.heredoc ? "<<" + *t.heredoc + ">>" : "<>";
        break;
    }
  }
  return out;
}

// Commands in a short form: words joined by blanks, here-document bodies in <<>>, commands by " / ".
std::string split(std::string_view script) {
  // The tokens need a named variable because the commands hold pointers into them; they must
  // outlive the loop below.
  auto list = tokens(script);
  std::string out;
  for (const Command& c : commands(list)) {
    if (!out.empty()) out += " / ";
    out += fmt::format("{}", fmt::join(c.texts(), " "));
    for (const std::string* body : c.heredocs) out += "<<" + *body + ">>";
  }
  return out;
}

// Each line end outside a here-document counts as a ";" token, even after a comment, so two
// comment lines give "[;] [;]". A digit belongs to a redirection only when it touches it: "2> x"
// is one token, "2 > x" leaves the word "2".
TEST(ShellLexer, CutsScriptsIntoTokens) {
  struct Case {
    const char* script;
    const char* tokens;
  } cases[] = {
      {"", ""},
      {"   \t# only a comment", ""},
      {"# one\n# two\n", "[;] [;]"},
      {"a\"b c\"d", "=ab cd"},
      {"a\\ b", "a b"},
      {"echo 'x;y'", "echo =x;y"},
      {"echo x;y", "echo x [;] y"},
      {"echo $(echo (a))", "echo $(echo (a)){echo (a)}"},
      {"echo $(echo \")\")", "echo $(echo \")\"){echo \")\"}"},
      {"echo \"`date`\"", "echo =`date`{date}"},
      {"echo $((1+(2*3)))", "echo $((1+(2*3)))"},
      {"echo ${HOME:-/tmp}", "echo ${HOME:-/tmp}"},
      {"a 2>&1 >/dev/null &>log >&- <<<\"$x\"", "a <> <> <> <> <>"},
      {"cat <<EOF\nhello\nEOF\n", "cat <<hello\n>> [;]"},
      {"cat <<-'EOF'\n\tkeep\n\tEOF\nnext", "cat <<\tkeep\n>> [;] next"},
      {"cat <<EOF\nno end\nat all", "cat <<no end\nat all\n>> [;]"},
      {"cat <<\nbody\n\nafter", "cat <<body\n>> [;] after"},
      {"cat <<EOF", "cat <<>>"},
      {"a 2> x", "a <>"},
      {"a 2 > x", "a 2 <>"},
      {"slee\\\np 1", "sleep 1"},
      {"a;;b|&c", "a [;] b [|] c"},
      {"a&&b||c&d", "a [&&] b [||] c [&] d"},
      {"'unterminated quote", "=unterminated quote"},
      {"echo $(unterminated", "echo $(unterminated){unterminated}"},
      {"x\r y", "x\r y"},
      {"é\xff", "é\xef\xbf\xbd"},
      {"a#b #c", "a#b"},
      {"\"\\$x \\q\"", "=$x \\q"},
      {"`echo \\`x\\``", "`echo `x``{echo `x`}"},
      {"trailing\\", "trailing"},
  };
  for (const auto& c : cases) EXPECT_EQ(brief(c.script), c.tokens) << c.script;
}

// Keywords are passed over only at the front of a command and only unquoted: "echo do" keeps its
// "do", and 'if' in quotes stays a word. A here-document without words still makes a command.
TEST(ShellLexer, SplitsTokensIntoSimpleCommands) {
  struct Case {
    const char* script;
    const char* commands;
  } cases[] = {
      {"", ""},
      {"# a\n# b\n", ""},
      {"while true; do sleep 1; done", "true / sleep 1"},
      {"echo do", "echo do"},
      {"'if' x", "if x"},
      {"{ sleep 1; }", "sleep 1"},
      {"a;;b", "a / b"},
      {"a |& b", "a / b"},
      {"cat <<EOF\nhello\nEOF", "cat<<hello\n>>"},
      {"<<EOF\nbody\nEOF", "<<body\n>>"},
      {"! grep x", "grep x"},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.script), c.commands) << c.script;
}

}  // namespace
}  // namespace quorbelin::plugins::builtin::shell
