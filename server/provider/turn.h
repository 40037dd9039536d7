// What the rest of the engine needs of the provider turn layer before that layer is built: the goal
// command test. To be replaced by the provider framework's own turn module.
#pragma once

#include <string_view>

namespace quorbelin::provider::turn {

// True when `text`, leading white space ignored, is "/goal" alone or "/goal" and white space.
bool is_goal_command(std::string_view text);

}  // namespace quorbelin::provider::turn
