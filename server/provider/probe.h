// Running an agent program briefly to ask it something (its version, a thread's title, a usage
// report), and what the settings screens learn that way: whether it is installed and signed in,
// and the models its picker offers.
//
// A probe starts the located program as the leader of a new process group with no input, reads
// both output streams on threads of their own (keeping at most 8 MiB of each and draining the
// rest), polls every 10 ms, and kills the whole group when the program ends or its time is up, so
// that nothing it started survives. A helper that left the group and still holds an output pipe
// cannot hold the probe either: its reader is abandoned after a short grace.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/types/types.h"
#include "system/process.h"

namespace quorbelin::provider::probe {

using types::AgentKind;

struct Probe {
  bool success = false;  // ended with exit status 0 (or accepted early by probe_until's test)
  std::string out;       // standard output, invalid UTF-8 replaced
  std::string err;       // standard error, invalid UTF-8 replaced
};

inline constexpr std::chrono::milliseconds kProbeLimit{10'000};
// Bytes kept of each output stream of a probe or an information command; the rest is drained.
inline constexpr size_t kKeptBytes = 8 << 20;
// How long the readers may still take once the program is gone.
inline constexpr std::chrono::milliseconds kReaderGrace{1'000};

// The kind's program with `args`, 10 seconds at most. None when it cannot be found or started,
// runs past its time, or cannot be waited for.
std::optional<Probe> probe(AgentKind kind, const std::vector<std::string>& args);
// The same in `folder`, with the caller's time limit.
std::optional<Probe> probe_in(AgentKind kind, const std::vector<std::string>& args,
                              const std::filesystem::path& folder, std::chrono::milliseconds limit);
// The same as probe, but ends early and successfully as soon as `accept` takes the standard
// output gathered so far (offered at every poll).
std::optional<Probe> probe_until(AgentKind kind, const std::vector<std::string>& args,
                                 const std::function<bool(std::string_view)>& accept,
                                 std::chrono::milliseconds limit = kProbeLimit);

// The version the program prints for "--version", for diagnostic logs.
std::optional<std::string> cli_version(AgentKind kind);
// The first white-space-separated word that, after any leading "v" characters, starts with an
// ASCII digit, from that digit: "claude 2.1.4 (Claude Code)" -> "2.1.4", "vv3" -> "3".
std::optional<std::string> version_in(std::string_view text);

// Whether the kind's program is installed, its version and its sign-in state; every problem is
// told in the record's detail ("Not installed", "Could not run {path}", "No file at {path}").
types::AgentStatus detect_agent(AgentKind kind);
// The model picker's entries: "Default" (with the model the program is configured to use), then
// the kind's own models.
std::vector<types::ModelOption> list_models(AgentKind kind);

// Kills the child's process group and the child, and reaps it.
void stop(system::process::Child& child);

// One output stream of a child read to its end on a thread of its own, keeping the first `keep`
// bytes and reading and dropping the rest. The thread owns the pipe; the reader can be given up
// on, after which the thread ends by itself within a few tens of milliseconds.
class StreamReader {
 public:
  StreamReader(system::process::Fd pipe, size_t chunk, size_t keep = kKeptBytes);
  StreamReader(StreamReader&&) noexcept = default;
  ~StreamReader();
  // Waits until the stream ended, at most `grace`; false (and the reader abandoned) when it did not.
  bool finish(std::chrono::milliseconds grace);
  // Gives the reader up at once.
  void abandon();
  // The bytes kept so far, made valid UTF-8.
  std::string text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorbelin::provider::probe
