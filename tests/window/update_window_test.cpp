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
#include "window/update_steps.h"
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

class UpdateWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override { updates_.install(home_); }

  // Offers the release; the host sends `served` in place of the signed package when given.
  void offer(const std::string& served = "") {
    updates_.offer(kVersion, kAsset, "the window test's release", served);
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

  wt::LocalUpdates updates_;
  const fs::path& appimage_ = updates_.appimage;
  const std::string& old_bytes_ = updates_.old_bytes;
  const std::string& package_ = updates_.package;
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
