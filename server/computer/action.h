// The pointer and keyboard half of computer use: one input step as a record, carried out on the X
// display (X11, or XWayland under a Wayland desktop), and described as one line for the person.
//
//   auto action = TRY(json::from_text<computer::Action>(R"({"kind":"click","x":10,"y":20})"));
//   TRY(computer::perform(action));            // "Could not take control of the pointer: …" without X
//   computer::describe(action);                 // "Click left at 10, 20"
//
// `perform` keeps nothing between calls: every action opens its own connection to the display and
// closes it before returning, whatever happened. Coordinates are the display's own, counted from
// the top-left corner of the whole screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/result.h"

namespace quorbelin::computer {

// The default button of a click: "left".
std::string left();

struct Move {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Move&) const = default;
};
struct Click {
  int32_t x = 0;
  int32_t y = 0;
  std::string button = left();
  bool double_click = false;  // JSON "double"
  bool operator==(const Click&) const = default;
};
struct Type {
  std::string text;
  bool operator==(const Type&) const = default;
};
struct Key {
  std::string key;
  std::vector<std::string> modifiers;
  bool operator==(const Key&) const = default;
};
struct Scroll {
  int32_t amount = 0;  // wheel notches: positive down (or right), negative up (or left)
  bool horizontal = false;
  bool operator==(const Scroll&) const = default;
};

// JSON: one object tagged by "kind" ("move", "click", "type", "key", "scroll"); members the kind
// does not have are ignored.
using Action = std::variant<Move, Click, Type, Key, Scroll>;

enum class Modifier { Control, Alt, Shift, Meta };

// The modifier key a name gives after trimming and lowercasing ("ctrl", "option", "cmd", …), or
// "Unknown modifier: {name}" with the name as given.
Result<Modifier> modifier(std::string_view name);

// Carries out the action, or says in one sentence why it could not.
Status perform(const Action& action);

// "Move the pointer to 1, 2", "Double-click right at 5, 6", "Type \"…\"", "Press Ctrl+Shift+t",
// "Scroll -3 across".
std::string describe(const Action& action);

}  // namespace quorbelin::computer

QUORBELIN_RECORD_DECL(quorbelin::computer::Action);
