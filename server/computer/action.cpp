/*
 * Turns a JSON input step into pointer and keyboard events, or into a line of text. The record
 * descriptions give the JSON codec the members of each kind. `perform` opens the display and lets
 * the variant pick the matching `run` overload, which settles button, key and modifier names
 * before it sends anything and puts what it was attempting in front of an error. Those names are
 * compared after `folded`, while `describe` prints them as they were sent.
 */
#include "computer/action.h"

#include <fmt/format.h>
#include <glib.h>

#include <array>
#include <memory>
#include <optional>

#include "base/record.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "computer/linux/input.h"

namespace quorbelin::json {

using namespace quorbelin::computer;

template <>
struct RecordInfo<Move> {
  static constexpr std::string_view name = "Move";
  static constexpr auto fields = std::make_tuple(required("x", &Move::x), required("y", &Move::y));
};
template <>
struct RecordInfo<Click> {
  // A `required` member has to be in the JSON; one given with `field` may be left out and keeps
  // the struct's initial value, so a click without "button" is a single left click.
  static constexpr std::string_view name = "Click";
  static constexpr auto fields = std::make_tuple(required("x", &Click::x), required("y", &Click::y),
                                                 field("button", &Click::button), field("double", &Click::double_click));
};
template <>
struct RecordInfo<Type> {
  static constexpr std::string_view name = "Type";
  static constexpr auto fields = std::make_tuple(required("text", &Type::text));
};
template <>
struct RecordInfo<Key> {
  static constexpr std::string_view name = "Key";
  static constexpr auto fields = std::make_tuple(required("key", &Key::key), field("modifiers", &Key::modifiers));
};
template <>
struct RecordInfo<Scroll> {
  static constexpr std::string_view name = "Scroll";
  static constexpr auto fields =
      std::make_tuple(required("amount", &Scroll::amount), field("horizontal", &Scroll::horizontal));
};
template <>
struct UnionInfo<Action> {
  static constexpr std::string_view name = "Action";
  static constexpr std::string_view tag_key = "kind";
  // Same order as the alternatives of Action. Nothing here names the type a tag stands for, so a
  // new kind has to go at the same position in both lists.
  static constexpr std::array<std::string_view, 5> tags{"move", "click", "type", "key", "scroll"};
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::computer::Action);

namespace quorbelin::computer {

namespace {

// Names are matched trimmed and lowercased, Unicode letters included ("É" is "é").
std::string folded(std::string_view name) {
  std::string_view trimmed = unicode::trim(name);
  // g_utf8_strdown expects valid UTF-8, so bad bytes are replaced before it sees them.
  std::string valid = utf8::make_valid(trimmed);
  std::unique_ptr<char, decltype(&g_free)> lower(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())),
                                                 &g_free);
  // The string is copied into the return value before the pointer frees GLib's buffer.
  return lower.get();
}

constexpr uint32_t keysym_of(Modifier m) {
  switch (m) {
    case Modifier::Control: return 0xffe3;  // Control_L
    case Modifier::Alt: return 0xffe9;      // Alt_L
    case Modifier::Shift: return 0xffe1;    // Shift_L
    case Modifier::Meta: return 0xffeb;     // Super_L
  }
  return 0;
}

struct NamedKey {
  std::string_view name;
  uint32_t keysym;
};
// Compared with an already folded name, so an entry with a capital or outer spaces would never
// match. "space" needs its entry because a literal " " is trimmed away to nothing.
constexpr NamedKey kNamedKeys[] = {
    {"up", 0xff52},       {"arrowup", 0xff52},    {"down", 0xff54},     {"arrowdown", 0xff54},
    {"left", 0xff51},     {"arrowleft", 0xff51},  {"right", 0xff53},    {"arrowright", 0xff53},
    {"enter", 0xff0d},    {"return", 0xff0d},     {"tab", 0xff09},      {"esc", 0xff1b},
    {"escape", 0xff1b},   {"del", 0xffff},        {"delete", 0xffff},   {"backspace", 0xff08},
    {"space", 0x0020},    {"home", 0xff50},       {"end", 0xff57},      {"pageup", 0xff55},
    {"page_up", 0xff55},  {"pagedown", 0xff56},   {"page_down", 0xff56},
};

// The keysym of a key name: a named key, else the one character it is (Latin-1 characters are
// their own keysym, the rest sit in the Unicode range).
std::optional<uint32_t> key_keysym(std::string_view key) {
  std::string name = folded(key);
  for (const NamedKey& k : kNamedKeys)
    if (k.name == name) return k.keysym;
  // A blank name ends here, and so does a longer one missing from the table: "F5" folds to "f5",
  // which is two characters.
  if (name.empty() || utf8::count_chars(name) != 1) return std::nullopt;
  size_t length = 0;
  char32_t c = unicode::decode(name, 0, length);
  // "A" was folded to "a" and gives 0x61; "é" gives 0xe9. "∑" (U+2211) is outside both ranges and
  // becomes 0x01002211 below.
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<uint32_t>(c);
  return 0x01000000u | static_cast<uint32_t>(c);
}

Status run(linux::Input& input, const Move& a) {
  if (auto moved = input.move(a.x, a.y); !moved) return fail("Could not move the pointer: " + moved.error());
  return {};
}

Status run(linux::Input& input, const Click& a) {
  std::string name = folded(a.button);
  // X numbers the buttons 1 left, 2 middle, 3 right; 0 marks an unknown name, which is refused
  // before the pointer has moved.
  uint8_t button = name == "left" ? 1 : name == "middle" ? 2 : name == "right" ? 3 : 0;
  if (!button) return fail("Unknown mouse button: " + name);
  if (auto moved = input.move(a.x, a.y); !moved) return fail("Could not move the pointer: " + moved.error());
  // A double click is two full clicks with no further move between them. If the second fails, the
  // first has already been sent.
  for (int i = 0; i < (a.double_click ? 2 : 1); ++i)
    if (auto clicked = input.click(button); !clicked) return fail("Could not click: " + clicked.error());
  return {};
}

Status run(linux::Input& input, const Type& a) {
  if (auto typed = input.type(a.text); !typed) return fail("Could not type: " + typed.error());
  return {};
}

Status run(linux::Input& input, const Key& a) {
  std::vector<Modifier> modifiers;
  // TRY leaves the function at the first unknown modifier, ahead of the key check and with nothing
  // pressed: "F5" with "Hyper" reports the modifier.
  for (const std::string& name : a.modifiers) modifiers.push_back(TRY(modifier(name)));
  std::optional<uint32_t> keysym = key_keysym(a.key);
  if (!keysym) return fail("Unknown key: " + a.key);

  // Codes of the modifiers now down, in the order they were pressed. Each exit after a press has
  // to go through `release_held`, or the key would stay down on the display.
  std::vector<uint8_t> held;
  auto release_held = [&] {
    // Last pressed, first released. A failed release is dropped so that the outcome of the press
    // itself is what gets reported.
    for (auto it = held.rbegin(); it != held.rend(); ++it) (void)input.key(*it, false);
  };
  for (Modifier m : modifiers) {
    // The lambda catches TRY's early return: a failure lands in `pressed` instead of leaving `run`
    // with earlier modifiers still held.
    Status pressed = [&]() -> Status {
      uint8_t code = TRY(input.key_for(keysym_of(m)));
      TRY(input.key(code, true));
      // Recorded only once the press succeeded, so a key that never went down is not released.
      held.push_back(code);
      return {};
    }();
    if (!pressed) {
      release_held();
      return fail("Could not hold a modifier: " + pressed.error());
    }
  }
  // Wrapped for the same reason: the modifiers must be let go below whether or not this press
  // worked.
  Status clicked = [&]() -> Status {
    uint8_t code = TRY(input.key_for(*keysym));
    TRY(input.key(code, true));
    return input.key(code, false);
  }();
  release_held();
  if (!clicked) return fail(fmt::format("Could not press {}: {}", a.key, clicked.error()));
  return {};
}

Status run(linux::Input& input, const Scroll& a) {
  if (auto scrolled = input.scroll(a.amount, a.horizontal); !scrolled) return fail("Could not scroll: " + scrolled.error());
  return {};
}

}  // namespace

