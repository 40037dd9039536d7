// The launcher entry's text as the logo change reads and rewrites it: lines split at LF, the CRs at
// a line's end dropped (the last line's too, so that a rewritten entry reads back the same).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbelin::desktop::logo::launcher {

std::vector<std::string_view> entry_lines(std::string_view text);

// The value of the first "Icon=" line; none without one.
std::optional<std::string_view> shown_icon(std::string_view text);

// The entry's text with every "Icon=" line naming `icon`, other lines kept (a localised
// "Icon[de]=" among them), each ended by one LF.
std::string rewrite_entry(std::string_view text, std::string_view icon);

}  // namespace quorbelin::desktop::logo::launcher
