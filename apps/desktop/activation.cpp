/*
 * Posts a job to the main thread that reads the display connection and asks the compositor for a
 * token; a missing hook or null display yields none.
 */
#include "activation.h"

#include "system/launch.h"

namespace quorbelin::desktop::activation {

std::optional<std::string> token(const shell::Services& services) {
  if (!services.wayland_display) return std::nullopt;
  return shell::ask_main_thread<std::string>(services, [display = services.wayland_display] {
    void* connection = display();
    if (connection == nullptr) return std::optional<std::string>();
    return system::launch::wayland_token(static_cast<wl_display*>(connection));
  });
}

}  // namespace quorbelin::desktop::activation
