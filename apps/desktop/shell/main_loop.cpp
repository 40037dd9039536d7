/*
 * Runs a task inline if the calling thread owns GLib's default main context, else queues a heap
 * copy as an idle source.
 */
#include "shell/main_loop.h"

#include <glib.h>

namespace quorbelin::desktop::shell {

void invoke_on_main(std::function<void()> task) {
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run only; removing the source also deletes the task.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quorbelin::desktop::shell
