// The built executable as the permission-hook and MCP proxy helpers of running turns, through the
// engine's own relay, runner and SQLite store: several helpers wait at once and are answered from
// command threads, and secret requests end as the person or the turn decides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>

#include "orchestration/approvals/testing.h"
#include "permissions/hook/hook.h"
#include "provider/hooks.h"
#include "server.h"
#include "system/process.h"

namespace quorbelin {
namespace {

using namespace orchestration::approvals::testing;
namespace process = system::process;

std::string claude_deny(std::string_view reason) {
  return provider::hooks::answer(provider::types::AgentKind::Claude, std::string(reason));
}

std::string bash(std::string_view command) {
  return json::write(Json{{"tool_input", {{"command", command}}}, {"tool_name", "Bash"}});
}

class ThroughTheRelay : public Engine {
 protected:
  // The turn's hook variable, with a token bound to the chat and its folder.
  std::string variable(const std::string& chat) {
    tokens.push_back(permissions::hook::env(provider::types::AgentKind::Claude, chat, root.path().string()));
    EXPECT_EQ(tokens.back().vars.size(), 1u);
    return tokens.back().vars.empty() ? "" : tokens.back().vars[0].second;
  }
  // The helper as Claude Code runs it before a Bash call; what it prints.
  static std::future<std::string> helper(std::string var, std::string input) {
    return std::async(std::launch::async, [var = std::move(var), input = std::move(input)] {
      process::Command cmd(QUORBELIN_EXECUTABLE);
      cmd.append({"--permission-hook", "claude"});
      cmd.set_env(std::string(permissions::hook::kVariable), var);
      auto out = process::run(cmd, {.input = input, .timeout = std::chrono::seconds(60)});
      EXPECT_TRUE(out && out->status.success());
      return out ? out->out : std::string("(did not run)");
    });
  }
  std::string pending_card(const std::string& chat, std::string_view title_part) {
    std::string id;
    EXPECT_TRUE(eventually([&] {
      for (const auto& c : cards(chat))
        if (c.status == ApprovalStatus::Pending && c.detail.find(title_part) != std::string::npos) id = c.id;
      return !id.empty();
    }));
    return id;
  }
  std::vector<permissions::hook::HookEnv> tokens;
};

TEST_F(ThroughTheRelay, SeveralHelpersWaitAtOnceAndAreAnsweredInAnyOrder) {
  runner().hook_slice = 1000ms;
  rules({rule("deny-rm", PermissionKind::Command, "rm -rf", Effect::Deny),
         rule("ask-deploy", PermissionKind::Command, "deploy", Effect::Ask)});
  std::string other = chat(threads::types::AccessMode::Supervised);
  run(thread);
  run(other);
  std::string mine = variable(thread), theirs = variable(other);

  EXPECT_EQ(helper(mine, bash("make all")).get(), "") << "no rule covers it: it goes on";
  EXPECT_EQ(helper(mine, bash("rm -rf build")).get(),
            claude_deny("A Quorbelin permission rule refuses this call. Do not try it again."));
  EXPECT_EQ(cards(thread).size(), 1u);

  auto first = helper(mine, bash("deploy first"));
  auto second = helper(mine, bash("deploy second"));
  auto third = helper(theirs, bash("deploy third"));
  std::string id_first = pending_card(thread, "first");
  std::string id_second = pending_card(thread, "second");
  std::string id_third = pending_card(other, "third");
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout) << "the helper waits for the person";

  ASSERT_TRUE(server().respond_approval(other, id_third, false, {}, std::nullopt));
  ASSERT_TRUE(server().respond_approval(thread, id_second, true, {}, std::nullopt));
  EXPECT_EQ(third.get(), claude_deny("The user declined this call. Do not try it again."));
  EXPECT_EQ(second.get(), "");

  // Stopping the turn answers the helper still waiting at its next look at the turn (a slice of a
  // second, set before any helper waits), not at the request's own time limit.
  auto stopped_at = std::chrono::steady_clock::now();
  runner().cancel(thread);
  EXPECT_EQ(first.get(), claude_deny("This turn is no longer running"));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 10s) << "the stop did not answer the waiting helper";
  EXPECT_EQ(server().respond_approval(thread, id_first, true, {}, std::nullopt).error(),
            "This request is no longer waiting for an answer");
}

