// A window test whose turns the pinned Claude Code runs against the fake model service, on a git
// repository of the test's own under the temporary home: the environment the engine hands the
// program, the skip when the program is not installed, and the first launch that adds the project.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "window/window_steps.h"

namespace quorbelin::window_testing {

class ClaudeCodeWindowTest : public webdriver::WindowTest {
 protected:
  // `project_name` is the repository's folder under the home's "work".
  explicit ClaudeCodeWindowTest(std::string project_name) : project_name_(std::move(project_name)) {}

  static std::filesystem::path pinned(const std::string& name) {
    return std::filesystem::path(QUORBELIN_AGENT_PROGRAMS) / ".bin" / name;
  }
  // Why the test cannot run here, or "".
  static std::string missing_program() {
    if (access(pinned("claude").c_str(), X_OK) == 0) return "";
    return std::string("Claude Code is not installed in ") + QUORBELIN_AGENT_PROGRAMS +
           " (scripts/install-deps installs the pinned agent programs)";
  }

  void prepare_environment() override {
    answers_ = home_ / "dialog-answers.json";
    use_agent_environment(pinned(""), answers_);
    use_claude_code(service_.url());
    project_ = home_ / "work" / project_name_;
    ASSERT_TRUE(make_repository(project_));
    prepare_project();
  }
  // Files the repository starts with, beside its empty first commit.
  virtual void prepare_project() {}

  // Every file of the repository committed as it is now.
  void commit_all(const std::string& message) {
    const std::string git = "git -C '" + project_.string() + "' ";
    ASSERT_EQ(std::system((git + "add -A && " + git + "-c user.name=T -c user.email=t@e commit -q -m '" + message + "'").c_str()), 0);
  }

  // A first launch with Claude Code as the default agent, the set-up skipped and the repository
  // added through "Open folder…"; answers the project's name as the window shows it.
  std::string open_project() {
    choose_default_agent(*this, "Claude Code");
    press(*this, "Continue");
    press(*this, "Skip setup");
    std::ofstream(answers_) << webdriver::json::array({project_.string()}).dump();
    press(*this, "Project: No project");
    press(*this, "Open folder…");
    const std::string name = project_.filename().string();
    wait_for_text(*this, name, std::chrono::seconds(60));
    return name;
  }

  fake_model::Service service_;
  std::filesystem::path answers_, project_;

 private:
  std::string project_name_;
};

}  // namespace quorbelin::window_testing
