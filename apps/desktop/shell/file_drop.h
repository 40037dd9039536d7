// Files dragged onto the web view from other programs: WebKit never sees them (so the view never
// navigates to a dropped file); the page gets the "drag-drop" window events instead, with the
// paths and the pointer in device pixels. Drags that start in the page stay the page's. Main thread.
#pragma once

#include <functional>

#include "shell/wire.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkDragContext GdkDragContext;

namespace quorbelin::desktop::shell {

class FileDrop {
 public:
  // Watches drags over `view` and hands each "drag-drop" payload to `emit`; lives as long as it.
  FileDrop(GtkWidget* view, std::function<void(const Json&)> emit);
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;

 private:
  struct Drag {
    bool active = false;
    bool entered = false;
    bool dropping = false;
    bool leave_pending = false;
    double x = 0, y = 0;
  };

  bool foreign_file_drag(GtkWidget* widget, GdkDragContext* context) const;
  void at(GtkWidget* widget, int x, int y);

  static int on_motion(GtkWidget*, GdkDragContext*, int x, int y, unsigned time, void* self);
  static void on_leave(GtkWidget*, GdkDragContext*, unsigned time, void* self);
  static int on_drop(GtkWidget*, GdkDragContext*, int x, int y, unsigned time, void* self);
  static void on_data(GtkWidget*, GdkDragContext*, int, int, void* selection, unsigned, unsigned time, void* self);

  std::function<void(const Json&)> emit_;
  Drag drag_;
};

}  // namespace quorbelin::desktop::shell
