// The desktop clipboard beyond the plain text a web page can read: copying text, the copied file
// list, the copied picture as PNG, the file name the copying program suggested for that picture, and
// the data a code editor puts beside copied code.
//
// Text, the suggested name and the editor data go through the Wayland clipboard (the wl-clipboard
// programs). Files and pictures come from the Wayland clipboard when a Wayland session offers them,
// and from the X11 CLIPBOARD selection otherwise. Every call opens its own connection and blocks;
// run them off the interface thread. Only write_text reports a failure: every read gives none or an
// empty list when the clipboard is unavailable, empty or holds something else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorbelin::desktop::clipboard {

// Offers the text as plain text; fails with "Could not copy: {}".
Status write_text(std::string_view text);
// The copied files' paths, in the order the copying program listed them.
std::vector<std::string> files();
// The copied picture, encoded as PNG.
std::optional<std::string> image();
// The file name offered as "application/x-kde-suggestedfilename", unless it is only white space.
std::optional<std::string> image_name();
// The "vscode-editor-data" entry of the "chromium/x-web-custom-data" the clipboard offers.
std::optional<std::string> editor_data();

// Reading Chromium's web custom data: the data of the entry whose type is `type`, none when no entry
// has it or the bytes end early.
std::optional<std::string> custom_data_find(std::string_view bytes, std::string_view type);
// One length-prefixed UTF-16 string at `cursor`; the cursor moves past it and its padding.
std::optional<std::string> custom_data_entry(std::string_view bytes, size_t& cursor);

// The paths of a "text/uri-list": file URIs only, percent-decoded, comments and blank lines skipped.
std::vector<std::string> paths_of_uri_list(std::string_view list);

}  // namespace quorbelin::desktop::clipboard
