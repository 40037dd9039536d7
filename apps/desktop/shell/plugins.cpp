/*
 * Takes a page's call and sees that it is answered. dispatch() sends plugin commands through the
 * access check to run_plugin(), and offers other commands to the router only when the page is
 * local. Arguments are parsed into plain structs before the platform is asked to do anything, and
 * a parse error becomes the rejection text. Dialogs and reveals finish in callbacks, which hold
 * their own copy of the responder and may answer after dispatch() has returned.
 */
#include "shell/plugins.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "acl.h"
#include "base/record.h"
#include "config.h"
#include "shell/args.h"
#include "system/launch.h"

namespace quorbelin::json {
// Lets Args read a list of FileFilter; both keys must be present in each entry. The specialization
// has to stand before the code that first uses it, or the program is ill-formed.
template <>
struct RecordInfo<desktop::shell::FileFilter> {
  using FileFilter = desktop::shell::FileFilter;
  static constexpr std::string_view name = "DialogFilter";
  static constexpr auto fields =
      std::make_tuple(required("name", &FileFilter::name), required("extensions", &FileFilter::extensions));
};
}  // namespace quorbelin::json

namespace quorbelin::desktop::shell {

namespace {

// An optional text argument that, when given, must be one of `allowed`; `fallback` when it is not.
Result<std::string> one_of(const Args& args, std::string_view key, std::string fallback,
                           std::initializer_list<std::string_view> allowed) {
  // Missing and null both end in the fallback, but a text outside the list is an error: kind
  // "fatal" gives "unknown variant `fatal`, expected one of `info`, `warning`, `error`".
  auto value = TRY(args.get<std::optional<std::string>>(key));
  if (!value) return fallback;
  for (std::string_view a : allowed)
    if (*value == a) return *value;
  std::string expected;
  for (std::string_view a : allowed) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", a);
  return fail(args.invalid(key, fmt::format("unknown variant `{}`, expected one of {}", *value, expected)));
}

// Present and true, present and false, or `absent` when missing or null.
Result<bool> flag(const Args& args, std::string_view key, bool absent) {
  return TRY(args.get<std::optional<bool>>(key)).value_or(absent);
}

Result<std::vector<FileFilter>> filters(const Args& args) {
  // No filters and null both give an empty list; a malformed entry fails the whole call.
  return TRY(args.get<std::optional<std::vector<FileFilter>>>("filters")).value_or(std::vector<FileFilter>{});
}

std::string unavailable(std::string_view command) {
  return fmt::format("{} is not available in Quorbelin's window shell", command);
}

// The command must start with the plugin prefix, which dispatch() has checked. A branch that knows
// the command returns; whatever falls out of the chain is rejected at the end, so a new command
// must return too.
void run_plugin(Call& call, Platform& platform, SavePaths& save_paths) {
  std::string_view full = call.command;
  std::string_view rest = full.substr(acl::kPluginPrefix.size());
  // For "dialog|open" the bar is at 6, giving plugin "dialog" and command "open". With no bar the
  // whole rest is the plugin and the command is empty.
  size_t bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  // A reference here, but the callbacks below that capture it by value copy the Responder itself,
  // so they do not depend on the call staying alive.
  const Responder& respond = call.responder;
  auto answer = [&](Result<Json> r) { respond.answer(std::move(r)); };
  // Success carries no value, so the page gets null; a failure passes its error on.
  auto done = [&](Status s) { answer(s ? Result<Json>(nullptr) : std::unexpected(s.error())); };

  if (plugin == "app") {
    if (command == "version") return answer(Json(std::string(config::kVersion)));
    if (command == "name") return answer(Json(std::string(config::kProductName)));
    if (command == "identifier") return answer(Json(std::string(config::kIdentifier)));
    if (command == "shell_version") return answer(Json(platform.shell_version()));
    if (command == "bundle_type") return answer(nullptr);  // the build records no package format yet
    if (command == "supports_multiple_windows") return answer(false);
  } else if (plugin == "dialog") {
    if (command == "message") {
      auto dialog = parse_message_dialog(call);
      if (!dialog) return respond.reject(dialog.error());
      return platform.message(*dialog, [respond](bool confirmed) { respond.resolve(confirmed); });
    }
    if (command == "open") {
      auto dialog = parse_open_dialog(call);
      if (!dialog) return respond.reject(dialog.error());
      return platform.open(*dialog, [respond](std::optional<std::vector<std::string>> paths) {
        // The page gets an array even for a single file, and null when no paths come back.
        respond.resolve(paths ? Json(*paths) : Json(nullptr));
      });
    }
    if (command == "save") {
      auto dialog = parse_save_dialog(call);
      if (!dialog) return respond.reject(dialog.error());
      // The chosen file becomes one the page may write (save_text_file); a cancel grants nothing.
      return platform.save(*dialog, [respond, page = call.page, &save_paths](std::optional<std::string> path) {
        // Granted before the answer goes out, so a page that writes as soon as it learns the path
        // finds it already allowed. save_paths is held by reference and must outlive the dialog.
        if (path) save_paths.grant(page, *path);
        respond.resolve(path ? Json(*path) : Json(nullptr));
      });
    }
  } else if (plugin == "opener") {
    Args args(call);
    if (command == "open_url") {
      auto url = args.get<std::string>("url");
      if (!url) return respond.reject(url.error());
      // The address is checked before the platform sees it; a refused one is never opened.
      if (auto allowed = acl::check_open_url(*url); !allowed) return respond.reject(allowed.error());
      return done(platform.open_url(*url));
    }
    if (command == "reveal_item_in_dir") {
      auto path = args.get<std::string>("path");
      if (!path) return respond.reject(path.error());
      return platform.reveal(*path, [respond](Status shown) {
        if (shown)
          respond.resolve(nullptr);
        else
          respond.reject(shown.error());
      });
    }
  } else if (plugin == "event") {
    if (command == "emit" || command == "emit_to") {
      Args args(call);
      auto event = args.get<std::string>("event");
      if (!event) return respond.reject(event.error());
      auto payload = call.args.find("payload");
      // A missing payload is sent as null. Without an outbox the event goes nowhere, yet the page
      // still gets its answer.
      if (call.outbox) call.outbox->event(*event, payload == call.args.end() ? Json(nullptr) : *payload);
      return answer(nullptr);
    }
  } else if (plugin == "window") {
    // A query the platform does not know gives no value and falls through to the rejection below.
    if (auto value = platform.window_query(command)) return answer(std::move(*value));
  } else if (plugin == "webview") {
    // Accepted without doing anything, so the page sees no error.
    if (command == "internal_toggle_devtools") return answer(nullptr);
  }
  respond.reject(unavailable(full));
}

}  // namespace

// Only the message is required: kind falls back to "info" and buttons to "ok". The first argument
// that fails ends the parse, and its error is what the page sees.
Result<MessageDialog> parse_message_dialog(const Call& call) {
  Args args(call);
  MessageDialog d;
  d.message = TRY(args.get<std::string>("message"));
  d.title = TRY(args.get<std::optional<std::string>>("title"));
  d.kind = TRY(one_of(args, "kind", "info", {"info", "warning", "error"}));
  d.buttons = TRY(one_of(args, "buttons", "ok", {"ok", "okCancel", "yesNo"}));
  d.ok_label = TRY(args.get<std::optional<std::string>>("okLabel"));
  d.cancel_label = TRY(args.get<std::optional<std::string>>("cancelLabel"));
  return d;
}

Result<OpenDialog> parse_open_dialog(const Call& call) {
  Args args(call);
  OpenDialog d;
  d.title = TRY(args.get<std::optional<std::string>>("title"));
  // Left out, both flags are false: the dialog then asks for one file, not a directory.
  d.directory = TRY(flag(args, "directory", false));
  d.multiple = TRY(flag(args, "multiple", false));
  d.default_path = TRY(args.get<std::optional<std::string>>("defaultPath"));
  d.filters = TRY(filters(args));
  return d;
}

Result<SaveDialog> parse_save_dialog(const Call& call) {
  Args args(call);
  SaveDialog d;
  d.title = TRY(args.get<std::optional<std::string>>("title"));
  d.default_path = TRY(args.get<std::optional<std::string>>("defaultPath"));
  d.filters = TRY(filters(args));
  return d;
}

void reveal_on(ThreadPool& pool, std::string path, std::function<void(Status)> done) {
  // Both the reveal and done run on a pool thread, so a callback that needs the main loop has to
  // get there itself.
  pool.submit([path = std::move(path), done = std::move(done)] { done(system::launch::reveal(path, std::nullopt)); });
}

void dispatch(Call& call, const Origin& origin, Platform& platform, const Router& router, SavePaths& save_paths) {
  if (acl::is_plugin_command(call.command)) {
    // The check sees the window and webview labels together with whether the page is local, so
    // plugin commands from a foreign page are decided by the access rules, not by the test further
    // down.
    acl::Caller caller{call.page.window_label, call.page.webview_label, origin.local};
    if (auto allowed = acl::check(call.command, caller); !allowed) return call.responder.reject(allowed.error());
    return run_plugin(call, platform, save_paths);
  }
  // Comes before the router, so a foreign page gets the same refusal whether or not the command
  // exists.
  if (!origin.local) return call.responder.reject(std::string(kForeignPage));
  // True means the router took the call, even if its answer is still to come from the pool. False,
  // or no router at all, leaves the answer to the next line.
  if (router && router(call)) return;
  call.responder.reject(not_found(call.command));
}

}  // namespace quorbelin::desktop::shell
