/*
 * Presents message boxes and file choosers and reports each result through a callback, so a caller
 * returns to the main loop without waiting. When the queue switch is on, message, open and save
 * build no widget: they take one JSON value from a file, convert it to their result type and
 * deliver it from an idle source. Otherwise open and save share one chooser routine, while message
 * builds its own box. On both routes the callback is moved to the heap and freed by the destroy
 * notifier of the idle source or signal handler that holds it.
 */
#include "shell/dialogs.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/core/log.h"
#include "system/fs.h"

namespace quorbelin::desktop::shell::dialogs {

namespace {

// Read at the start of each dialog call, so switching it affects later calls and not a dialog
// already showing.
bool from_queue = false;

// The queue's next answer, or null; only called when the dialogs answer from the queue.
Json next_answer() {
  // An unset variable and an empty one both give null, which the callers turn into their cancelled
  // result.
  const char* file = std::getenv(kAnswersVariable);
  return file && *file ? take_queued_answer(file) : Json(nullptr);
}

// Hands a queued answer over on a later turn of the main loop, as a person's click would come.
template <class T>
void answer_later(std::function<void(T)> done, T value) {
  struct Pending {
    std::function<void(T)> done;
    T value;
  };
  // At G_PRIORITY_DEFAULT the source ranks with ordinary events instead of waiting behind redraws
  // as a default idle source would.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        pending->done(std::move(pending->value));
        // Removing the source makes GLib run the destroy notifier, which deletes the Pending after
        // done has returned.
        return G_SOURCE_REMOVE;
      },
      new Pending{std::move(done), std::move(value)}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

// Turns a queued answer into paths: "/a" gives one path and ["/a","/b"] gives two. Null, an empty
// array or an array with one non-string, such as ["/a",3], gives nothing, which means cancelled.
std::optional<std::vector<std::string>> as_paths(const Json& answer) {
  if (answer.is_string()) return std::vector<std::string>{answer.get<std::string>()};
  if (!answer.is_array() || answer.empty()) return std::nullopt;
  std::vector<std::string> paths;
  for (const Json& path : answer) {
    if (!path.is_string()) return std::nullopt;
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

// The returned filter carries a floating reference that gtk_file_chooser_add_filter takes over, so
// the caller does not unref it. Extensions come without their leading dot.
GtkFileFilter* make_filter(const FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const std::string& ext : f.extensions) {
    // GTK's patterns are case-sensitive; "png" matches "*.[pP][nN][gG]".
    std::string pattern = "*.";
    for (char c : ext) {
      // The cast matters because isalpha is undefined for negative char values. Characters that
      // are not letters are copied unchanged, so "mp4" becomes "*.[mM][pP]4".
      if (std::isalpha(static_cast<unsigned char>(c)))
        pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(c)), static_cast<char>(std::toupper(c)));
      else
        pattern += c;
    }
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  return filter;
}

// Runs a native file chooser.
void choose(GtkWindow* parent, GtkFileChooserAction action, const std::optional<std::string>& title,
            const std::optional<std::string>& default_path, const std::vector<FileFilter>& filters, bool multiple,
            PathsDone done) {
  // The native chooser is not owned by its parent window; the reference created here is held until
  // the response handler releases it.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title ? title->c_str() : nullptr, parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (default_path && !default_path->empty()) {
    std::filesystem::path p(*default_path);
    std::error_code ec;
    // With the error code overload a failed lookup counts as "not a directory" instead of
    // throwing, so a path that does not exist yet takes one of the branches below.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // A save path "/home/a/new.txt" opens "/home/a" with "new.txt" filled in. A bare "new.txt"
      // has no parent, so the folder is left to GTK.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(fc, p.c_str());
    }
  }
  for (const FileFilter& f : filters) gtk_file_chooser_add_filter(fc, make_filter(f));
  auto* callback = new PathsDone(std::move(done));
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        // Stays empty for any response but accept, so closing the window reads as cancelled.
        std::optional<std::vector<std::string>> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          chosen.emplace();
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          for (GSList* n = names; n != nullptr; n = n->next) chosen->emplace_back(static_cast<char*>(n->data));
          // GTK hands over both the list and its strings; they were copied above, so both are
          // freed here.
          g_slist_free_full(names, g_free);
        }
        (*static_cast<PathsDone*>(data))(std::move(chosen));
        // Drops the reference from creation, after the callback has run. When the object goes, its
        // handler is disconnected and the notifier deletes the callback.
        g_object_unref(native);
      }),
      callback, [](gpointer data, GClosure*) { delete static_cast<PathsDone*>(data); }, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void answer_from_queue(bool on) { from_queue = on; }

