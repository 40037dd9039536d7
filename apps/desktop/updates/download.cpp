/*
 * Passes bytes through a ring of four 1 MiB blocks: write fills one, hand_over puts it in the file
 * and raises handed_, and each digest thread works through the blocks in order. The counters,
 * block sizes and stop flags are shared under mutex_, with changed_ announcing updates; used_,
 * filling_ and failed_ belong to the calling thread.
 */
#include "updates/download.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "system/fs.h"
#include "system/os_error.h"

namespace quorbelin::desktop::updates {

DigestingWriter::DigestingWriter(int fd, std::vector<Digest> digests)
    : fd_(fd), digests_(std::move(digests)), digested_(digests_.size(), 0) {
  for (size_t i = 0; i < kBlocks; ++i) blocks_.push_back(std::unique_ptr<char[]>(new char[kBlock]));
  try {
    for (size_t i = 0; i < digests_.size(); ++i)
      threads_.emplace_back([this, i] {
        pthread_setname_np(pthread_self(), "update-digest");
        digest(i);
      });
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread
    // terminates the program.
    stop_threads(true);  // the ones that started
    throw;
  }
}

DigestingWriter::~DigestingWriter() { stop_threads(true); }

void DigestingWriter::stop_threads(bool abandon) {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    if (abandon) abandoned_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

// The next block to fill, once every digest is done with what it held before.
char* DigestingWriter::free_block() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    // With handed_ at 5 the next block is 5 % 4 = 1, which last held number 1, so each digest must
    // have reached 2: 2 + 4 > 5.
    return std::all_of(digested_.begin(), digested_.end(), [&](uint64_t done) { return done + kBlocks > handed_; });
  });
  return blocks_[handed_ % kBlocks].get();
}

Status DigestingWriter::hand_over() {
  // Written before the digests see it: a block the disk refused is never counted.
  if (!system::fs::write_all(fd_, std::string_view(filling_, used_))) {
    failed_ = system::last_os_error();
    return fail(*failed_);
  }
  {
    std::lock_guard lock(mutex_);
    sizes_[handed_ % kBlocks] = used_;
    ++handed_;
  }
  changed_.notify_all();
  used_ = 0;
  filling_ = nullptr;
  return {};
}

Status DigestingWriter::write(std::string_view bytes) {
  if (failed_) return fail(*failed_);
  while (!bytes.empty()) {
    if (!filling_) filling_ = free_block();
    size_t n = std::min(bytes.size(), kBlock - used_);
    std::memcpy(filling_ + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
    if (used_ == kBlock) TRY(hand_over());
  }
  return {};
}

Status DigestingWriter::finish() {
  if (failed_) return fail(*failed_);
  if (used_ > 0) TRY(hand_over());
  stop_threads(false);
  return {};
}

void DigestingWriter::digest(size_t which) {
  for (uint64_t next = 0;; ++next) {
    size_t size = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return abandoned_ || closing_ || handed_ > next; });
      // Equal counts here mean closing with nothing left; blocks handed over before closing are
      // still digested.
      if (abandoned_ || handed_ == next) return;
      size = sizes_[next % kBlocks];
    }
    // Needs no lock: free_block does not give this block out again until digested_ has passed it.
    digests_[which](std::string_view(blocks_[next % kBlocks].get(), size));
    {
      std::lock_guard lock(mutex_);
      digested_[which] = next + 1;
    }
    changed_.notify_all();
  }
}

}  // namespace quorbelin::desktop::updates
