// The window shell module's entry point, called on the desktop road once the application is loaded.
#include <fmt/format.h>
#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "assets.h"
#include "config.h"
#include "run.h"
#include "shell/app.h"

namespace quorbelin::desktop {

namespace {

// 8 * 1024 * 1024 = 8388608 bytes; the error text below repeats the size in words.
constexpr size_t kContextStack = 8 * 1024 * 1024;

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
Result<config::AppContext> build_context_on_own_thread() {
  // Lives on the caller's stack while the new thread writes to it, which holds only because the
  // caller joins before returning.
  struct Job {
    std::optional<Result<config::AppContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int error = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        auto provider = std::make_shared<const assets::AssetProvider>(assets::embedded());
        job->result = config::build_context(std::move(provider));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno. Without a thread, job.result
  // would stay empty, so the process ends here rather than read it.
  if (error != 0) {
    fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", std::strerror(error));
    std::abort();
  }
  pthread_join(thread, nullptr);
  // The join guarantees that the thread's write to job.result is finished and visible here.
  return std::move(*job.result);
}

// Skips argv[0] and compares whole arguments, so "--automation=1" does not count as
// "--automation".
bool has_argument(int argc, const char* const* argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr && wanted == argv[i]) return true;
  return false;
}

int run_desktop(int argc, const char* const* argv, const RunOptions& options) {
  if (options.program_name) g_set_prgname(options.program_name->c_str());
  auto context = build_context_on_own_thread();
  if (!context) {
    fmt::print(stderr, "the application context could not be created: {}\n", context.error());
    return 101;
  }
  shell::Options shell_options;
#ifdef QUORBELIN_DEV_PAGE
  shell_options.dev_page = true;
#endif
  shell_options.automation = has_argument(argc, argv, "--automation");
  const char* probe = std::getenv("QUORBELIN_REPORT_FIRST_PAINT");
  // Only the exact value "1" turns this on; unset, empty or "true" leaves it off.
  shell_options.report_first_paint = probe != nullptr && std::string_view(probe) == "1";
  if (options.stored_theme) shell_options.theme = options.stored_theme();

  shell::App app(std::move(*context), shell_options);
  // Uses the app's pool, so it is declared after the app and destroyed before it. Commands are
  // registered before the router is handed over.
  shell::CommandTable commands(app.pool());
  if (options.register_commands) options.register_commands(app.services(), commands);
  app.set_router(commands.router());
  // Hooks the caller left empty are not installed. The wrappers keep a reference to options, so it
  // must stay alive until app.run() returns.
  if (options.setup) app.on_setup([&](shell::App& a) { return options.setup(a.services()); });
  if (options.page_load)
    app.on_page_load([&](shell::App& a, const shell::Page& page) { options.page_load(a.services(), page); });
  if (options.close_requested) app.on_close_requested([&](shell::App& a) { return options.close_requested(a.services()); });
  if (options.exiting) app.on_exit([&](shell::App& a) { options.exiting(a.services()); });
  if (options.page_settings)
    app.set_page_settings([&](shell::App& a) { return options.page_settings(a.services()); });
  return app.run();
}

}  // namespace

}  // namespace quorbelin::desktop

extern "C" __attribute__((visibility("default"))) int quorbelin_desktop_run(
    int argc, const char* const* argv, const quorbelin::desktop::RunOptions* options) {
  // Looking a function up by its name checks no types, so a signature that drifts from ShellEntry
  // is stopped at compile time.
  static_assert(std::is_same_v<decltype(&quorbelin_desktop_run), quorbelin::desktop::ShellEntry>);
  return quorbelin::desktop::run_desktop(argc, argv, *options);
}
