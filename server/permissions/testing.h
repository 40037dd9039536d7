// Test helpers for the permission tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quorbelin::permissions::testing {

// Sets (or, given nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A project folder holding a symbolic link that leads out of it, in a fresh temporary folder:
//   top/p/src, top/out/sub, and top/p/link -> top/out/sub.
class LinkedProject : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = std::filesystem::temp_directory_path() / ("quorbelin-permissions-" + std::to_string(::getpid()));
    std::filesystem::remove_all(top_);
    std::filesystem::create_directories(top_ / "p" / "src");
    std::filesystem::create_directories(top_ / "out" / "sub");
    std::filesystem::create_directory_symlink(top_ / "out" / "sub", top_ / "p" / "link");
    root_ = (top_ / "p").string();
  }
  void TearDown() override { std::filesystem::remove_all(top_); }
  std::filesystem::path top_;
  std::string root_;
};

}  // namespace quorbelin::permissions::testing
