// The attachment and clipboard commands the composer uses beyond the pasted files: a dropped or
// picked path as an attachment, the desktop clipboard's files, picture and code-editor data, copying
// text, and letting the page preview one local file. Clipboard work runs on the command pool, as
// every asynchronous body does.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "clipboard.h"
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"
#include "threads/messages.h"

namespace quorbelin::desktop::commands {

void register_attachments(shell::Services& services, shell::CommandTable& table) {
  table.add("attachment_for_path", Mode::Sync, [&services](const CommandCall& call) -> Answer {
    auto path = TRY(Args(call, services).get<std::string>("path"));
    return reply(threads::messages::Attachment::from_path(path));
  });

  // Only an existing regular file (links followed) becomes loadable, and only that exact path.
  table.add("allow_preview", Mode::Sync, [&services](const CommandCall& call) -> Answer {
    auto path = TRY(Args(call, services).get<std::string>("path"));
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return fail(fmt::format("{} is no longer there", path));
    services.previews.allow(path);
    return Json(nullptr);
  });

  table.add("copy_text", Mode::Async, [&services](const CommandCall& call) -> Answer {
    auto text = TRY(Args(call, services).get<std::string>("text"));
    return reply(clipboard::write_text(text));
  });
  table.add("clipboard_files", Mode::Async, [](const CommandCall&) -> Answer { return reply(clipboard::files()); });
  table.add("clipboard_editor_data", Mode::Async,
            [](const CommandCall&) -> Answer { return reply(clipboard::editor_data()); });

  // Nothing is written when the clipboard holds no picture.
  add_engine_command(services, table, "paste_clipboard_image", Mode::Async, [](Server& server, const Args&) -> Answer {
    auto png = clipboard::image();
    if (!png) return Json(nullptr);
    return reply(server.save_pasted_image_bytes("image/png", *png, clipboard::image_name()));
  });
}

}  // namespace quorbelin::desktop::commands
