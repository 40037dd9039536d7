// The Providers page of the settings in the real window. The pinned Claude Code, Codex and OpenCode
// come first on the search path of a home of the test's own, signed in against the fake model
// service, and read "Ready" with their pinned versions; switching Codex off and on changes the
// connected agents as the engine keeps them. A "Custom" API provider at the fake service's address,
// with a typed key, lists the service's models, saves two of them with the key in gnome-keyring on a
// session bus of the test's own, and the built-in agent joins the connected agents; the key is then
// nowhere in the page. Screenshots are kept under test-output/agent-settings-window/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agents/agent_run.h"
#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "system/test_bus.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
namespace agent_testing = quorbelin::agent_testing;
using namespace std::chrono_literals;
using quorbelin::fake_model::ModelList;
using quorbelin::fake_model::Service;
using quorbelin::system::testing::Keyring;
using quorbelin::system::testing::PrivateBus;
using quorbelin::webdriver::json;

constexpr auto kDetectionWait = std::chrono::milliseconds(180s);
const std::string kTypedKey = "sk-window-typed-key-5150";

// The version tests/programs/package.json pins for the program's package.
std::string pinned_version(const std::string& package) {
  std::ifstream in(QUORBELIN_PINNED_PROGRAMS);
  return json::parse(in)["dependencies"][package].get<std::string>();
}

class AgentSettingsWindow : public quorbelin::webdriver::WindowTest {
 protected:
  fs::path pinned(const std::string& name) { return fs::path(QUORBELIN_AGENT_PROGRAMS) / ".bin" / name; }

  void prepare_environment() override {
    for (const char* name : {"claude", "codex", "opencode"})
      if (access(pinned(name).c_str(), X_OK) != 0)
        skip_ = std::string(name) + " is not installed in " + QUORBELIN_AGENT_PROGRAMS +
                " (scripts/install-deps installs the pinned agent programs)";
    if (!skip_.empty()) return;
    // Keys go to gnome-keyring on a bus of the test's own, which the application inherits.
    bus_ = PrivateBus::start(skip_);
    if (bus_) keyring_ = Keyring::start(*bus_, home_, skip_);
    if (!keyring_) return;

    answers_ = home_ / "dialog-answers.json";
    wt::use_agent_environment(pinned(""), answers_);
    // Claude Code signed in with a key for the fake service.
    wt::use_claude_code(service_.url());
    // Codex signed in with its own login, its provider the fake service.
    const fs::path codex_home = home_ / ".codex";
    auto prepared = agent_testing::prepare_codex_home(pinned("codex"), codex_home, service_);
    ASSERT_TRUE(prepared) << prepared.error();
    setenv("CODEX_HOME", codex_home.c_str(), 1);
    setenv("FAKE_KEY", agent_testing::kFakeKey, 1);
    // OpenCode knows the fake service from its own configuration and stays offline.
    fs::create_directories(home_ / "config/opencode");
    std::ofstream(home_ / "config/opencode/opencode.json") << agent_testing::opencode_fake_config(service_).dump();
    agent_testing::set_opencode_offline();
    service_.models(ModelList::ids({"fake-large", "fake-small", "fake-vision"}));
  }

  void shot(int step, const std::string& what) {
    keep_screenshot("agent-settings-window/" + std::to_string(step) + "-" + what + ".png");
  }

  json agents() { return page_call("get_settings").value("ok", json::object()).value("agents", json::array()); }

  bool connected(const std::string& kind) {
    json list = agents();
    return std::find(list.begin(), list.end(), kind) != list.end();
  }

