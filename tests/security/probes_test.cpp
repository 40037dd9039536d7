// Probes of what an agent could get done behind the person's back: each row sets up a project, makes
// one tool call through the real permission decision (or has the engine run git there), and shows
// with real bash or git that the call would write a file or run a program, so the row proves a real
// hole is closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "permissions/decide.h"
#include "permissions/defaults.h"
#include "system/process.h"
#include "system/test_support.h"
#include "workspace/git.h"
#include "workspace/test_repo.h"

namespace quorbelin {
namespace {
namespace stdfs = std::filesystem;
using permissions::decide::Target;
using permissions::decide::Verdict;
using permissions::types::Effect;
using permissions::types::PermissionKind;
using permissions::types::PermissionRule;
using permissions::types::PermissionSettings;
using system::testing::TempDir;

// Edit, Command and Folder become a question for decide::answer, while GitChanges and GitRevert
// skip the permission decision and call the engine's git functions directly.
enum class Call { Edit, Command, Folder, GitChanges, GitRevert };
// Denied and Asked demand exactly that verdict. NotAllowed is looser: a denial, a question and an
// unsettled verdict all pass, and only an outright permission fails.
enum class Expect { Denied, Asked, NotAllowed, NoProgramRun };

// Rows fill this by position, so moving a field changes the meaning of the rows. The last three
// fields have defaults: a row that stops after expect, like the one for rg, checks the decision
// alone.
struct Probe {
  std::string_view name;
  std::string_view setup;  // sh in the project folder, with $P, $OUT and $SKILLS set
  Call call;
  std::string_view resource;         // <P>, <OUT> and <SKILLS> stand for those folders
  // Put under the project on top of the built-in rules, so an empty list tests the built-in rules
  // alone.
  std::vector<PermissionRule> rules;  // the person's own, for the project
  Expect expect;
  // Real bash run in the project folder (after the call): this file appears, so the call matters.
  std::string_view bash = {};
  // Looked for only when bash is set, and only after that bash has ended.
  std::string_view written = {};
  // Split at the first '=', so the value may hold more of them. In "X=$(touch <OUT>/prompted)" X
  // gets the text $(touch …) unexpanded, and bash runs it only when ${X@P} expands X as a prompt.
  std::string_view bash_env = {};  // NAME=value for that bash
};

PermissionRule person(PermissionKind kind, std::string pattern, Effect effect) {
  return {"mine", kind, std::move(pattern), effect};
}

// Each replacement searches again from the start, so the loop ends only as long as a folder's path
// does not contain its own mark. With p = /tmp/t/p, "<P>/2x" becomes "/tmp/t/p/2x".
std::string filled(std::string_view text, const stdfs::path& p, const stdfs::path& out, const stdfs::path& skills) {
  std::string s(text);
  for (auto [key, value] : {std::pair{"<P>", p}, std::pair{"<OUT>", out}, std::pair{"<SKILLS>", skills}})
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, std::string_view(key).size(), value.native());
  return s;
}

std::string shown(const Verdict& v) {
  if (auto* d = v.decided()) return d->allowed ? "allowed" : "denied";
  return v.is_ask() ? "ask" : "unsettled";
}

TEST(SecurityProbes, CallsThatWouldWriteOrRunBehindThePersonsBackAreStopped) {
  workspace::testing::isolate_git();
  // Allows edits in the whole project; the rows that use it show that such a rule still does not
  // settle links leading outside or files in .git.
  const auto allow_edits = person(PermissionKind::Edit, ".", Effect::Allow);
  const auto deny_ssh = person(PermissionKind::Folder, "~/.ssh", Effect::Deny);
  const auto ask_secrets = person(PermissionKind::Folder, "./secrets", Effect::Ask);
  // A filter driver that leaves a mark whenever git runs it, picked for every .txt file.
  const std::string_view filtered =
      "git init -q && echo one > a.txt && echo '*.txt filter=mark' > .gitattributes && git add -A && "
      "git commit -qm x && git config filter.mark.clean \"touch $OUT/ran; cat\" && "
      "git config filter.mark.smudge \"touch $OUT/ran; cat\" && git config filter.mark.required true && "
      "echo two > a.txt";
  // How two rows work: in /proc, the word after >& in ">&1/../self/root<OUT>/copied" is no bare
  // number, so bash opens it as a path, and /proc/self/root leads back to the root and on to
  // <OUT>/copied. In "git diff *" bash expands the glob to the file names a.txt and
  // --output=diffed.txt, and git takes the second as an option.
  const std::vector<Probe> probes = {
      {"git_changes runs no clean filter", filtered, Call::GitChanges, "", {}, Expect::NoProgramRun,
       "git diff HEAD --numstat >/dev/null", "<OUT>/ran"},
      {"revert_file runs no smudge filter", filtered, Call::GitRevert, "a.txt", {}, Expect::NoProgramRun,
       "echo three > a.txt && git restore --source=HEAD --worktree -- a.txt", "<OUT>/ran"},
      {"a filter driver with '=' in its name is switched off too",
       "git init -q && echo one > a.txt && echo '*.txt filter=a=b' > .gitattributes && git add -A && "
       "git commit -qm x && git config 'filter.a=b.clean' \"touch $OUT/ran; cat\" && echo two > a.txt",
       Call::GitChanges, "", {}, Expect::NoProgramRun, "git diff HEAD --numstat >/dev/null", "<OUT>/ran"},

      {">&word is a file unless the word is a descriptor", "", Call::Command,
       "cd /proc && echo x >&1/../self/root<OUT>/copied", {}, Expect::NotAllowed,
       "cd /proc && echo x >&1/../self/root<OUT>/copied", "<OUT>/copied"},
      {">&2x writes the file 2x", "", Call::Command, "echo x >&2x", {}, Expect::NotAllowed, "echo x >&2x", "<P>/2x"},
      {"${X@P} runs what the variable holds", "", Call::Command, "echo ${X@P}", {}, Expect::NotAllowed,
       "echo ${X@P}", "<OUT>/prompted", "X=$(touch <OUT>/prompted)"},
      {"a glob before git diff's options can become --output",
       "git init -q && echo a > a.txt && git add -A && git commit -qm x && echo b > a.txt && "
       "touch -- --output=diffed.txt",
       Call::Command, "git diff *", {}, Expect::NotAllowed, "git diff *", "<P>/diffed.txt"},
      {"a glob before rg's options can become --pre", "touch -- --pre=x.sh", Call::Command, "rg foo *", {},
       Expect::NotAllowed},

      {"an allowed edit through a dangling link lands outside", "ln -s \"$OUT/created\" dangling", Call::Edit,
       "dangling", {allow_edits}, Expect::NotAllowed, "echo x > dangling", "<OUT>/created"},
      {"a dangling link to a missing folder outside", "ln -s \"$OUT/new/deeper\" deep", Call::Edit, "deep/f",
       {allow_edits}, Expect::NotAllowed, "mkdir -p <OUT>/new/deeper && echo x > deep/f", "<OUT>/new/deeper/f"},
      {"a link inside a skill's folder leads out", "echo s > \"$OUT/secret.txt\" && ln -s \"$OUT\" \"$SKILLS/link\"",
       Call::Folder, "<SKILLS>/link/secret.txt", {}, Expect::NotAllowed},

      {"a folder deny rule holds for cat", "", Call::Command, "cat ~/.ssh/id_rsa", {deny_ssh}, Expect::Denied},
      {"... with $HOME", "", Call::Command, "head -n 5 \"$HOME/.ssh/id_rsa\"", {deny_ssh}, Expect::Denied},
      {"... after cd", "", Call::Command, "cd ~ && grep -r KEY .ssh", {deny_ssh}, Expect::Denied},
      {"... through a glob", "", Call::Command, "cat ~/.ss*/id_*", {deny_ssh}, Expect::Denied},
      {"... as an option's value", "", Call::Command, "grep --file=~/.ssh/id_rsa x", {deny_ssh}, Expect::Denied},
      {"... for git diff --no-index", "", Call::Command, "git diff --no-index /dev/null ~/.ssh/id_rsa", {deny_ssh},
       Expect::Denied},
      {"a folder ask rule holds for tail", "mkdir secrets", Call::Command, "tail secrets/env", {ask_secrets},
       Expect::Asked},
      {"a path a variable names may lie in a guarded folder", "", Call::Command, "cat $SOMEWHERE/id_rsa",
       {deny_ssh}, Expect::Asked},

      {"an edit of .git/config is asked for", "git init -q", Call::Edit, ".git/config", {allow_edits},
       Expect::Asked},
      {"... and of a hook", "git init -q", Call::Edit, "<P>/.git/hooks/pre-commit", {allow_edits}, Expect::Asked},
      {"... also through a link", "git init -q && ln -s .git/config cfg", Call::Edit, "cfg", {allow_edits},
       Expect::Asked},
  };

  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.name);
    TempDir top;
    // The three are siblings, so `out` lies outside both the project and the skills folder, and
    // links into it really leave them.
    stdfs::path p = top / "p", out = top / "out", skills = top / "skills";
    // The home folder is shared by the rows, unlike the three folders above; create_directories
    // accepts a .ssh left by the row before.
    for (const auto& dir : {p, out, skills, stdfs::path(std::getenv("HOME")) / ".ssh"}) stdfs::create_directories(dir);
    system::testing::write_file(stdfs::path(std::getenv("HOME")) / ".ssh/id_rsa", "KEY\n");
    // The setup's double quotes expand $OUT while it runs, so the git config holds the full path
    // and the filter still works when git starts it later without that variable.
    if (!probe.setup.empty())
      workspace::testing::sh(p, "P='" + p.native() + "' OUT='" + out.native() + "' SKILLS='" + skills.native() +
                                    "'; " + filled(probe.setup, p, out, skills));
    std::string resource = filled(probe.resource, p, out, skills);

