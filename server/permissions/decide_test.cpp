/*
 * Runs hand-built settings and requests through the permission decision and compares whole
 * results, so a right outcome cited to the wrong rule or scope still fails. The `answer` tests are
 * tables of `Case` rows, which `expect_verdicts` judges against one settings value and one fixed
 * root. Most of them start from `sample()`, which mixes rules for everywhere and for project `p1`
 * with the seeded built-in ones. Later tests cover the launch guards, one-shot grants, suggested
 * patterns and the seeding itself.
 */
#include "permissions/decide.h"

#include <gtest/gtest.h>

#include "base/record.h"
#include "permissions/defaults.h"
#include "permissions/testing.h"

namespace quorbelin::permissions::decide {
namespace {

using types::Effect;
using types::PermissionKind;
using types::PermissionRule;
using types::PermissionScope;
using types::PermissionSettings;
using types::RuleRef;

constexpr auto Edit = PermissionKind::Edit;
constexpr auto Command = PermissionKind::Command;
constexpr auto Folder = PermissionKind::Folder;
constexpr auto Web = PermissionKind::Web;
constexpr auto Mcp = PermissionKind::Mcp;
constexpr auto Screen = PermissionKind::Screen;

PermissionRule rule(std::string id, PermissionKind kind, std::string pattern, Effect effect) {
  return {std::move(id), kind, std::move(pattern), effect};
}

// An empty `id`, written `{}` in the tables, means that no rule settled the request: a scope's
// default did, or an extra allowed folder.
Verdict decided(PermissionScope scope, std::optional<std::string> id, bool allowed) {
  return {Verdict::Decided{RuleRef{std::move(scope), std::move(id)}, allowed}};
}
const Verdict kAsk{Verdict::Ask{}};
const Verdict kUnsettled{Verdict::Unsettled{}};
const auto kEverywhere = PermissionScope::everywhere();
const auto kProject = PermissionScope::project("p1");

// Used only for failure messages. A `Verdict` holds one of three alternatives, so whatever is
// neither decided nor ask is unsettled.
std::string describe(const Verdict& v) {
  if (auto* d = v.decided())
    return fmt::format("{} {}", d->allowed ? "allowed" : "denied", types::diagnostic(d->rule));
  return v.is_ask() ? "ask" : "unsettled";
}

// The built-in rules, a project p1 with rules of its own, and a few person's rules everywhere.
PermissionSettings sample() {
  PermissionSettings s;
  s.everywhere.rules = {
      rule("e-npm", Command, "npm run", Effect::Allow), rule("e-curl", Command, "curl", Effect::Deny),
      rule("e-gh", Web, "*.github.com", Effect::Allow), rule("e-ssh", Folder, "~/.ssh", Effect::Deny)};
  // Seeding appends, so the four rules above stay ahead of the built-in ones. Assigning `rules`
  // after this call would throw the built-in rules away.
  defaults::seed(s);
  // These rules must hold for `p1` alone; the `make` case without a project checks that.
  s.projects["p1"].rules = {rule("p-make", Command, "make", Effect::Allow),
                            rule("p-secrets", Folder, "secrets", Effect::Deny),
                            rule("p-tmp", Folder, "/tmp/shared", Effect::Ask)};
  return s;
}

// One row of a table. An empty `project` stands for a chat, and `name` is what identifies the row
// when it fails.
struct Case {
  const char* name;
  std::optional<std::string> project;
  Target target;
  Verdict verdict;
};

// The root is always `/work/p`, so a relative resource such as `secrets/a.env` means
// `/work/p/secrets/a.env`. A failed row does not stop the rows after it.
void expect_verdicts(const PermissionSettings& settings, const std::vector<Case>& cases,
                     const std::vector<std::string>& extra = {}) {
  for (const auto& c : cases) {
    Verdict v = answer(settings, c.project, "/work/p", c.target, extra);
    EXPECT_EQ(v, c.verdict) << c.name << ": got " << describe(v) << ", wanted " << describe(c.verdict);
  }
}

// A compound line is judged command by command. One denied command denies the line: `curl`
// outweighs the allowed `ls` and `npm run` before it. To be allowed, every command needs an allow:
// `make && ls` has two and cites the first, while `ls; python x.py` lacks one for `python` and
// stays unsettled.
TEST(Answer, CommandLines) {
  expect_verdicts(
      sample(),
      {
          {"built-in allow", "p1", Target::of(Command, "ls | grep x"),
           decided(kEverywhere, "default:ls", true)},
          {"built-in ask", "p1", Target::of(Command, "git push origin"), kAsk},
          {"deny wins in a compound line", "p1", Target::of(Command, "ls && npm run build && curl x"),
           decided(kEverywhere, "e-curl", false)},
          {"first command's rule is cited", "p1", Target::of(Command, "make && ls"),
           decided(kProject, "p-make", true)},
          {"a substitution is never approved", "p1", Target::of(Command, "echo $(rm x)"), kUnsettled},
          // What `ls` reads cannot be told, and the person guards folders: asked, not left to defaults.
          {"a substitution as a read path", "p1", Target::of(Command, "ls $(rm x)"), kAsk},
          // Deny wins: the person's folder rules hold for what the read-only commands read.
          {"a read of a denied folder", "p1", Target::of(Command, "ls src && cat secrets/a.env"),
           decided(kProject, "p-secrets", false)},
          {"a read of a folder asked for", "p1", Target::of(Command, "grep -r x /tmp/shared"), kAsk},
          {"one command without a rule", "p1", Target::of(Command, "ls; python x.py"), kUnsettled},
          {"project rules only in the project", std::nullopt, Target::of(Command, "make"), kUnsettled},
          {"no resources", "p1", Target{Command, {}}, kUnsettled},
      });
}

// These settings are not seeded and hold no rules, so each verdict comes from a default alone. The
// scope's own default is looked up before the one for everywhere. A default of ask gives unsettled
// and not `Ask`, which is kept for ask rules: `p1` asks for edits, so everywhere's allow is not
// reached.
TEST(Answer, ScopesAndDefaults) {
  PermissionSettings s;
  s.everywhere.defaults = {{Command, Effect::Allow}, {Web, Effect::Deny}, {Edit, Effect::Allow}};
  s.projects["p1"].defaults = {{Edit, Effect::Ask}, {Mcp, Effect::Allow}};
  s.chats.defaults = {{Web, Effect::Allow}};
  expect_verdicts(
      s,
      {
          {"not plain falls to an allow default", "p1", Target::of(Command, "echo $(id)"),
           decided(kEverywhere, {}, true)},
          {"everywhere default", "p1", Target::of(Web, "https://x.org"), decided(kEverywhere, {}, false)},
          {"the scope's own default first", "p1", Target::of(Mcp, "github/x"), decided(kProject, {}, true)},
          {"an ask default in the scope hides everywhere's allow", "p1", Target::of(Edit, "a.c"), kUnsettled},
          {"chats scope", std::nullopt, Target::of(Web, "https://x.org"),
           decided(PermissionScope::chats(), {}, true)},
          {"unknown project: everywhere alone", "gone", Target::of(Edit, "a.c"),
           decided(kEverywhere, {}, true)},
          {"no default anywhere", "p1", Target::of(Screen, "click"), kUnsettled},
      });
  // A request without resources is one Unit::Nothing, which only `*` rules match.
  PermissionSettings star;
  // A pattern naming a command has nothing to match in an empty request, so `*` is the only way
  // for a rule to settle one.
  star.everywhere.rules = {rule("any", Command, "*", Effect::Deny)};
  expect_verdicts(star,
                  {{"star covers nothing", "p1", Target{Command, {}}, decided(kEverywhere, "any", false)}});
}

TEST(Answer, FolderRequests) {
  // Pins what `~` means, so that the rule `~/.ssh` and the request `~/.ssh/id_rsa` do not depend
  // on the account that runs the tests.
  testing::ScopedEnv home("HOME", "/home/u");
  // The second extra folder is the very one that rule `e-ssh` denies. This shows the order: the
  // deny is found first, and the extra folder cannot turn it into an allow.
  expect_verdicts(sample(),
                  {
                      {"inside the project", "p1", Target::of(Folder, {"src", "/work/p/docs"}), kUnsettled},
                      // Deny and ask rules are consulted before the shortcut for folders inside the project.
                      {"denied inside the project", "p1", Target::of(Folder, "secrets/*"),
                       decided(kProject, "p-secrets", false)},
                      {"one resource outside is judged by rules", "p1",
                       Target::of(Folder, {"src", "/tmp/shared/x"}), kAsk},
                      {"outside without rules", "p1", Target::of(Folder, "/opt/x"), kUnsettled},
                      {"skill folder outside the project", "p1", Target::of(Folder, "/skills/a/SKILL.md"),
                       decided(kEverywhere, {}, true)},
                      {"a skill folder does not lift a deny", std::nullopt,
                       Target::of(Folder, "~/.ssh/id_rsa"), decided(kEverywhere, "e-ssh", false)},
                      // A request whose resources could not be told is not "inside the project".
                      {"no resources", "p1", Target{Folder, {}}, kUnsettled},
                  },
                  {"/skills", "/home/u/.ssh"});

  // Under `sample()` an empty folder request is unsettled either way, so that row cannot tell the
  // project shortcut from a missing default. With an allow default the two differ: the shortcut
  // would give unsettled, the default gives allowed.
  PermissionSettings allow_folders;
  allow_folders.everywhere.defaults = {{Folder, Effect::Allow}};
  expect_verdicts(allow_folders, {{"no resources falls to the default", "p1", Target{Folder, {}},
                                   decided(kEverywhere, {}, true)}});
}

TEST(Answer, WebRequestsWithAmbiguousHostsAsk) {
  PermissionSettings s = sample();
  // With an allow default, an `Ask` below can only come from the URL itself and not from a missing
  // default.
  s.everywhere.defaults = {{Web, Effect::Allow}};
  s.everywhere.rules.push_back(rule("no-good", Web, "good.example", Effect::Deny));
  // Hosts are compared in a normal form: `GOOD.example.` loses its capitals and final dot and
  // meets the rule for `good.example`. In the backslash row the literal holds a single backslash,
  // and URL readers disagree whether the host is `evil.example` or `good.example`. No rule or
  // default may settle such a request.
  expect_verdicts(
      s,
      {
          {"allowed host", "p1", Target::of(Web, "https://api.github.com/x"),
           decided(kEverywhere, "e-gh", true)},
          {"denied host", "p1", Target::of(Web, "https://GOOD.example./x"),
           decided(kEverywhere, "no-good", false)},
          {"default", "p1", Target::of(Web, "https://other.example/"), decided(kEverywhere, {}, true)},
          {"backslash before the host", "p1", Target::of(Web, "http://evil.example\\@good.example/"), kAsk},
          {"not a URL", "p1", Target::of(Web, "two words"), kAsk},
      });
}

// An allow rule for a program does not stretch to a call that names it by a path, sets a variable
// such as `LD_PRELOAD`, or passes an option that runs a program or writes a file; these rows end
// unsettled. Ask rules do reach through wrapping: `git -C . push` is judged as `git push`, and
// `env nice -n 5 rm -rf x` as `rm`.
TEST(Answer, MendedHolesInTheBuiltInRules) {
  expect_verdicts(
      sample(),
      {
          {"a program named by a path", "p1", Target::of(Command, "./cat secret"), kUnsettled},
          {"a launcher named by a path", "p1", Target::of(Command, "/tmp/x/env cat secret"), kUnsettled},
          {"an assignment in front", "p1", Target::of(Command, "LD_PRELOAD=./x.so ls"), kUnsettled},
          {"a harmless assignment in front", "p1", Target::of(Command, "LANG=C ls"),
           decided(kEverywhere, "default:ls", true)},
          {"git config on the command line", "p1", Target::of(Command, "git -c core.pager=./x log"),
           kUnsettled},
          {"rg running a preprocessor", "p1", Target::of(Command, "rg --pre ./x.sh key"), kUnsettled},
          {"tree writing a file", "p1", Target::of(Command, "tree -o out"), kUnsettled},
          {"git diff writing a file", "p1", Target::of(Command, "git diff --output=x"), kUnsettled},
          {"git diff's external driver", "p1", Target::of(Command, "git diff --ext-diff"), kUnsettled},
          {"git's global options", "p1", Target::of(Command, "git -C . push"), kAsk},
          {"launchers", "p1", Target::of(Command, "env nice -n 5 rm -rf x"), kAsk},
          {"ANSI-C quoting", "p1", Target::of(Command, "ls; $'\\x72m' -rf x"), kUnsettled},
      });
}

using testing::LinkedProject;

TEST_F(LinkedProject, FolderShortcutLooksWhereLinksLead) {
  PermissionSettings s;
  s.everywhere.rules = {rule("in", Folder, ".", Effect::Allow), rule("ed", Edit, ".", Effect::Allow)};
  // Captures `s` by reference, so the deny rule added further down applies to the later calls.
  auto judge = [&](const Target& t) { return answer(s, std::nullopt, root_, t, {}); };
  // The allow rule on `.` covers `src`, yet the verdict is unsettled: the shortcut for folders
  // inside the project comes before allow rules.
  EXPECT_EQ(judge(Target::of(Folder, "src")), kUnsettled);
  // Through the link the request leaves the project: no shortcut, and `.` does not allow it.
  EXPECT_EQ(judge(Target::of(Folder, "link/id_rsa")), kUnsettled);
  // Edits have no such shortcut, so this and the next line test the `.` rule directly. It allows a
  // file that really lies under the root, but not one reached through a link that leads out.
  EXPECT_EQ(judge(Target::of(Edit, "link/authorized_keys")), kUnsettled);
  EXPECT_EQ(judge(Target::of(Edit, "src/a.c")), decided(kEverywhere, "ed", true));
  // `src` is inside the root and becomes `.`; the link leads outside, so it is offered by its own
  // absolute path instead of being folded into `.`.
  EXPECT_EQ(suggest(Target::of(Folder, {"src", "link"}), root_),
            (std::vector<std::string>{".", (top_ / "p" / "link").string()}));

  s.everywhere.rules.push_back(rule("deny-dot", Folder, ".", Effect::Deny));
  // Folding `link/..` as text leaves `x` under the root, and that is enough for the deny on `.` to
  // hold. A deny rule needs less than an allow rule, which must also cover the place the link
  // leads to.
  EXPECT_EQ(judge(Target::of(Folder, "link/../x")), decided(kEverywhere, "deny-dot", false));
  // A deny rule for the folder a link leads to is not side-stepped through the link.
  PermissionSettings keys;
  keys.everywhere.rules = {rule("no-keys", Folder, (top_ / "out").string(), Effect::Deny)};
  EXPECT_EQ(answer(keys, std::nullopt, root_, Target::of(Folder, "link/id_rsa"), {}),
            decided(kEverywhere, "no-keys", false));
}

TEST(Guarded, SummarisesDenyAndAskPerKind) {
  PermissionSettings s;
  // Only some of these count. The blank pattern of rule 5 is dropped after trimming, allow rules 3
  // and 6 guard nothing, and screen is not among the summarised kinds.
  s.everywhere.rules = {rule("1", Command, " rm ", Effect::Deny), rule("2", Command, "git push", Effect::Ask),
                        rule("3", Edit, "src", Effect::Allow),    rule("4", Screen, "*", Effect::Deny),
                        rule("5", Web, " ", Effect::Deny),        rule("6", Command, "ls", Effect::Allow)};
  s.everywhere.defaults = {{Mcp, Effect::Deny}, {Folder, Effect::Deny}};
  // Rule 7 repeats the everywhere pattern ` rm ` once that is trimmed, so `rm` must appear once in
  // the summary.
  s.projects["p1"].rules = {rule("7", Command, "rm", Effect::Deny), rule("8", Command, "dd", Effect::Deny)};
  // Hides everywhere's deny default for folders, so the folder entry is missing for `p1` but
  // present for chats, which have no default of their own.
  s.projects["p1"].defaults = {{Folder, Effect::Ask}};
  std::vector<Guarded> project{{Command, {"rm", "dd"}, {"git push"}, false}, {Mcp, {}, {}, true}};
  EXPECT_EQ(guarded(s, "p1"), project);
  std::vector<Guarded> chats{
      {Command, {"rm"}, {"git push"}, false}, {Folder, {}, {}, true}, {Mcp, {}, {}, true}};
  EXPECT_EQ(guarded(s, std::nullopt), chats);

  PermissionSettings changed = s;
  changed.everywhere.rules.push_back(rule("9", Command, "make", Effect::Allow));
  EXPECT_TRUE(same_guards(s, changed));  // allow rules guard nothing
  // `p2` exists on one side only. Comparing in both directions makes sure that projects of either
  // argument are looked at.
  changed.projects["p2"].rules = {rule("10", Edit, "x", Effect::Ask)};
  EXPECT_FALSE(same_guards(s, changed));
  EXPECT_FALSE(same_guards(changed, s));
  PermissionSettings reordered = s;
  // The same two deny rules in another order count as different guards, since the pattern lists
  // are compared in order.
  std::swap(reordered.projects["p1"].rules[0], reordered.projects["p1"].rules[1]);
  EXPECT_FALSE(same_guards(s, reordered));
}

// The comparison works on parsed commands and not on text, so spacing, quotes and a harmless
// `LANG=C` make no difference. An added command, a missing argument or another kind does.
TEST(SameRequest, MatchesTheSameCallOnly) {
  Target grant = Target::of(Command, "ls -la src");
  struct Case {
    Target request;
    bool same;
  } cases[] = {
      {Target::of(Command, "ls   -la 'src'"), true},
      {Target::of(Command, "LANG=C ls -la src"), true},
      {Target::of(Command, "ls -la src && rm -rf /"), false},
      {Target::of(Command, "ls -la"), false},
      {Target::of(Folder, "ls -la src"), false},
      // A request whose resources could not be told rides on no grant.
      {Target{Command, {}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_request(grant, c.request, "/p"), c.same) << c.request.resources.size();
  // Paths are resolved against the root first: `a/../a` under `/p` becomes `/p/a`, the path of the
  // grant.
  EXPECT_TRUE(same_request(Target::of(Edit, "/p/a"), Target::of(Edit, "a/../a"), "/p"));
}

TEST(Suggest, PatternsPerKind) {
  testing::ScopedEnv home("HOME", "/home/u");
  std::string h = "/home/u";
  // In command rows, launchers and options fall away: `timeout 5 npm run:dev` gives `npm run:dev`.
  // One line that is not plain empties the whole list, even the `ls` beside it, whereas an
  // ambiguous URL is merely skipped. The two `a.example` URLs differ in case, scheme and port but
  // give one host. An MCP name gives the part before its slash. A folder outside the project is
  // offered itself, an edited file by its parent: `/etc/hosts` gives `/etc`, and `/` stays `/`.
  struct Case {
    Target target;
    std::vector<std::string> patterns;
  } cases[] = {
      {Target::of(Command, "git -C x push origin && cargo build --release; ls | ls"),
       {"git push", "cargo build", "ls"}},
      {Target::of(Command, {"timeout 5 npm run:dev", "ls"}), {"npm run:dev", "ls"}},
      {Target::of(Command, {"ls", "echo $(id)"}), {}},
      {Target::of(Command, "LANG="), {}},
      {Target::of(Web, {"https://a.example/x", "http://A.example:80/y", "http://x\\@y/"}), {"a.example"}},
      {Target::of(Mcp, {"github/create", "github/list", "local"}), {"github", "local"}},
      {Target::of(Screen, {"click", "click"}), {"click"}},
      {Target::of(Folder, {"src/*", "/etc/ssh", h + "/notes"}), {".", "/etc/ssh", "~/notes"}},
      {Target::of(Edit, {"src/a.c", "/etc/hosts", h + "/x/y.txt", "/"}), {".", "/etc", "~/x", "/"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(suggest(c.target, "/work/p"), c.patterns)
        << (c.target.resources.empty() ? "" : c.target.resources[0]);
}

TEST(Defaults, SeedAddsTheBuiltInRulesOnce) {
  auto rules = defaults::default_rules();
  // Stops the test here on a wrong count, before the fixed indexes below are read.
  ASSERT_EQ(rules.size(), 26u);
  // Pins the position as well as the content, so adding a built-in rule ahead of this one shifts
  // the index.
  EXPECT_EQ(json::to_text(rules[16]),
            R"({"id":"default:git status","kind":"command","pattern":"git status","effect":"allow"})");
  EXPECT_EQ(json::to_text(rules[20]),
            R"({"id":"default:sudo","kind":"command","pattern":"sudo","effect":"ask"})");
  EXPECT_EQ(rules.back().id, "default:dd");

  PermissionSettings fresh;
  fresh.everywhere.rules = {rule("mine", Command, "make", Effect::Allow)};
  defaults::seed(fresh);
  EXPECT_TRUE(fresh.seeded);
  // The person's one rule plus the 26 built-in ones, with the person's kept in front.
  ASSERT_EQ(fresh.everywhere.rules.size(), 27u);
  EXPECT_EQ(fresh.everywhere.rules[0].id, "mine");
  EXPECT_EQ(fresh.everywhere.rules[1], rules[0]);

  PermissionSettings removed;
  // Stands for a person who deleted the built-in rules: the flag is set and the list is empty.
  // Seeding must go by the flag and not by the empty list, or deleted rules would come back.
  removed.seeded = true;
  defaults::seed(removed);
  EXPECT_EQ(removed, (PermissionSettings{{}, {}, {}, true}));

  // A settings record without a permission section reads as the empty one and gets them on loading.
  auto loaded = *json::from_text<PermissionSettings>("{}");
  // The flag is absent from `{}` and reads as false, so seeding runs and leaves exactly the
  // built-in rules.
  defaults::seed(loaded);
  EXPECT_EQ(loaded.everywhere.rules, rules);
}

}  // namespace
}  // namespace quorbelin::permissions::decide
