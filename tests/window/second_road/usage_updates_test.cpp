// Usage and updates as a person meets them. Codex is connected on the set-up screen (a stand-in
// `codex` that says it is signed in, whose last session report holds the plan's figures), and the
// sidebar's "Usage" opens the popover with those figures. The Updates page of the settings checks a
// loopback host that offers a newer release signed with a key made for the test: a tampered package
// is refused with the reason on the page and the installed file is left as it was; the signed one is
// installed and the banner offers the new version.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shell/webdriver.h"
#include "system/test_support.h"
#include "window/second_road/panel_steps.h"
#include "window/update_steps.h"
#include "window/window_steps.h"

// A namespace of this step group's own: the groups compile together, and each keeps its helpers.
namespace usage_updates_road {
namespace {

namespace fs = std::filesystem;
namespace up = quorbelin::desktop::updates;
namespace wt = quorbelin::window_testing;
namespace road = quorbelin::window_testing::second_road;
using namespace std::chrono_literals;
using quorbelin::system::testing::read_file;
using quorbelin::webdriver::json;

constexpr const char* kVersion = "999.1.0";
constexpr const char* kAsset = "Quorbelin-999.1.0-x86_64.AppImage";

class SecondRoadUsageUpdates : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    fs::path programs = home_ / "programs";
    wt::signed_in_codex(programs);
    wt::use_agent_environment(programs, home_ / "dialog-answers.json");

    // Codex's last report: 62.5 % of the session window, 7 % of the week.
    fs::path sessions = home_ / "codex" / "sessions" / "2026" / "12" / "17";
    fs::create_directories(sessions);
    const long now = static_cast<long>(std::time(nullptr));
    std::ofstream(sessions / "rollout.jsonl")
        << fmt::format(R"({{"timestamp":"2026-12-17T09:00:01Z","type":"event_msg","payload":{{"type":"token_count",)"
                       R"("rate_limits":{{"primary":{{"used_percent":62.5,"window_minutes":300,"resets_at":{}}},)"
                       R"("secondary":{{"used_percent":7,"window_minutes":10080,"resets_at":{}}},"plan_type":"pro"}}}}}})",
                       now + (1 * 60 + 30) * 60, now + ((5 * 24 + 2) * 60 + 30) * 60)
        << "\n";
    setenv("CODEX_HOME", (home_ / "codex").c_str(), 1);

    updates_.install(home_);
  }

  // Offers the release; the host sends `served` in place of the signed package when given.
  void offer(const std::string& served = "") { updates_.offer(kVersion, kAsset, "the second road's release", served); }

  // The status line of the Updates page once it reads `text`.
  void wait_for_update_line(const std::string& text) {
    wait_until("return document.querySelector('[data-testid=update-line]')?.innerText ?? ''",
               [&](const json& v) { return v == text; }, 180s);
  }

  wt::LocalUpdates updates_;
  const fs::path& appimage_ = updates_.appimage;
  const std::string& old_bytes_ = updates_.old_bytes;
  const std::string& package_ = updates_.package;
};

TEST_F(SecondRoadUsageUpdates, TheUsagePopoverShowsThePlanAndAnUpdateIsCheckedRefusedAndOffered) {
  if (delegated_) return;
  // Until the signed package is offered, whatever the application fetches has been tampered with.
  offer(package_ + "tampered");
  start(QUORBELIN_EXECUTABLE);
  wt::choose_default_agent(*this, "Codex");
  wt::press(*this, "Continue");
  wt::press(*this, "Skip setup");

  // The usage popover: both windows of the report, rounded, with the plan and the reset times.
  wt::press(*this, "Usage");
  json shown = wait_until(R"(const d = document.querySelector('[role=dialog][aria-label="Usage"]');
                             return d ? d.innerText : '';)",
                          [](const json& v) { return v.is_string() && v.get<std::string>().find("Resets in 5d 2h") != std::string::npos; },
                          90s);
  const std::string text = shown.get<std::string>();
  for (const char* expected : {"Session (5h)", "Weekly", "63%", "7%", "Resets in 1h ", "pro"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " is not in the popover:\n" << text;
  road::painted(*this);
  keep_screenshot("second-road/usage-updates-01-usage.png");
  wt::press_chord(*this, {wt::kEscapeKey});
  wait_until("return !document.querySelector('[role=dialog][aria-label=\"Usage\"]')", [](const json& v) { return v == true; });

  // The Updates page: a check whose download does not match its checksum is refused and says why.
  wt::press(*this, "Settings", "nav[aria-label=Views]");
  wt::press(*this, "Updates");
  wt::press(*this, "Check for updates");
  wait_for_update_line("The download does not match its checksum.");
  EXPECT_EQ(read_file(appimage_), old_bytes_) << "the refused package replaced the installed file";
  EXPECT_EQ(script("return !!document.querySelector('[role=status]') && document.querySelector('[role=status]').innerText.includes('is ready')"),
            false);
  road::painted(*this);
  keep_screenshot("second-road/usage-updates-02-tampered.png");

  // The signed package: installed, and the banner offers the new version.
  offer();
  wt::press(*this, "Check for updates");
  wait_for_update_line(std::string("Quorbelin ") + kVersion + " is installed. Restart to use it.");
  EXPECT_EQ(read_file(appimage_), package_);
  wt::wait_for_text(*this, std::string("Quorbelin ") + kVersion + " is ready", 60s);
  json banner = script("const b = document.querySelector('[role=status]'); return b ? b.innerText : '';");
  EXPECT_NE(banner.get<std::string>().find("Restart"), std::string::npos) << banner.dump();
  road::painted(*this);
  keep_screenshot("second-road/usage-updates-03-offered.png");
}

}  // namespace
}  // namespace usage_updates_road
