// The file a download is written to, and the digests of what is written. Every byte goes to the
// file and to each digest through `write`, so the digests are of exactly the bytes the file holds
// and the file never has to be read back to check it. A hash over a few hundred MiB costs more
// than the transfer itself, so each digest runs on a thread of its own while the bytes keep
// coming: the caller's thread only copies each piece into a block and writes whole blocks.
//
//   install::Sha256 sha256;
//   DigestingWriter out(fd.get(), {[&](std::string_view b) { sha256.update(b); }});
//   for (piece : download) TRY(out.write(piece));
//   TRY(out.finish());          // every digest has now seen every byte
//   sha256.hex();
//
// Memory stays at a few blocks whatever the size of the download: a digest that falls behind holds
// the writer back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace quorbelin::desktop::updates {

class DigestingWriter {
 public:
  using Digest = std::function<void(std::string_view)>;

  // Writes to `fd`, which stays the caller's. Each digest is called on its own thread, in order,
  // until `finish` returns or the writer is destroyed.
  DigestingWriter(int fd, std::vector<Digest> digests);
  // Gives up without waiting for the digests to finish: after a failed download.
  ~DigestingWriter();
  DigestingWriter(const DigestingWriter&) = delete;
  DigestingWriter& operator=(const DigestingWriter&) = delete;

  // The error is the system's text for a write that failed; every call after it fails the same.
  Status write(std::string_view bytes);
  // Writes what is held back and waits until every digest has had every byte.
  Status finish();

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kBlocks = 4;

  char* free_block();
  Status hand_over();
  void digest(size_t which);
  void stop_threads(bool abandon);

  int fd_;
  std::vector<Digest> digests_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // bytes in the block being filled
  char* filling_ = nullptr;
  std::optional<std::string> failed_;

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t sizes_[kBlocks] = {};
  uint64_t handed_ = 0;            // blocks written and handed to the digests
  std::vector<uint64_t> digested_;  // per digest: blocks it is done with
  bool closing_ = false;            // no more blocks come; digest what is handed
  bool abandoned_ = false;          // stop at once
  std::vector<std::thread> threads_;
};

}  // namespace quorbelin::desktop::updates
