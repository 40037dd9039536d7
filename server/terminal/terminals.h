// The registry of terminals: every shell the pages opened, with the pages attached to each.
//
//   auto attached = TRY(terminals.spawn(launch, 80, 24, "main", sink));   // id 1, attachment 1
//   terminals.write(1, attached.attachment, "ls\r");
//   terminals.attach(1, "other", sink2);            // attachment 2 now types; 1 gets
//                                                   // "Another window types into this terminal"
//   terminals.release_page("main");                  // the page reloaded: its attachments go
//   terminals.close(1);                              // the shell and what it started end
//
// Pages are never polled: each attachment hands over a sink that gets every output and the exit as
// frames. Of the pages on one terminal, the one that attached last (of those still there) types.
// A reclaimer thread, started with the first terminal, closes terminals that no page showed or
// touched for two hours while their shell sat idle at its prompt.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "terminal/launch.h"
#include "terminal/pty.h"
#include "terminal/term.h"

namespace quorbelin::terminal {

namespace session {

// The registry's shared part: the reclaimer and the closes it starts hold it weakly or shared, so
// that they never outlive what they work on.
struct Registry {
  std::filesystem::path cache;
  pty::Timing timing;
  std::atomic<uint32_t> attachments{0};
  std::atomic<uint32_t> next_id{0};
  std::atomic<bool> reclaiming{false};
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<Term>> terms;

  std::shared_ptr<Term> find(uint32_t id);
  std::vector<std::pair<uint32_t, std::shared_ptr<Term>>> snapshot();
};

// Deletes a terminal's private folder; a failure is logged.
void remove(const std::optional<std::filesystem::path>& folder);

// Ends the terminal's shell and range, then drops it; a failure leaves it hidden and retried.
Status close(Registry& registry, uint32_t id);

// One pass of the reclaimer: closes (on threads of their own) the terminals found abandoned.
void reclaim_pass(const std::shared_ptr<Registry>& registry);

// The reclaimer: a pass every 30 seconds, as long as the registry lives.
void reclaim(std::weak_ptr<Registry> registry);

}  // namespace session

class Terminals {
 public:
  struct Options {
    std::filesystem::path cache;  // where the terminals' private folders go
    pty::Timing timing;
  };
  // The terminals of the application: private folders in its cache folder.
  Terminals();
  explicit Terminals(Options options);
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  Result<AttachedTerminal> spawn(Launch launch, uint16_t cols, uint16_t rows, std::string page, Sink sink);
  Result<AttachedTerminal> attach(uint32_t id, std::string page, Sink sink);
  void detach(uint32_t id, uint32_t attachment);
  Status write(uint32_t id, uint32_t attachment, std::string bytes);
  Status resize(uint32_t id, uint32_t attachment, uint16_t cols, uint16_t rows);
  std::vector<TerminalInfo> list();
  Result<std::shared_ptr<Term>> get(uint32_t id);
  void release_page(std::string_view page);
  Status close(uint32_t id);
  // At exit: every shell and its range killed at once, every folder deleted; nothing else changes.
  void kill_all();
  std::vector<std::shared_ptr<Term>> terms();

  // The number of registered terminals.
  size_t size();

 private:
  std::shared_ptr<session::Registry> registry_;
};

}  // namespace quorbelin::terminal
