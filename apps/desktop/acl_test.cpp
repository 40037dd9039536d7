/*
 * Pins down the access table and its two checks from outside, through allowed_commands, check and
 * check_open_url. The first test fixes the table's contents as counts, the second runs calls
 * through the name, window and page conditions, and the third tries the opener's URL prefixes.
 * Refusals are compared by their full text, so a reworded message fails here too.
 */
#include "acl.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace quorbelin::desktop::acl {
namespace {

TEST(AclTest, TheTableHoldsExactlyTheGrantedDefaultSets) {
  auto table = allowed_commands();
  // A command listed twice would still count towards 97, so the set must come out as large as the
  // table.
  std::set<std::string_view> unique(table.begin(), table.end());
  EXPECT_EQ(table.size(), 97u);
  EXPECT_EQ(unique.size(), table.size());
  std::map<std::string, int> per_plugin;
  for (std::string_view name : table) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // Cuts the seven characters of the prefix, then keeps what stands before the bar:
    // "plugin:dialog|open" gives "dialog|open" and counts under "dialog".
    std::string_view rest = name.substr(7);
    per_plugin[std::string(rest.substr(0, rest.find('|')))]++;
  }
  std::map<std::string, int> expected{{"app", 8},  {"dialog", 3}, {"event", 4},     {"image", 5},
                                      {"menu", 22}, {"opener", 2}, {"path", 8},     {"resources", 1},
                                      {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(AclTest, CallsAreCheckedByNameWindowAndPage) {
  const Caller main{"main", "main", true};
  struct Case {
    std::string_view command;
    Caller caller;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|is_maximized", main, true},
      {"plugin:dialog|open", main, true},
      {"plugin:opener|open_url", main, true},
      {"plugin:app|version", main, true},
      {"send_message", main, true},  // the application's own commands are not looked up here
      {"send_message", {"other", "other", false}, true},
      {"plugin:window|set_title", main, false},
      {"plugin:window|close", main, false},
      {"plugin:window|start_dragging", main, false},
      {"plugin:webview|set_webview_size", main, false},
      {"plugin:app|exit", main, false},
      {"plugin:app|default_window_icon", main, false},
      {"plugin:opener|open_path", main, false},
      {"plugin:notification|notify", main, false},
      {"plugin:notification|is_permission_granted", main, false},
      {"plugin:log|log", main, false},
      {"plugin:window|IS_MAXIMIZED", main, false},
      {"plugin:window|is_maximized", {"settings", "settings", true}, false},  // not window "main"
      {"plugin:window|is_maximized", {"main", "main", false}, false},        // not the application's page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    auto verdict = check(c.command, c.caller);
    EXPECT_EQ(verdict.has_value(), c.allowed);
    // error() may be read only on a refusal, hence the guard.
    if (!verdict) {
      EXPECT_EQ(verdict.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(AclTest, TheOpenerOpensOnlyWebMailAndPhoneLinks) {
  for (std::string_view url : {"https://example.com/a?b", "http://localhost:1420/", "mailto:a@b.c", "tel:+4912345"})
    EXPECT_TRUE(check_open_url(url)) << url;
  for (std::string_view url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "HTTPS://x.y",
                               "quorbelin://localhost/", "", "https:x"}) {
    auto verdict = check_open_url(url);
    ASSERT_FALSE(verdict) << url;
    EXPECT_EQ(verdict.error(), "Not allowed to open url " + std::string(url));
  }
}

}  // namespace
}  // namespace quorbelin::desktop::acl
