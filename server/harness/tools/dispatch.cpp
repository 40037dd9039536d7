#include "harness/tools/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "computer/action.h"
#include "computer/screenshot.h"
#include "harness/tools/files.h"
#include "harness/tools/search.h"
#include "harness/tools/web.h"
#include "system/dirs.h"
#include "system/fs.h"

// Computer use needs the X and GLib libraries, and the executable that runs the built-in agent's
// bridge must load none but the C library. Its functions are therefore referenced weakly here: a
// program that links computer use in (the application module, the tests) has them, while the
// bridge, whose model is never offered the computer tools, leaves them out and answers such a call
// with a sentence.
namespace quorbelin::computer {
[[gnu::weak]] Status perform(const Action& action);
[[gnu::weak]] std::string describe(const Action& action);
[[gnu::weak]] Result<std::filesystem::path> screenshot_to_file(const std::filesystem::path& folder);
}  // namespace quorbelin::computer

namespace quorbelin::harness::tools::dispatch {
namespace {

namespace stdfs = std::filesystem;

// The arguments of one call as the model gave them. A key that is missing, or arguments that are
// no object, read as missing.
class Arguments {
 public:
  Arguments(const Json& arguments, const stdfs::path& root) : arguments_(arguments), root_(root) {}

  const Json& at(std::string_view key) const { return json::member(arguments_, key); }

  Result<std::string> text(std::string_view key) const {
    if (const std::string* value = json::text_at(arguments_, key)) return *value;
    return required(key);
  }

  std::optional<std::string> optional_text(std::string_view key) const { return json::optional_text(arguments_, key); }

  // A path the tool cannot do without: a blank one is as good as none.
  Result<stdfs::path> path() const {
    const std::string* value = json::text_at(arguments_, "path");
    if (!value || unicode::trim(*value).empty()) return required("path");
    return system::fs::resolve(root_, *value);
  }

  // The folder a listing or a search starts from: the root unless a path is given.
  stdfs::path base() const {
    const std::string* value = json::text_at(arguments_, "path");
    if (!value || unicode::trim(*value).empty()) return root_;
    return system::fs::resolve(root_, *value);
  }

  // A switch that is on only when it is the boolean true.
  bool flag(std::string_view key) const {
    const Json& value = at(key);
    return value.is_boolean() && value.get<bool>();
  }

  // A count that may be any non-negative integer.
  std::optional<uint64_t> count(std::string_view key) const {
    const Json& value = at(key);
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
  }

