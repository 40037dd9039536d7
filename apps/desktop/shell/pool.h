// The pool of threads on which command bodies run, so that slow engine work (files, processes,
// the network, the store's lock) never holds up the window's event loop.
//
// The pool starts a few threads and grows, up to a limit, whenever a job arrives and every thread
// is busy: one long job (installing an agent program) must not delay the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorbelin::desktop::shell {

class ThreadPool {
 public:
  explicit ThreadPool(std::string name, size_t initial = 4, size_t limit = 64);
  ~ThreadPool();  // finishes the queued jobs, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs the job on a pool thread. A job that throws is reported like a panic (see panic.h), and
  // the pool goes on: it can never end the process.
  void submit(std::function<void()> job);

  size_t threads() const;

 private:
  void start_thread();  // under mutex_
  void work();

  std::string name_;
  size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quorbelin::desktop::shell
