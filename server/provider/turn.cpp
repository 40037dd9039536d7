#include "provider/turn.h"

#include "base/unicode.h"

namespace quorbelin::provider::turn {

using unicode::skip_space;

bool is_goal_command(std::string_view text) {
  text.remove_prefix(skip_space(text, 0));
  if (!text.starts_with("/goal")) return false;
  text.remove_prefix(5);
  return text.empty() || skip_space(text, 0) > 0;
}

}  // namespace quorbelin::provider::turn
