/*
 * Runs queued jobs on threads that share one queue under one mutex. A worker counts itself idle
 * while it waits and gives up the lock while a job runs, so submit can weigh idle threads against
 * waiting jobs. Once stopping, a worker leaves only when it finds the queue empty.
 */
#include "shell/pool.h"

#include <pthread.h>

#include "panic.h"

namespace quorbelin::desktop::shell {

ThreadPool::ThreadPool(std::string name, size_t initial, size_t limit)
    : name_(std::move(name)), limit_(std::max<size_t>(limit, 1)) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < std::min(initial, limit_); ++i) start_thread();
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A woken thread counts as idle until it has the lock again, so the count is held against the
    // whole queue: 1 idle thread and 2 queued jobs start another.
    if (idle_ < jobs_.size() && threads_.size() < limit_) start_thread();
  }
  wake_.notify_one();
}

size_t ThreadPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::start_thread() {
  threads_.emplace_back([this] { work(); });
  // Thread names are limited to 15 bytes.
  pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to do
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      panic::report(panic::describe(panic::current_exception_message()));
    }
    job = nullptr;  // destroy captured state outside the lock
    lock.lock();
  }
}

}  // namespace quorbelin::desktop::shell
