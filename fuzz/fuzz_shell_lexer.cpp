// Feeds arbitrary text to the bounded-waits check's shell lexer: cutting it into tokens, splitting
// those into commands and checking it as a script. Nothing may crash, every text the lexer builds
// is UTF-8, a command borrows only words of its tokens, and the check answers one of its two
// sentences or nothing, the same twice.
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "fault.h"
#include "plugins/builtin/bounded_waits.h"
#include "plugins/builtin/shell.h"

using namespace quorbelin::plugins::builtin;
using quorbelin::utf8::is_valid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = shell::tokens(text);
  for (const auto& t : tokens) {
    if (!is_valid(t.text)) fault("token text is not UTF-8", t.text);
    for (const auto& s : t.substitutions)
      if (!is_valid(s)) fault("substitution is not UTF-8", s);
    if (t.heredoc && !is_valid(*t.heredoc)) fault("here-document is not UTF-8", *t.heredoc);
  }
  for (const auto& command : shell::commands(tokens)) {
    if (command.words.empty() && command.heredocs.empty()) fault("an empty command", text);
    for (const auto* word : command.words)
      if (word < tokens.data() || word >= tokens.data() + tokens.size() || word->kind != shell::Token::Kind::Word)
        fault("a command word outside its tokens", text);
  }
  auto refusal = bounded_waits::script(text, false, 0);
  if (refusal && *refusal != bounded_waits::kLoopText && *refusal != bounded_waits::kCargoText)
    fault("an unknown refusal", *refusal);
  if (bounded_waits::script(text, false, 0) != refusal) fault("a second check answered otherwise", text);
  return 0;
}
