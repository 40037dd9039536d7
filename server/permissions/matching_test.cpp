#include "permissions/matching.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "permissions/decide.h"
#include "permissions/testing.h"

namespace quorbelin::permissions::matching {
namespace {

namespace fs = std::filesystem;
using decide::Target;
using testing::ScopedEnv;
using types::Effect;
using types::PermissionKind;
using types::PermissionRule;

PermissionRule rule(PermissionKind kind, std::string pattern, Effect effect = Effect::Deny) {
  return {"r", kind, std::move(pattern), effect};
}

Unit path_unit(std::string_view root, std::string_view resource) {
  return units(Target::of(PermissionKind::Edit, resource), root).units.at(0);
}

TEST(Target, KeepsOnlyTextsWithSomethingInThem) {
  auto t = Target::of(PermissionKind::Command, {"", "  ", " a "});
  EXPECT_EQ(t.resources, std::vector<std::string>{" a "});
  auto j = Target::of_json(PermissionKind::Web, Json::parse(R"([1, "https://x.org", null, " "])"));
  EXPECT_EQ(j.resources, std::vector<std::string>{"https://x.org"});
  EXPECT_TRUE(Target::of_json(PermissionKind::Web, Json()).resources.empty());
  EXPECT_EQ(Target::of_list(PermissionKind::Edit, {"a", "\t"}).resources, std::vector<std::string>{"a"});
}

TEST(Units, OnePerResourceAndNothingWhenNoneRemain) {
  auto u = units(Target::of(PermissionKind::Command, {"ls | grep x", "echo $(date)"}), "/p");
  ASSERT_EQ(u.units.size(), 3u);
  EXPECT_FALSE(u.plain);
  EXPECT_EQ(std::get<Unit::Command>(u.units[1].value).words, (std::vector<std::string>{"grep", "x"}));

  // A line of assignments only runs nothing: one Unit::Nothing, which only `*` covers.
  auto none = units(Target::of(PermissionKind::Command, "LANG=C"), "/p");
  ASSERT_EQ(none.units.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Unit::Nothing>(none.units[0].value));
  EXPECT_TRUE(covers(rule(PermissionKind::Command, " * "), none.units[0], "/p"));
  EXPECT_FALSE(covers(rule(PermissionKind::Command, "LANG=C"), none.units[0], "/p"));
  EXPECT_TRUE(
      std::holds_alternative<Unit::Nothing>(units(Target{PermissionKind::Edit, {}}, "/p").units[0].value));

  auto tools = units(Target::of(PermissionKind::Mcp, " github/x "), "/p");
  EXPECT_EQ(std::get<Unit::Tool>(tools.units[0].value).name, " github/x ");
  EXPECT_EQ(std::get<Unit::Path>(path_unit("/p", "../q/./x/").value).path, "/q/x");
}

TEST(Host, ReadLikeARealUrlParser) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"HTTPS://User:Pass@Sub.Example.COM:8443/a/b?q=1#frag", "sub.example.com"},
      {" example.com:8080 ", "example.com"},
      {"example.com/path?x", "example.com"},
      {"localhost:3000/x", "localhost"},
      {"http://[::1]:8080/", "[::1]"},
      {"http://good.example./", "good.example"},
      {"http://%67ood.example/", "good.example"},
      {"https://x.com#@y.com", "x.com"},
      {"https://x.com?@y.com", "x.com"},
      // Parsers disagree on these, or they name no host: no host rule may match them.
      {"http://evil.example\\@good.example/", ""},
      {"http:\\\\evil.example\\@good.example", ""},
      {"http://a@b@good.example/", ""},
      {"http://ev il.example/", ""},
      {"file:///etc/passwd", ""},
      {"//x.com/a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(host(c.url), c.host) << c.url;
}

TEST(Covers, HostPatterns) {
  struct Case {
    const char* pattern;
    const char* host;
    bool covered;
  } cases[] = {
      {"*.example.com", "example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "badexample.com", false},
      {"example.com", "a.b.example.com", true},
      {"EXAMPLE.com", "example.com", true},
      {"*.*.example.com", "x.example.com", true},
      {"example.com", "example.org", false},
      {"*", "", true},
      {"example.com", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(covers(rule(PermissionKind::Web, c.pattern), {Unit::Host{c.host}}, "/p"), c.covered)
        << c.pattern << " " << c.host;
}

TEST(Covers, CommandPatterns) {
  struct Case {
    const char* pattern;
    const char* line;
    Effect effect;
    bool covered;
  } cases[] = {
      {"npm run", "npm run build", Effect::Allow, true},
      {"npm run", "npm install", Effect::Allow, false},
      {"npm run", "npm", Effect::Allow, false},
      {"npm  run ", "/usr/bin/npm run test", Effect::Deny, true},
      // An allow rule for a program name does not approve whatever `./npm` may be.
      {"npm run", "/usr/bin/npm run test", Effect::Allow, false},
      {"cat", "./cat secret", Effect::Allow, false},
      {"cat", "/usr/bin/env cat x", Effect::Allow, false},
      {"git", "git anything at all", Effect::Allow, true},
      {"Git", "git status", Effect::Allow, false},
      {"/usr/bin/git", "/usr/bin/git status", Effect::Deny, false},
      {"", "ls", Effect::Deny, false},
      // Launchers and git's global options do not hide the program from rules.
      {"git push", "git -C src --no-pager push origin", Effect::Ask, true},
      {"rm", "nice -n 5 nohup timeout 10 env rm -rf x", Effect::Ask, true},
      {"rm", "command rm x", Effect::Ask, true},
      {"rm", "exec rm x", Effect::Ask, true},
      {"ls", "timeout 5 ls", Effect::Allow, true},
  };
  for (const auto& c : cases) {
    auto u = units(Target::of(PermissionKind::Command, c.line), "/p");
    EXPECT_EQ(covers(rule(PermissionKind::Command, c.pattern, c.effect), u.units.at(0), "/p"), c.covered)
        << c.pattern << " / " << c.line;
  }
}

TEST(Covers, ToolPatterns) {
  struct Case {
    const char* pattern;
    const char* tool;
    bool covered;
  } cases[] = {
      {"github", "github", true},
      {"github", "github/create_issue", true},
      {"github", "github_create_issue", true},
      {"github", "github-enterprise/create_issue", false},
      {"github", "github-enterprise_create_issue", false},
      {"my.server/some tool", "my.server/some tool", true},
      {"my.server/some tool", "my_server_some_tool", true},
      {"my.server/some tool", "my_server_some_tool_x", false},
      {"my.server", "my_server_tool", true},
      {"my.server", "my_server/tool", false},  // a name with a slash is never matched in OpenCode form
      {"screen.click", "screen.click", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(covers(rule(PermissionKind::Mcp, c.pattern), {Unit::Tool{c.tool}}, "/p"), c.covered)
        << c.pattern << " " << c.tool;
}

TEST(Covers, PathPatterns) {
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* pattern;
    const char* resource;
    bool covered;
  } cases[] = {
      {"src/*", "src/a/b.c", true}, {"src/", "src", true},
      {"src", "srcx/a", false},     {"src/**/", "/p/src/x", true},
      {"~", "~/x", true},           {"~", "/home/u", true},
      {"~", "/home/ux", false},     {"~/*", "/home/u/.ssh/id", true},
      {"~/", "/home/u", true},      {"~/work", "/home/u/work/a", true},
      {".", "x/y", true},           {".", "/q", false},
      {"/", "/etc/passwd", true},   {"/*", "/x", true},
      {"../q", "../q/x", true},     {"/q", "../q/x", true},
      {"*", "/anything", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(covers(rule(PermissionKind::Edit, c.pattern), path_unit("/p", c.resource), "/p"), c.covered)
        << c.pattern << " " << c.resource;
}

TEST(Covers, HomeFallsBackToUserProfileAndMayBeMissing) {
  ScopedEnv home("HOME", nullptr);
  {
    ScopedEnv profile("USERPROFILE", "/users/w");
    EXPECT_TRUE(covers(rule(PermissionKind::Edit, "~"), path_unit("/p", "~/a"), "/p"));
    EXPECT_EQ(shown("/users/w/a"), "~/a");
    EXPECT_EQ(folder_of("/p", " ~/*"), "/users/w");
  }
  ScopedEnv profile("USERPROFILE", nullptr);
  EXPECT_FALSE(covers(rule(PermissionKind::Edit, "~"), path_unit("/p", "/home/u"), "/p"));
  EXPECT_EQ(folder_of("/p", "~"), "");
  EXPECT_EQ(folder_of("/p", "~/a"), "/p/a");  // without a home folder the rest counts as relative
}

TEST(Paths, FolderOfAndShown) {
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* text;
    const char* folder;
  } cases[] = {
      {" src/** ", "/p/src"}, {"/*", "/"},         {"*", "/p"},
      {"~/", "/home/u"},      {"a/../../..", "/"}, {"./a//b/.", "/p/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_of("/p", c.text), c.folder) << c.text;
  // Unicode spaces around the text are trimmed, those inside kept.
  EXPECT_EQ(folder_of("/p",
                      "\xE3\x80\x80 a\xC2\xA0"
                      "b\xC2\xA0\t"),
            "/p/a\xC2\xA0"
            "b");
  EXPECT_EQ(shown("/home/u"), "~");
  EXPECT_EQ(shown("/home/u/a/b"), "~/a/b");
  EXPECT_EQ(shown("/home/ux"), "/home/ux");
  EXPECT_EQ(shown("/etc"), "/etc");
  EXPECT_TRUE(inside("/a/b", "/a/b"));
  EXPECT_FALSE(inside("/a/bc", "/a/b"));
  EXPECT_EQ(decide::opencode_name("my tool/\xC3\xA9-x_1"), "my_tool__-x_1");
}

using testing::LinkedProject;

TEST_F(LinkedProject, PathPatternsAllowOnlyWhatReallyLiesInside) {
  Root root(root_);
  struct Case {
    const char* resource;
    bool allowed;
    bool denied;
  } cases[] = {
      {"src/a.c", true, true},
      {"new/file", true, true},
      {"link/x", false, true},          // leads to out/sub/x
      {"link/../secret", false, true},  // the file system climbs from out/sub, not from the project
  };
  for (const auto& c : cases) {
    Unit u = path_unit(root_, c.resource);
    EXPECT_EQ(covers(rule(PermissionKind::Edit, ".", Effect::Allow), u, root), c.allowed) << c.resource;
    EXPECT_EQ(covers(rule(PermissionKind::Edit, ".", Effect::Deny), u, root), c.denied) << c.resource;
  }
  // A deny rule on the folder a link leads to catches requests through the link; an allow rule on
  // the folder holding the link does not let them out.
  std::string out = (top_ / "out").string();
  EXPECT_TRUE(covers(rule(PermissionKind::Edit, out + "/*", Effect::Deny), path_unit(root_, "link/x"), root));
  EXPECT_FALSE(covers(rule(PermissionKind::Edit, out, Effect::Allow), path_unit(root_, "link/x"), root));
  EXPECT_FALSE(
      covers(rule(PermissionKind::Edit, "link", Effect::Allow), path_unit(root_, "link/../y"), root));
  EXPECT_TRUE(covers(rule(PermissionKind::Edit, "link", Effect::Allow), path_unit(root_, "link/x"), root));
  EXPECT_TRUE(covers(rule(PermissionKind::Edit, "src", Effect::Allow), path_unit(root_, "src/x"), root));

  auto real = std::get<Unit::Path>(path_unit(root_, "link/../secret").value).real;
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, fs::weakly_canonical(top_ / "out" / "secret").string());
  EXPECT_FALSE(root.holds((top_ / "p/link/x").string(), real_path((top_ / "p/link/x").string())));
  EXPECT_TRUE(root.holds((top_ / "p/src").string(), real_path((top_ / "p/src").string())));
}

}  // namespace
}  // namespace quorbelin::permissions::matching