  // A screen coordinate or a number of notches: an integer that fits 64 bits with a sign (a float
  // such as 12.0 is none), held to the 32 bits a display takes.
  Result<int32_t> whole(std::string_view key) const {
    const Json& value = at(key);
    int64_t number;
    if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      number = static_cast<int64_t>(value.get<uint64_t>());
    else if (value.is_number_integer() && !value.is_number_unsigned())
      number = value.get<int64_t>();
    else
      return required(key);
    return static_cast<int32_t>(std::clamp<int64_t>(number, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  }

  // The strings of a list, in order; other entries are passed over.
  std::vector<std::string> texts(std::string_view key) const {
    std::vector<std::string> out;
    const Json& value = at(key);
    if (!value.is_array()) return out;
    for (const Json& entry : value)
      if (entry.is_string()) out.push_back(entry.get<std::string>());
    return out;
  }

 private:
  static std::unexpected<std::string> required(std::string_view key) { return fail(fmt::format("{} is required", key)); }

  const Json& arguments_;
  const stdfs::path& root_;
};

// Each reader takes the arguments in the order the tool lists them, so the first failing one is
// the one reported.
Result<Call> read_read_file(const Arguments& a) {
  ReadFile call{.path = TRY(a.path())};
  // The first line is 1: an offset of 0 asks for the start as well.
  call.offset = std::max<uint64_t>(a.count("offset").value_or(1), 1);
  call.limit = a.count("limit").value_or(2000);
  return call;
}

Result<Call> read_write_file(const Arguments& a) {
  WriteFile call{.path = TRY(a.path())};
  call.content = TRY(a.text("content"));
  return call;
}

Result<Call> read_edit_file(const Arguments& a) {
  EditFile call{.path = TRY(a.path())};
  call.old_string = TRY(a.text("old_string"));
  call.new_string = TRY(a.text("new_string"));
  call.replace_all = a.flag("replace_all");
  return call;
}

Result<Call> read_list_dir(const Arguments& a) { return ListDir{a.base()}; }

Result<Call> read_glob(const Arguments& a) {
  Glob call{.pattern = TRY(a.text("pattern"))};
  call.base = a.base();
  return call;
}

Result<Call> read_grep(const Arguments& a) {
  Grep call{.pattern = TRY(a.text("pattern"))};
  call.base = a.base();
  call.filter = a.optional_text("glob");
  call.case_insensitive = a.flag("case_insensitive");
  return call;
}

Result<Call> read_fetch_url(const Arguments& a) { return FetchUrl{TRY(a.text("url"))}; }

Result<Call> read_key(const Arguments& a) {
  Key call{.key = TRY(a.text("key"))};
  call.modifiers = a.texts("modifiers");
  return call;
}

Result<Call> read_move(const Arguments& a) {
  Move call{.x = TRY(a.whole("x"))};
  call.y = TRY(a.whole("y"));
  return call;
}

Result<Call> read_type(const Arguments& a) { return Type{TRY(a.text("text"))}; }

Result<Call> read_click(const Arguments& a) {
  Click call{.x = TRY(a.whole("x"))};
  call.y = TRY(a.whole("y"));
  call.button = a.optional_text("button").value_or("left");
  call.double_click = a.flag("double");
  return call;
}

Result<Call> read_scroll(const Arguments& a) {
  Scroll call{.amount = TRY(a.whole("amount"))};
  call.horizontal = a.flag("horizontal");
  return call;
}

Result<Call> read_screenshot(const Arguments&) { return Screenshot{system::dirs::dirs().cache / "screenshots"}; }

struct Tool {
  std::string_view name;
  Result<Call> (*read)(const Arguments&);
};

constexpr Tool kTools[] = {
    {"read_file", read_read_file},   {"write_file", read_write_file},
    {"edit_file", read_edit_file},   {"list_dir", read_list_dir},
    {"glob", read_glob},             {"grep", read_grep},
    {"fetch_url", read_fetch_url},   {"computer_key", read_key},
    {"computer_move", read_move},    {"computer_type", read_type},
    {"computer_click", read_click},  {"computer_scroll", read_scroll},
    {"computer_screenshot", read_screenshot},
};

Result<std::string> carry_out(const ReadFile& c, const stdfs::path&) {
  return files::read_file(c.path, c.offset, c.limit);
}
Result<std::string> carry_out(const WriteFile& c, const stdfs::path& root) {
  return files::write_file(c.path, c.content, root);
}
Result<std::string> carry_out(const EditFile& c, const stdfs::path& root) {
  return files::edit_file(c.path, c.old_string, c.new_string, c.replace_all, root);
}
Result<std::string> carry_out(const ListDir& c, const stdfs::path& root) { return files::list_dir(c.path, root); }
Result<std::string> carry_out(const Glob& c, const stdfs::path& root) { return search::glob(c.pattern, c.base, root); }
Result<std::string> carry_out(const Grep& c, const stdfs::path& root) {
  return search::grep(c.pattern, c.base, c.filter, c.case_insensitive, root);
}
Result<std::string> carry_out(const FetchUrl& call, const stdfs::path&) { return web::fetch_url(call.url); }
// The computer tools answer with the action's description, the move with its own sentence.
constexpr std::string_view kNoComputerUse = "Computer use is not available to the built-in agent";
bool computer_linked() { return &computer::perform && &computer::describe && &computer::screenshot_to_file; }
Result<std::string> act(const computer::Action& action) {
  if (!computer_linked()) return fail(std::string(kNoComputerUse));
  TRY(computer::perform(action));
  return computer::describe(action);
}
Result<std::string> carry_out(const Key& c, const stdfs::path&) { return act(computer::Key{c.key, c.modifiers}); }
Result<std::string> carry_out(const Move& c, const stdfs::path&) {
  if (!computer_linked()) return fail(std::string(kNoComputerUse));
  TRY(computer::perform(computer::Move{c.x, c.y}));
  return std::string("Moved the pointer");
}
Result<std::string> carry_out(const Type& c, const stdfs::path&) { return act(computer::Type{c.text}); }
Result<std::string> carry_out(const Click& c, const stdfs::path&) {
  return act(computer::Click{c.x, c.y, c.button, c.double_click});
}
Result<std::string> carry_out(const Scroll& c, const stdfs::path&) { return act(computer::Scroll{c.amount, c.horizontal}); }
Result<std::string> carry_out(const Screenshot& c, const stdfs::path&) {
  if (!computer_linked()) return fail(std::string(kNoComputerUse));
  stdfs::path path = TRY(computer::screenshot_to_file(c.folder));
  return fmt::format("Screenshot written to {}. Read it with read_file to see the screen.", path.string());
}

constexpr size_t kKeep = 40'000;
constexpr size_t kHead = 30'000;
constexpr size_t kTail = 10'000;

}  // namespace

Result<Call> read(std::string_view name, const Json& arguments, const std::filesystem::path& root) {
  for (const Tool& tool : kTools)
    if (tool.name == name) return tool.read(Arguments(arguments, root));
  return fail(fmt::format("There is no tool named {}", name));
}

Result<std::string> run(std::string_view name, const Json& arguments, const std::filesystem::path& root) {
  Call call = TRY(read(name, arguments, root));
  return std::visit([&](const auto& c) { return carry_out(c, root); }, call);
}

std::string cap(std::string_view output, const std::optional<std::filesystem::path>& saved) {
  if (output.size() <= kKeep) return std::string(output);
  std::string_view head = utf8::cut(output, kHead);
  size_t tail_start = output.size() - kTail;
  auto continues = [&](size_t i) { return (static_cast<unsigned char>(output[i]) & 0xC0) == 0x80; };
  while (tail_start < output.size() && continues(tail_start)) ++tail_start;
  std::string_view middle = output.substr(head.size(), tail_start - head.size());
  size_t lines = static_cast<size_t>(std::count(middle.begin(), middle.end(), '\n'));
  if (!middle.empty() && middle.back() != '\n') ++lines;
  std::string marker =
      saved ? fmt::format("[… {} lines cut. The whole output is saved in {}: read it with read_file and an offset, "
                          "or search it with grep …]",
                          lines, saved->string())
            : fmt::format("[… {} lines cut …]", lines);
  std::string out;
  out.reserve(head.size() + marker.size() + 4 + output.size() - tail_start);
  out.append(head).append("\n\n").append(marker).append("\n\n").append(output.substr(tail_start));
  return out;
}

}  // namespace quorbelin::harness::tools::dispatch
