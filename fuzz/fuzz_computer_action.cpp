// Feeds arbitrary text to the reading of a computer-use action as the interface sends it, and
// describes what reads. Nothing may crash; an action that reads is written back to the same action,
// and its description is one line of UTF-8 that starts with the verb of its kind.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "computer/action.h"
#include "fault.h"

using namespace quorbelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto action = json::from_text<computer::Action>(text);
  if (!action) {
    if (action.error().empty()) fault("empty reading error", text);
    return 0;
  }
  auto again = json::from_text<computer::Action>(json::to_text(*action));
  if (!again || *again != *action) fault("written action reads back otherwise", text);

  std::string line = computer::describe(*action);
  static constexpr std::string_view kVerbs[] = {"Move the pointer to ", "Click ", "Type \"", "Press ", "Scroll "};
  std::string_view verb = kVerbs[action->index()];
  if (action->index() == 1 && std::get<computer::Click>(*action).double_click) verb = "Double-click ";
  if (!line.starts_with(verb)) fault("description starts otherwise", line);
  if (utf8::is_valid(text) && !utf8::is_valid(line)) fault("description is not UTF-8", line);
  if (const auto* key = std::get_if<computer::Key>(&*action))
    for (const std::string& name : key->modifiers) (void)computer::modifier(name);
  return 0;
}