// Takes the front element and writes the rest back: [true,"/a"] returns true and leaves ["/a"] for
// the next dialog.
Json take_queued_answer(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off, so malformed text comes back as a discarded value that
  // the next check catches.
  Json queue = Json::parse(text.str(), nullptr, false);
  if (queue.is_discarded() || !queue.is_array()) {
    log_warning("quorbelin_lib::shell::dialogs", "The dialog answers in {} are not a JSON array; the dialog is cancelled",
                file.string());
    return nullptr;
  }
  if (queue.empty()) return nullptr;
  Json answer = std::move(queue.front());
  queue.erase(queue.begin());
  // A failed write is logged and the answer is still returned, so the dialog at hand gets its
  // result either way.
  if (auto written = system::fs::write_private(file, queue.dump() + "\n"); !written)
    log_warning("quorbelin_lib::shell::dialogs", "Could not take the answer off the dialog queue {}: {}", file.string(),
                written.error());
  return answer;
}

void message(GtkWindow* parent, const MessageDialog& d, std::function<void(bool)> done) {
  // Just the JSON value true counts as agreement; null, false and strings such as "yes" all
  // decline.
  if (from_queue) return answer_later(std::move(done), next_answer() == true);
  // A kind other than "warning" or "error" falls back to the information style.
  GtkMessageType type = d.kind == "warning" ? GTK_MESSAGE_WARNING
                        : d.kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
  // The text goes in as an argument of "%s", so a percent sign in a message is not read as a
  // format. GTK adds no buttons itself because they are chosen below.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
  if (d.title) gtk_window_set_title(GTK_WINDOW(dialog), d.title->c_str());
  GtkDialog* box = GTK_DIALOG(dialog);
  // An unrecognised button set ends in the last branch with a single OK. Underscores in labels
  // mark the keyboard mnemonic, in custom labels too.
  if (d.buttons == "yesNo") {
    gtk_dialog_add_button(box, d.cancel_label ? d.cancel_label->c_str() : "_No", GTK_RESPONSE_NO);
    gtk_dialog_add_button(box, d.ok_label ? d.ok_label->c_str() : "_Yes", GTK_RESPONSE_YES);
    gtk_dialog_set_default_response(box, GTK_RESPONSE_YES);
  } else if (d.buttons == "okCancel") {
    gtk_dialog_add_button(box, d.cancel_label ? d.cancel_label->c_str() : "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(box, d.ok_label ? d.ok_label->c_str() : "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(box, GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(box, d.ok_label ? d.ok_label->c_str() : "_OK", GTK_RESPONSE_OK);
  }
  auto* callback = new std::function<void(bool)>(std::move(done));
  // Closing the box by its window frame sends a different response code, which compares as false
  // here like No and Cancel.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

void open(GtkWindow* parent, const OpenDialog& d, PathsDone done) {
  if (from_queue) return answer_later(std::move(done), as_paths(next_answer()));
  choose(parent, d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, d.title,
         d.default_path, d.filters, d.multiple, std::move(done));
}

void save(GtkWindow* parent, const SaveDialog& d, std::function<void(std::optional<std::string>)> done) {
  if (from_queue) {
    Json answer = next_answer();
    // A queued save needs a plain string; an array holding one path counts as cancelled here,
    // unlike in open.
    return answer_later(std::move(done), answer.is_string() ? std::optional(answer.get<std::string>()) : std::nullopt);
  }
  choose(parent, GTK_FILE_CHOOSER_ACTION_SAVE, d.title, d.default_path, d.filters, false,
         [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
           // The chooser reports a list even for a single choice, so the first path is unpacked
           // for the caller.
           done(paths && !paths->empty() ? std::optional((*paths)[0]) : std::nullopt);
         });
}

}  // namespace quorbelin::desktop::shell::dialogs
