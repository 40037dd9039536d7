// The desktop executable with the test pages embedded and a few commands that exercise the shell's
// protocol: answers now and later, failures, and a stream of window events and channel messages.
#include <nlohmann/json.hpp>

#include "entry.h"
#include "helpers.h"
#include "run.h"

namespace {

using namespace quorbelin::desktop;
using quorbelin::Json;

void register_test_commands(shell::Services& services, shell::CommandTable& table) {
  table.add("echo", shell::Mode::Sync, [](const shell::CommandCall& c) -> shell::Answer { return c.args(); });
  table.add("echo_async", shell::Mode::Async, [](const shell::CommandCall& c) -> shell::Answer { return c.args(); });
  table.add("fail_with", shell::Mode::Sync, [](const shell::CommandCall& c) -> shell::Answer {
    return std::unexpected(c.args().value("message", std::string("failed")));
  });
  // Stands in for the application's allow_preview until it exists.
  table.add("allow_preview_for_test", shell::Mode::Sync, [&services](const shell::CommandCall& c) -> shell::Answer {
    services.previews.allow(c.args().value("path", std::string()));
    return nullptr;
  });
  // Sends `count` window events "test-event" and as many messages on the channel `onEvent`,
  // alternating, from a pool thread.
  table.add("stream", shell::Mode::Async, [&services](const shell::CommandCall& c) -> shell::Answer {
    auto channel = c.channel("onEvent");
    if (!channel) return std::unexpected(channel.error());
    int count = c.args().value("count", 0);
    for (int i = 0; i < count; ++i) {
      services.emit("test-event", Json{{"i", i}});
      channel->send(Json{{"i", i}});
    }
    return Json{{"sent", count}};
  });
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options{.register_commands = register_test_commands};
  return entry::main(argc, argv,
                     entry::Runner{
                         .run_helper = [&](entry::Helper helper) { return helpers::run(helper, argc, argv); },
                         .set_program_name = [&](const char* name) { options.program_name = name; },
                         .run_desktop = [&] { return run(argc, argv, options); },
                     });
}
