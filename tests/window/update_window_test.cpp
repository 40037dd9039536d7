// The self-update in the real window: the program started with "--automation" takes its update
// host, release key and package format from the environment, and APPIMAGE names a stand-in script.
// A loopback host offers a newer release signed with a key made for the test. A tampered package
// fails with the checksum sentence and leaves the stand-in as it was; the good one is installed, the
// banner says it is ready, and "Restart" starts the new file (which leaves a marker). The
// screenshots are kept under test-output/update-window/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/webdriver.h"
#include "system/test_support.h"
#include "updates/install.h"
#include "updates/tests/feed.h"
#include "updates/tests/signing.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace up = quorbelin::desktop::updates;
namespace wt = quorbelin::window_testing;
using namespace std::chrono_literals;
using quorbelin::webdriver::json;
using quorbelin::system::testing::read_file;

constexpr const char* kVersion = "999.0.0";
constexpr const char* kAsset = "Quorbelin-999.0.0-x86_64.AppImage";

std::string sha256_of(std::string_view bytes) {
  up::install::Sha256 h;
  h.update(bytes);
  return h.hex();
}

class UpdateWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    feed_ = std::make_unique<up::testing::Feed>();
    fs::create_directories(home_ / "apps");
    appimage_ = home_ / "apps" / "Quorbelin-1.0.0-x86_64.AppImage";
    quorbelin::system::testing::write_script(appimage_, "echo old");
    old_bytes_ = read_file(appimage_);
    setenv("APPIMAGE", appimage_.c_str(), 1);
    setenv("QUORBELIN_UPDATE_FEED", feed_->url().c_str(), 1);
    setenv("QUORBELIN_UPDATE_KEY", key_.public_text().c_str(), 1);
    setenv("QUORBELIN_UPDATE_PACKAGE", "appimage", 1);
  }

  // Offers the release; the host sends `served` in place of the signed package when given.
  void offer(const std::string& served = "") {
    std::string trusted = std::string("version:") + kVersion + " file:" + kAsset;
    feed_->set_package(kAsset, served.empty() ? package_ : served);
    feed_->set_manifest(up::testing::manifest(std::string("v") + kVersion, kAsset, feed_->url() + "/files/" + kAsset,
                                              "sha256:" + sha256_of(package_), key_.sign(package_, trusted),
                                              "## [999.0.0] - 2026-12-17\n\n- the window test's release"));
  }

  // Asks for a check through the page's command bridge and waits for the state it ends in.
  json check_and_wait() {
    EXPECT_TRUE(page_call("check_for_updates").contains("ok"));
    json last;
    bool ended = quorbelin::system::testing::eventually(
        [&] {
          last = page_call("update_status").value("ok", json::object()).value("state", json::object());
          std::string status = last.value("status", "");
          return status == "failed" || status == "ready";
        },
        120s, 200ms);
    EXPECT_TRUE(ended) << "the check did not end: " << last.dump();
    return last;
  }

  std::unique_ptr<up::testing::Feed> feed_;
  up::testing::TestKey key_ = up::testing::make_key();
  fs::path appimage_;
  std::string old_bytes_;
  std::string package_ = "#!/bin/sh\ntouch \"$0.started\"\n";
};

TEST_F(UpdateWindow, ATamperedPackageFailsAndAGoodOneIsReadyAndRestartsIntoTheNewFile) {
  if (delegated_) return;
  start(QUORBELIN_EXECUTABLE);
  wt::press(*this, "Skip setup");

  offer(package_ + "tampered");
  json failed = check_and_wait();
  EXPECT_EQ(failed, json({{"status", "failed"}, {"message", "The download does not match its checksum."}}));
  EXPECT_EQ(read_file(appimage_), old_bytes_);
  keep_screenshot("update-window/tampered.png");

  offer();
  json ready = check_and_wait();
  ASSERT_EQ(ready, json({{"status", "ready"}, {"version", kVersion}}));
  EXPECT_EQ(read_file(appimage_), package_);
  wt::wait_for_text(*this, std::string("Quorbelin ") + kVersion + " is ready", 30s);
  async_script("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  keep_screenshot("update-window/ready.png");

  // No turn runs, so "Restart" restarts at once: the program ends and the new file starts.
  fs::path marker = appimage_.string() + ".started";
  // The click comes after the script has answered: the program ends while it handles it.
  json clicked = script(R"(const button = [...document.querySelectorAll('[role=status] button')].find((b) => b.textContent.trim() === 'Restart');
                           if (!button) return false;
                           setTimeout(() => button.click(), 50);
                           return true;)");
  ASSERT_EQ(clicked, true);
  EXPECT_TRUE(quorbelin::system::testing::eventually([&] { return fs::exists(marker); }, 60s)) << "the new file did not start";
}

}  // namespace
