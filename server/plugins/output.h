// A hook command's standard output and standard error, each read to its end on a thread of its own,
// for both hook runners. The pipes are closed only once their readers are done.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "system/process.h"

namespace quorbelin::plugins::output {

// How long a hook's output may stay open after the hook itself has ended and its process range was
// stopped. Without a service manager to hold it, a process the hook left behind in a session of its
// own (a daemon) escapes the stop and may keep the pipes open for good; neither a tool call nor a
// turn's start or end may wait for it.
inline constexpr auto kGrace = std::chrono::seconds(2);

class Output {
 public:
  Output(system::process::Fd out, system::process::Fd err);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { collect(clock::Duration::zero()); }

  // Waits at most `limit` for both pipes to end, then stops what is still reading. The texts are
  // whole when both ended in time.
  void collect(clock::Duration limit);

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  void start(std::thread& thread, const system::process::Fd& fd, std::string& into);
  void read_to_end(int fd, std::string& into);

  system::process::Fd out_, err_, wake_;
  std::string out_text_, err_text_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  int started_ = 0;
  int ended_ = 0;
  std::thread out_thread_, err_thread_;
};

}  // namespace quorbelin::plugins::output