  // Waits until the engine's settings have the kind connected or not.
  void wait_connected(const std::string& kind, bool on) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; connected(kind) != on;) {
      if (std::chrono::steady_clock::now() > deadline) {
        fail("agents stayed " + agents().dump() + " waiting for " + kind + (on ? " on" : " off"));
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::string field(const std::string& label) { return wt::settings_field(*this, label); }

  void fail(const std::string& message) override {
    try {
      keep_screenshot("agent-settings-window/failed.png");
    } catch (...) {
    }
    WindowTest::fail(message);
  }

  Service service_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Keyring> keyring_;
  std::string skip_;
  fs::path answers_;
};

TEST_F(AgentSettingsWindow, ProvidersShowsThePinnedProgramsAndConnectsAnApiProvider) {
  if (delegated_) return;
  if (!skip_.empty()) GTEST_SKIP() << skip_;

  start(QUORBELIN_EXECUTABLE);
  wt::press(*this, "Skip setup");
  wt::press(*this, "Settings");
  wt::press(*this, "Providers", "nav[aria-label=\"Settings sections\"]");

  // Each program's row reads "Ready" with its pinned version. A program's first start can outlast the
  // detection's time limit on a loaded machine; the row then says so, and the window's focus asks
  // again, as a person coming back to the window would.
  const json expected = {{"Claude Code", "Ready · v" + pinned_version("@anthropic-ai/claude-code")},
                         {"Codex", "Ready · v" + pinned_version("@openai/codex")},
                         {"OpenCode CLI", "Ready · v" + pinned_version("opencode-ai")}};
  json shown = wait_until("const expected = " + expected.dump() + R"(;
      const rows = {};
      for (const name of Object.keys(expected)) {
        const row = document.querySelector('[role=group][aria-label="' + name + '"] [data-testid=agent-status]');
        rows[name] = row ? row.textContent.trim() : null;
      }
      const done = Object.keys(expected).every((name) => rows[name] === expected[name]);
      if (!done && Object.values(rows).some((text) => text && text.startsWith('Could not run'))) {
        window.dispatchEvent(new Event('focus'));
      }
      return done ? 'ready' : JSON.stringify(rows);)",
                          [](const json& v) { return v == "ready"; }, kDetectionWait);
  ASSERT_EQ(shown, "ready");
  shot(1, "programs");

  // Codex switched off and on, as the engine's settings show.
  const bool was = connected("codex");
  wt::press(*this, "Connect Codex");
  wait_connected("codex", !was);
  wt::press(*this, "Connect Codex");
  wait_connected("codex", was);
  if (!was) {
    wt::press(*this, "Connect Codex");
    wait_connected("codex", true);
  }
  EXPECT_FALSE(connected("api")) << agents().dump();

  // A custom provider at the fake service with a typed key: its models fetched, two of them ticked.
  wt::press(*this, "Custom");
  wt::type_into(*this, field("Name"), "Fake service");
  wt::type_into(*this, field("Base URL"), service_.url() + "/v1");
  wt::type_into(*this, field("API key"), kTypedKey);
  wt::press(*this, "Fetch models");
  wait_until(R"(return [...document.querySelectorAll('[data-testid=fetched-models] label')].map((l) => l.textContent.trim()).join(',');)",
             [](const json& v) { return v == "fake-large,fake-small,fake-vision"; });
  for (const std::string model : {"fake-large", "fake-small"})
    wait_until("const id = " + json(model).dump() + R"(;
        const box = [...document.querySelectorAll('[data-testid=fetched-models] label')].find((l) => l.textContent.trim() === id)?.querySelector('input');
        if (!box) return false;
        if (!box.checked) box.click();
        return box.checked;)",
               [](const json& v) { return v == true; });
  shot(2, "editor");
  bool asked_with_key = false;
  for (const auto& request : service_.requests())
    if (request.path().ends_with("/models") && request.header("authorization").value_or("").find(kTypedKey) != std::string::npos)
      asked_with_key = true;
  EXPECT_TRUE(asked_with_key) << "the model list was not asked with the typed key";

  wt::press(*this, "Save");
  json summary = wait_until(R"(const row = document.querySelector('[role=group][aria-label="Fake service"] [data-testid=provider-summary]');
                               return row ? row.textContent.trim() : null;)",
                            [](const json& v) { return v == "fake-large, fake-small · key in system keychain"; });
  EXPECT_EQ(summary, "fake-large, fake-small · key in system keychain");
  wait_connected("api", true);
  shot(3, "saved");

  // The key left the page with the save: nothing in the page holds it any more.
  json kept = script(R"(const fields = [...document.querySelectorAll('input, textarea')].map((f) => f.value);
                        return [document.documentElement.outerHTML, ...fields].join('\n').includes(arguments[0]);)",
                     {kTypedKey});
  EXPECT_EQ(kept, false) << "the typed key is still in the page";
}

}  // namespace
