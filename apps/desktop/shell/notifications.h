// Desktop notifications over the session bus's notification service
// (org.freedesktop.Notifications), sent without waiting for an answer: no service, a slow one or
// one that refuses the call costs the caller nothing and shows nothing.
#pragma once

#include <optional>
#include <string>

namespace quorbelin::desktop::shell {

// Any thread. `icon` is a picture file's path.
void notify(const std::string& app_name, const std::string& desktop_entry, const std::string& title,
            const std::string& body, const std::optional<std::string>& icon);

}  // namespace quorbelin::desktop::shell
