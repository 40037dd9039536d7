// Putting a verified download in place of the running AppImage, and whether this build can.
// The AppImage's file is only ever replaced by a rename of a complete copy that has been flushed
// to disk and read back against the verified digest, so a crash or a full disk leaves either the
// old file or the new one, never a part of either.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updates/origin.h"

namespace quorbelin::desktop::updates::install {

// The SHA-256 of a stream of bytes, as lower-case hexadecimal.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True only for an AppImage build started with APPIMAGE set.
bool can_install(const Origin& origin);

// The file beside the AppImage that the copy is written to: its extension replaced by "download".
std::filesystem::path staging_path(const std::filesystem::path& appimage);

// Copies the verified download `verified`, whose SHA-256 is `sha256`, over the file APPIMAGE names.
// `verified` is removed whatever the outcome. The error is the sentence for the person.
Status install(const std::filesystem::path& verified, std::string_view sha256);

}  // namespace quorbelin::desktop::updates::install
