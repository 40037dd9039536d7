/*
 * Starts an editor on a project file and, under KDE, has KWin bring the editor's window forward.
 * open_in_editor walks kEditors until one starts, then raise_editor writes a generated script to
 * the temporary folder and hands it to a detached thread. That thread loads and starts the script
 * through gdbus, waits, unloads it and deletes the file. Only a failure to open is reported to the
 * caller; the raising step fails silently.
 */
#include "workspace/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "system/environment.h"
#include "system/fs.h"
#include "system/host.h"
#include "system/launch.h"
#include "system/process.h"
#include "system/text.h"

namespace quorbelin::workspace::process {
namespace stdfs = std::filesystem;
namespace sys = system::process;

// Both strings are written as JSON, which makes them valid JavaScript literals: a file named say
// "hi" becomes "say \"hi\"" and cannot end the literal early. The script lowers the window's names
// but not `app`, so the caller must pass the filter in lower case.
std::string raise_script(std::string_view file_name, std::string_view app, long own) {
  std::string script = fmt::format("const file = {}, app = {}, own = {};\n", json::write(Json(std::string(file_name))),
                                   json::write(Json(std::string(app))), own);
  // Captions are watched as well as windows, because a title may name the file only after the
  // window has appeared. `done` is set before the window is activated, so later signals do
  // nothing.
  script +=
      "let done = false;\n"
      "function raise(w) {\n"
      "  if (done || !w.normalWindow || w.pid === own || !w.caption.includes(file)) return;\n"
      "  const names = [w.resourceName, w.resourceClass, w.desktopFileName].map((n) => String(n).toLowerCase());\n"
      "  if (app && !names.some((n) => n.includes(app))) return;\n"
      "  done = true;\n"
      "  w.minimized = false;\n"
      "  workspace.activeWindow = w;\n"
      "}\n"
      "function watch(w) {\n"
      "  raise(w);\n"
      "  w.captionChanged.connect(() => raise(w));\n"
      "}\n"
      "workspace.windowList().forEach(watch);\n"
      "workspace.windowAdded.connect(watch);\n";
  return script;
}

namespace {

// Writes a new file (never through something already at `path`); false on any failure.
bool write_new_file(const stdfs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = system::fs::write_all(fd, text);
  // The close comes first in the expression so that the descriptor is released even after a failed
  // write; a failing close also counts as failure and removes the file.
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// One call of KWin's scripting service through "gdbus"; true when it ran and exited with 0.
bool kwin_call(std::string_view method, std::initializer_list<std::string_view> args) {
  sys::Command command = system::host::host_command("gdbus");
  command.append({"call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting", "-m"});
  command.arg(fmt::format("org.kde.kwin.Scripting.{}", method));
  command.append(args);
  command.streams(sys::Stdio::Null, sys::Stdio::Null, sys::Stdio::Null);
  // Waits for gdbus to exit, which lets the caller rely on loadScript having finished before it
  // sends start.
  auto status = sys::run_status(command);
  return status && status->success();
}

// An empty TMPDIR counts as unset and gives /tmp.
stdfs::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? stdfs::path(dir) : stdfs::path("/tmp");
}

}  // namespace

bool on_kde() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  // The whole value must be valid UTF-8, so one bad byte in another entry also gives false.
  if (!desktop || !utf8::is_valid(desktop)) return false;
  for (auto entry : system::text::split(desktop, ':'))
    if (entry == "KDE") return true;
  return false;
}

void raise_editor(const stdfs::path& file, std::string_view editor, std::chrono::milliseconds hold) {
  auto name = system::fs::file_name(file);
  if (!name) return;
  // The program behind xdg-open is not known here, so its filter is empty and the file name alone
  // picks the window.
  std::string app = editor != "xdg-open" ? unicode::lower_ascii(editor) : std::string();
  // The random part keeps overlapping calls apart. The same name serves as the file's stem and as
  // the handle that unloadScript needs.
  std::string script_name = "quorbelin-raise-" + uuid::v4();
  stdfs::path script = temp_dir() / (script_name + ".js");
  if (!write_new_file(script, raise_script(utf8::make_valid(*name), app, static_cast<long>(::getpid())))) return;
  // The lambda captures copies because the detached thread outlives this call. The && skips start
  // when loading fails, and the file is deleted on either path.
  std::thread([script, script_name, hold] {
    if (kwin_call("loadScript", {utf8::make_valid(script.native()), script_name}) && kwin_call("start", {})) {
      std::this_thread::sleep_for(hold);
      kwin_call("unloadScript", {script_name});
    }
    ::unlink(script.c_str());
  }).detach();
}

Status open_in_editor(const stdfs::path& root, std::string_view path, std::optional<std::string_view> token) {
  stdfs::path file = root / stdfs::path(std::string(path));
  for (std::string_view editor : kEditors) {
    auto found = system::environment::find_program(editor);
    // Without a match on the search path the bare name is still tried, leaving it to spawn to fail
    // and move the loop on.
    std::string program = found ? found->native() : std::string(editor);
    auto child = sys::spawn(system::launch::opener_command(program, file.native(), token));
    if (!child) continue;
    if (editor == "xdg-open") {
      // The person's default application is the last resort: when it cannot open the file either,
      // nothing could.
      if (!system::launch::await_xdg_open(std::move(*child), file.native(), system::launch::kOpenVerdict)) break;
    }
    // A started editor that is dropped here is reaped by a thread of its own.
    if (on_kde()) raise_editor(file, editor);
    return {};
  }
  return fail(fmt::format("No editor found (tried {})", fmt::join(kEditors, ", ")));
}

}  // namespace quorbelin::workspace::process