std::string left() { return "left"; }

Result<Modifier> modifier(std::string_view name) {
  std::string key = folded(name);
  if (key == "ctrl" || key == "control") return Modifier::Control;
  if (key == "alt" || key == "option") return Modifier::Alt;
  if (key == "shift") return Modifier::Shift;
  if (key == "meta" || key == "super" || key == "cmd" || key == "command" || key == "win") return Modifier::Meta;
  return fail(fmt::format("Unknown modifier: {}", name));
}

Status perform(const Action& action) {
  auto input = linux::Input::open();
  if (!input) return fail("Could not take control of the pointer: " + input.error());
  // The call is resolved by overload for each alternative, so a kind added to Action without its
  // own `run` does not compile.
  return std::visit([&](const auto& a) { return run(*input, a); }, action);
}

std::string describe(const Action& action) {
  struct Describe {
    std::string operator()(const Move& a) const { return fmt::format("Move the pointer to {}, {}", a.x, a.y); }
    std::string operator()(const Click& a) const {
      return fmt::format("{} {} at {}, {}", a.double_click ? "Double-click" : "Click", a.button, a.x, a.y);
    }
    std::string operator()(const Type& a) const {
      std::string_view head = unicode::first_chars(a.text, 40);
      // `head` is the start of the same text, so comparing bytes is enough to tell whether it was
      // cut: 41 times "é" is 82 bytes against 80 in `head`, and the ellipsis is added.
      return fmt::format("Type \"{}{}\"", head, head.size() < a.text.size() ? "…" : "");
    }
    std::string operator()(const Key& a) const {
      // Views into the action's own strings, which outlive the formatting; the key goes last,
      // after its modifiers.
      std::vector<std::string_view> parts(a.modifiers.begin(), a.modifiers.end());
      parts.push_back(a.key);
      return fmt::format("Press {}", fmt::join(parts, "+"));
    }
    std::string operator()(const Scroll& a) const {
      // The sign stays in the number and the word gives only the axis, so -3 without `horizontal`
      // reads "Scroll -3 down".
      return fmt::format("Scroll {} {}", a.amount, a.horizontal ? "across" : "down");
    }
  };
  return std::visit(Describe{}, action);
}

}  // namespace quorbelin::computer
