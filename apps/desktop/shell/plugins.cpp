#include "shell/plugins.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "acl.h"
#include "config.h"
#include "system/launch.h"

namespace quorbelin::desktop::shell {

namespace {

// Reads the arguments of one plug-in call, failing with the shell's invalid-arguments sentence.
class Args {
 public:
  explicit Args(const Call& call) : call_(call) {}

  Result<std::string> text(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return fail(invalid_args(key, call_.command, missing_key(call_.command, key)));
    return as_text(key, *v);
  }

  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::optional<std::string>();
    return TRY(as_text(key, *v));
  }

  Result<bool> flag(std::string_view key, bool absent) const {
    const Json* v = find(key);
    if (v == nullptr) return absent;
    if (!v->is_boolean()) return type_error(key, *v, "a boolean");
    return v->get<bool>();
  }

  Result<std::vector<FileFilter>> filters(std::string_view key) const {
    const Json* v = find(key);
    std::vector<FileFilter> out;
    if (v == nullptr) return out;
    if (!v->is_array()) return type_error(key, *v, "a sequence");
    for (const Json& f : *v) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return type_error(key, f, "a filter with a name and extensions");
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const Json& e : f["extensions"]) {
        if (!e.is_string()) return type_error(key, e, "a string");
        filter.extensions.push_back(e.get<std::string>());
      }
      out.push_back(std::move(filter));
    }
    return out;
  }

  Result<std::string> one_of(std::string_view key, std::string fallback,
                             std::initializer_list<std::string_view> allowed) const {
    auto value = TRY(optional_text(key));
    if (!value) return fallback;
    for (std::string_view a : allowed)
      if (*value == a) return *value;
    std::string expected;
    for (std::string_view a : allowed) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", a);
    return fail(invalid_args(key, call_.command, fmt::format("unknown variant `{}`, expected one of {}", *value, expected)));
  }

 private:
  const Json* find(std::string_view key) const {
    auto it = call_.args.find(std::string(key));
    return it == call_.args.end() || it->is_null() ? nullptr : &*it;
  }
  Result<std::string> as_text(std::string_view key, const Json& v) const {
    if (!v.is_string()) return type_error(key, v, "a string");
    return v.get<std::string>();
  }
  std::unexpected<std::string> type_error(std::string_view key, const Json& v, std::string_view expected) const {
    return fail(invalid_args(key, call_.command, fmt::format("invalid type: {}, expected {}", json::describe(v), expected)));
  }

  const Call& call_;
};

std::string unavailable(std::string_view command) {
  return fmt::format("{} is not available in Quorbelin's window shell", command);
}

void run_plugin(Call& call, Platform& platform, SavePaths& save_paths) {
  std::string_view full = call.command;
  std::string_view rest = full.substr(acl::kPluginPrefix.size());
  size_t bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  const Responder& respond = call.responder;
  auto answer = [&](Result<Json> r) { respond.answer(std::move(r)); };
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
        respond.resolve(paths ? Json(*paths) : Json(nullptr));
      });
    }
    if (command == "save") {
      auto dialog = parse_save_dialog(call);
      if (!dialog) return respond.reject(dialog.error());
      // The chosen file becomes one the page may write (save_text_file); a cancel grants nothing.
      return platform.save(*dialog, [respond, page = call.page, &save_paths](std::optional<std::string> path) {
        if (path) save_paths.grant(page, *path);
        respond.resolve(path ? Json(*path) : Json(nullptr));
      });
    }
  } else if (plugin == "opener") {
    Args args(call);
    if (command == "open_url") {
      auto url = args.text("url");
      if (!url) return respond.reject(url.error());
      if (auto allowed = acl::check_open_url(*url); !allowed) return respond.reject(allowed.error());
      return done(platform.open_url(*url));
    }
    if (command == "reveal_item_in_dir") {
      auto path = args.text("path");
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
      auto event = args.text("event");
      if (!event) return respond.reject(event.error());
      auto payload = call.args.find("payload");
      if (call.outbox) call.outbox->event(*event, payload == call.args.end() ? Json(nullptr) : *payload);
      return answer(nullptr);
    }
  } else if (plugin == "window") {
    if (auto value = platform.window_query(command)) return answer(std::move(*value));
  } else if (plugin == "webview") {
    if (command == "internal_toggle_devtools") return answer(nullptr);
  }
  respond.reject(unavailable(full));
}

}  // namespace

Result<MessageDialog> parse_message_dialog(const Call& call) {
  Args args(call);
  MessageDialog d;
  d.message = TRY(args.text("message"));
  d.title = TRY(args.optional_text("title"));
  d.kind = TRY(args.one_of("kind", "info", {"info", "warning", "error"}));
  d.buttons = TRY(args.one_of("buttons", "ok", {"ok", "okCancel", "yesNo"}));
  d.ok_label = TRY(args.optional_text("okLabel"));
  d.cancel_label = TRY(args.optional_text("cancelLabel"));
  return d;
}

Result<OpenDialog> parse_open_dialog(const Call& call) {
  Args args(call);
  OpenDialog d;
  d.title = TRY(args.optional_text("title"));
  d.directory = TRY(args.flag("directory", false));
  d.multiple = TRY(args.flag("multiple", false));
  d.default_path = TRY(args.optional_text("defaultPath"));
  d.filters = TRY(args.filters("filters"));
  return d;
}

Result<SaveDialog> parse_save_dialog(const Call& call) {
  Args args(call);
  SaveDialog d;
  d.title = TRY(args.optional_text("title"));
  d.default_path = TRY(args.optional_text("defaultPath"));
  d.filters = TRY(args.filters("filters"));
  return d;
}

void reveal_on(ThreadPool& pool, std::string path, std::function<void(Status)> done) {
  pool.submit([path = std::move(path), done = std::move(done)] { done(system::launch::reveal(path, std::nullopt)); });
}

void dispatch(Call& call, const Origin& origin, Platform& platform, const Router& router, SavePaths& save_paths) {
  if (acl::is_plugin_command(call.command)) {
    acl::Caller caller{call.page.window_label, call.page.webview_label, origin.local};
    if (auto allowed = acl::check(call.command, caller); !allowed) return call.responder.reject(allowed.error());
    return run_plugin(call, platform, save_paths);
  }
  if (!origin.local) return call.responder.reject(std::string(kForeignPage));
  if (router && router(call)) return;
  call.responder.reject(not_found(call.command));
}

}  // namespace quorbelin::desktop::shell