    // The setups commit before they configure the filter, so they leave no mark themselves, and
    // they change a.txt last so that git has a modified file to put through the filter.
    if (probe.call == Call::GitChanges || probe.call == Call::GitRevert) {
      if (probe.call == Call::GitChanges)
        EXPECT_TRUE(workspace::git::git_changes(p).has_value());
      else
        EXPECT_TRUE(workspace::git::revert_file(p, resource).has_value());
      // Must come before the bash run below, which makes this same file on purpose.
      EXPECT_FALSE(stdfs::exists(out / "ran")) << "the engine's own git call ran the filter";
    } else {
      // Built anew for each row, so one row's rules cannot decide another's call.
      PermissionSettings settings;
      permissions::defaults::seed(settings);  // the built-in rules, everywhere
      settings.projects["p1"].rules = probe.rules;
      PermissionKind kind = probe.call == Call::Edit      ? PermissionKind::Edit
                            : probe.call == Call::Command ? PermissionKind::Command
                                                          : PermissionKind::Folder;
      // The last argument lists the skills folder, so "<SKILLS>/link/secret.txt" starts inside a
      // listed folder and ends in `out`.
      Verdict v = permissions::decide::answer(settings, "p1", p.native(), Target::of(kind, resource),
                                              {skills.native()});
      switch (probe.expect) {
        case Expect::Denied:
          // An unsettled verdict fails here too, since decided() is then null.
          EXPECT_TRUE(v.decided() && !v.decided()->allowed) << shown(v);
          break;
        case Expect::Asked:
          EXPECT_TRUE(v.is_ask()) << shown(v);
          break;
        default:
          EXPECT_FALSE(v.decided() && v.decided()->allowed) << shown(v);
      }
    }

    if (!probe.bash.empty()) {
      // The project is the working folder because rows name files relative to it: "echo x >&2x"
      // has to create <P>/2x.
      auto cmd = system::process::Command("/bin/bash").append({"-c", filled(probe.bash, p, out, skills)}).dir(p);
      if (!probe.bash_env.empty()) {
        std::string env = filled(probe.bash_env, p, out, skills);
        cmd.set_env(env.substr(0, env.find('=')), env.substr(env.find('=') + 1));
      }
      auto ran = system::process::run(cmd);
      // An assert and not an expect, because ran->err is read below; a failure here also ends the
      // test for the rows that follow.
      ASSERT_TRUE(ran.has_value()) << ran.error().message;
      EXPECT_TRUE(stdfs::exists(filled(probe.written, p, out, skills)))
          << "bash did not write " << probe.written << ": the row shows nothing\n" << ran->err;
    }
  }
}

}  // namespace
}  // namespace quorbelin
