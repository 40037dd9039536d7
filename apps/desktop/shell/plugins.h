// The shell's plug-in commands ("plugin:<plug-in>|<command>") and the one road every call of the
// page takes: the page check, the plug-in permission check, then the plug-in or the application's
// router.
//
// The plug-ins do their desktop work through `Platform`, which the GTK shell implements on its
// main thread and tests replace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/invoke.h"
#include "shell/pool.h"
#include "shell/wire.h"

namespace quorbelin::desktop::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct MessageDialog {
  std::string message;
  std::optional<std::string> title;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string buttons = "ok";  // "ok", "okCancel" or "yesNo"
  std::optional<std::string> ok_label, cancel_label;
};

struct OpenDialog {
  std::optional<std::string> title;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

struct SaveDialog {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

Result<MessageDialog> parse_message_dialog(const Call& call);
Result<OpenDialog> parse_open_dialog(const Call& call);
Result<SaveDialog> parse_save_dialog(const Call& call);

// What the plug-ins need of the desktop. Called on the main thread; the dialog calls answer later
// through their callback.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual void message(const MessageDialog& dialog, std::function<void(bool confirmed)> done) = 0;
  virtual void open(const OpenDialog& dialog, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save(const SaveDialog& dialog, std::function<void(std::optional<std::string>)> done) = 0;
  virtual Status open_url(const std::string& url) = 0;
  // Shows the file selected in the file manager; `done` may be called later, from any thread.
  virtual void reveal(const std::string& path, std::function<void(Status)> done) = 0;
  // A query of the calling window ("title", "inner_size", ...); absent when the shell has none.
  virtual std::optional<Json> window_query(std::string_view command) = 0;
  virtual std::string shell_version() = 0;
};

// Shows the file selected in the file manager on the pool (the file manager is waited for without a
// time limit); `done` gets the outcome there.
void reveal_on(ThreadPool& pool, std::string path, std::function<void(Status)> done);

// Where a call came from, as the shell saw it.
struct Origin {
  bool local = false;  // the top frame of the web view, showing one of the application's own pages
};

// Answers or routes one call from the page: a plug-in command passes the permission check and
// runs here; any other name is refused unless the call comes from the application's own page, and
// then goes to the router; a name the router does not take is answered as not found. A file the
// save dialog answers with is granted to the calling page in `save_paths`.
void dispatch(Call& call, const Origin& origin, Platform& platform, const Router& router, SavePaths& save_paths);

// The sentence for a call that does not come from the application's own page.
inline constexpr std::string_view kForeignPage = "Quorbelin answers native calls only from its own page";

}  // namespace quorbelin::desktop::shell
