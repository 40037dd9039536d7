/*
 * Turns the GTK drag signals of one widget into enter, over, leave and drop payloads for a
 * callback. The first motion of a file drag from elsewhere starts a drag record and requests the
 * URI list, and the arriving data reports the entry. A drop requests the list again, and that
 * second arrival reports the drop and resets the record. The record's flags are the only link
 * between the handlers, which run on the GTK main loop without a lock.
 */
#include "shell/file_drop.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace quorbelin::desktop::shell {

namespace {
constexpr const char* kUriList = "text/uri-list";
}

// The handlers receive this as a plain pointer, so the object has to stay at its address while the
// view can emit.
FileDrop::FileDrop(GtkWidget* view, std::function<void(const Json&)> emit) : emit_(std::move(emit)) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
}

bool FileDrop::foreign_file_drag(GtkWidget* widget, GdkDragContext* context) const {
  if (gtk_drag_get_source_widget(context) == widget) return false;  // the page's own drags stay the page's
  // The target list belongs to the drag context and is not freed, while each atom name is a fresh
  // string that is.
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    bool uris = g_strcmp0(name, kUriList) == 0;
    g_free(name);
    if (uris) return true;
  }
  return false;
}

// GTK reports logical pixels: at scale factor 2, the point (100, 40) is stored as (200, 80).
void FileDrop::at(GtkWidget* widget, int x, int y) {
  double scale = gtk_widget_get_scale_factor(widget);
  drag_.x = x * scale;
  drag_.y = y * scale;
}

int FileDrop::on_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, unsigned time, void* data) {
  auto* self = static_cast<FileDrop*>(data);
  // Returning FALSE passes the motion on to the view's own handling; returning TRUE below claims
  // it.
  if (!self->drag_.active && !self->foreign_file_drag(widget, context)) return FALSE;
  // Motion after a leave shows that the drag is still over the view, so the postponed leave is
  // called off.
  self->drag_.leave_pending = false;
  if (!self->drag_.active) {
    self->drag_ = Drag{.active = true};
    self->at(widget, x, y);
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);  // "enter" on arrival
  } else {
    self->at(widget, x, y);
    // Until the paths have arrived and the entry is reported, motion just updates the position.
    if (self->drag_.entered) self->emit_(drag_over(self->drag_.x, self->drag_.y));
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void FileDrop::on_leave(GtkWidget* widget, GdkDragContext*, unsigned, void* data) {
  auto* self = static_cast<FileDrop*>(data);
  if (!self->drag_.active) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK also sends a leave just before a drop; the leave only counts when no drop follows.
  self->drag_.leave_pending = true;
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<FileDrop*>(data);
        // A drop or new motion between the signal and this turn has cleared leave_pending, so the
        // record survives. Otherwise the drag is over, and the page hears of it if it was told of
        // the entry.
        if (self->drag_.leave_pending && !self->drag_.dropping) {
          if (self->drag_.entered) self->emit_(drag_leave());
          self->drag_ = Drag{};
        }
        return G_SOURCE_REMOVE;
      },
      self);
}

int FileDrop::on_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, unsigned time, void* data) {
  auto* self = static_cast<FileDrop*>(data);
  if (!self->drag_.active) return FALSE;
  // Set before the data is requested, because on_data tells the drop's data from the entry's by
  // this flag.
  self->drag_.dropping = true;
  self->drag_.leave_pending = false;
  self->at(widget, x, y);
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void FileDrop::on_data(GtkWidget* widget, GdkDragContext* context, int, int, void* selection_data, unsigned,
                       unsigned time, void* data) {
  auto* self = static_cast<FileDrop*>(data);
  auto* selection = static_cast<GtkSelectionData*>(selection_data);
  if (!self->drag_.active) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");  // never let the view load the files
  std::vector<std::string> paths;
  // Null when the selection cannot be read as URIs; the event then goes out with no paths.
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u != nullptr; ++u)
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  if (self->drag_.dropping) {
    self->emit_(drag_drop(paths, self->drag_.x, self->drag_.y));
    // Reports success without asking the source to delete its data, since the drop is a copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
    self->drag_ = Drag{};
  } else if (!self->drag_.entered) {
    self->drag_.entered = true;
    self->emit_(drag_enter(paths, self->drag_.x, self->drag_.y));
  }
}

}  // namespace quorbelin::desktop::shell