TEST_F(ThroughTheRelay, TheCardShowsTheWholeRequest) {
  rules({rule("ask-deploy", PermissionKind::Command, "deploy", Effect::Ask),
         rule("ask-mcp", PermissionKind::Mcp, "*", Effect::Ask)});
  run(thread);
  std::string var = variable(thread);
  std::string command = "deploy " + std::string(150, 'x') + " &&\n  rm -f keep.txt";
  Json arguments{{"path", "/srv/" + std::string(200, 'p') + "/keep.txt"}};
  struct Case {
    std::string input;
    std::string detail;
  } cases[] = {
      {bash(command), command},
      {json::write(Json{{"tool_input", arguments}, {"tool_name", "mcp__files__delete"}}), json::write(arguments)},
  };
  for (const auto& c : cases) {
    auto asked = helper(var, c.input);
    std::string id = pending_card(thread, "keep.txt");
    EXPECT_EQ(card(thread, id).value().detail, c.detail);
    ASSERT_TRUE(server().respond_approval(thread, id, false, {}, std::nullopt));
    EXPECT_EQ(asked.get(), claude_deny("The user declined this call. Do not try it again."));
  }
}

class SecretsThroughTheProxy : public ThroughTheRelay {
 protected:
  // The MCP proxy helper of the chat's turn, calling "request_secret" and keeping its input open
  // for `open_for` so that the call is not cancelled by the end of its input.
  std::future<std::string> request(const std::string& chat, Json arguments, int open_for = 4) {
    tokens.push_back(permissions::hook::env(provider::types::AgentKind::Claude, chat, root.path().string()));
    auto file = tokens.back().token->relay_file();
    EXPECT_TRUE(file);
    std::string lines = json::write(Json{{"id", 1}, {"method", "tools/call"},
                                         {"params", {{"arguments", arguments}, {"name", "request_secret"}}}});
    std::string script = fmt::format("{{ printf '%s\\n' \"$1\"; sleep {}; }}", open_for);
    return std::async(std::launch::async, [=] {
      process::Command cmd("/bin/sh");
      cmd.append({"-c", script + " | \"$2\" --mcp-proxy \"$3\" quorbelin \"$4\"", "sh", lines, QUORBELIN_EXECUTABLE,
                  file ? file->string() : "", chat});
      auto out = process::run(cmd, {.timeout = std::chrono::seconds(60)});
      return out ? out->out : std::string("(did not run)");
    });
  }
  // The text of the tool's result in the proxy's output line.
  static Json result(const std::string& out) {
    auto line = json::parse(out.substr(0, out.find('\n')));
    if (!line) return Json();
    auto text = (*line)["result"]["content"][0]["text"];
    return text.is_string() ? json::parse(text.get<std::string>()).value_or(Json(text)) : Json();
  }
};

TEST_F(SecretsThroughTheProxy, SavedDeclinedTimedOutAndStopped) {
  run(thread);
  auto saved = request(thread, Json{{"label", "API key"}});
  std::string id;
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : cards(thread))
      if (c.secret) id = c.id;
    return !id.empty();
  }));
  ASSERT_TRUE(server().answer_secret(thread, id, "sk-1"));
  Json answer = result(saved.get());
  std::string path = answer.value("file", "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << answer;
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto started = std::chrono::steady_clock::now();
  auto timed = request(thread, Json{{"label", "pin"}, {"timeoutMs", 200}}, 6);
  Json timed_out = result(timed.get());
  EXPECT_EQ(timed_out.value("status", ""), "timedOut") << timed_out;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);

  auto stopped = request(thread, Json{{"label", "token"}});
  ASSERT_TRUE(eventually([&] { return cards(thread).size() == 3; }));
  runner().cancel(thread);
  Json cancelled = result(stopped.get());
  EXPECT_EQ(cancelled.value("status", ""), "cancelled");
  EXPECT_EQ(cancelled.value("note", ""), "No secret was saved. Ask again if it is still needed.");
}

}  // namespace
}  // namespace quorbelin
