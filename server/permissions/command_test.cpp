/*
 * Checks how command lines are split, how launchers and git's global options are looked through,
 * and which prefix is offered for a rule. Each test walks a table of inputs with expected results,
 * so a change in behaviour shows as a changed row. The splitter tests share one helper, while the
 * quoting test takes its expected words from a real bash started through popen. Rows where plain
 * is false matter as much as the words, because allow rules are applied only to plain lines.
 */
#include "permissions/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quorbelin::permissions::command {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// One row: the raw line, the words of each command after quote removal, and the expected plain
// flag. The expands bits of the result are not compared.
struct SplitCase {
  std::string line;
  Commands commands;
  bool plain;
};

void expect_splits(const std::vector<SplitCase>& cases) {
  for (const auto& c : cases) {
    auto s = split_command(c.line);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // line tells which row failed.
    EXPECT_EQ(s.commands, c.commands) << c.line;
    EXPECT_EQ(s.plain, c.plain) << c.line;
  }
}

// Runs of separators yield no empty commands, so ";; ls ;;; ls" gives two. An empty line has no
// commands, but '' is one command with one empty word. An unterminated quote takes the rest of the
// line as text, and "#" starts no comment.
TEST(SplitCommand, SeparatorsQuotesAndEscapes) {
  expect_splits({
      {"a1 && a2 || a3 ; a4 | a5 & a6 &", {{"a1"}, {"a2"}, {"a3"}, {"a4"}, {"a5"}, {"a6"}}, true},
      {"a&&b||c|d&e;f\ng", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}}, true},
      {";; ls ;;; ls", {{"ls"}, {"ls"}}, true},
      {"", {}, true},
      {"echo \"a; b | c && d\" 'e > f'", {{"echo", "a; b | c && d", "e > f"}}, true},
      {"echo a\\ b", {{"echo", "a b"}}, true},
      {R"(echo 'a"b' "c'd" "x\"y" 'p\q' a'b'"c"d)", {{"echo", "a\"b", "c'd", "x\"y", "p\\q", "abcd"}}, true},
      {"echo \"unterminated ; rm x", {{"echo", "unterminated ; rm x"}}, true},
      {"echo 'unterminated ; rm x", {{"echo", "unterminated ; rm x"}}, true},
      {"''", {{""}}, true},
      {"echo \\", {{"echo", ""}}, true},                         // the backslash starts an empty word
      {"ls\xC2\xA0-l\xE3\x80\x80x", {{"ls", "-l", "x"}}, true},  // no-break and ideographic spaces
      {"echo $HOME \"$USER\" ${X}", {{"echo", "$HOME", "$USER", "${X}"}}, true},
      {"echo #x", {{"echo", "#x"}}, true},
  });
}

// Words are still returned for lines that are not plain, and parentheses are not operators: "(cd
// x; ls)" splits at the semicolon into "(cd x" and "ls)". Double quotes do not shield a
// substitution, but single quotes do, as the last row shows.
TEST(SplitCommand, SubstitutionsSubshellsAndAnsiQuotingAreNotPlain) {
  expect_splits({
      {"echo $(date)", {{"echo", "$(date)"}}, false},
      {"echo \"$(date)\" x", {{"echo", "$(date)", "x"}}, false},
      {"echo `date`", {{"echo", "`date`"}}, false},
      {"echo \"`date`\"", {{"echo", "`date`"}}, false},
      {"(cd x; ls)", {{"(cd", "x"}, {"ls)"}}, false},
      {"ls $(rm x)", {{"ls", "$(rm", "x)"}}, false},
      // $'…' decodes escapes, so `\x72m` is rm in the shell.
      {"$'\\x72m' -rf x", {{"$\\x72m", "-rf", "x"}}, false},
      {"echo '$(date)'", {{"echo", "$(date)"}}, true},
  });
}

// The target of ">" is dropped from the words, while that of "<" stays, so "wc -l < file.txt"
// keeps file.txt as an argument. Digits directly before ">" are a descriptor and vanish ("echo
// 12>/dev/null" leaves only echo), but in "a>b" the "a" remains a word. /dev/null keeps the line
// plain only when written without quotes.
TEST(SplitCommand, Redirections) {
  expect_splits({
      {"wc -l < file.txt", {{"wc", "-l", "file.txt"}}, false},
      {"make 2>&1 | tee", {{"make"}, {"tee"}}, true},
      {"ls > /dev/null", {{"ls"}}, true},
      {"ls 2>/dev/null", {{"ls"}}, true},
      {"ls >/dev/null 2>&1 && pwd", {{"ls"}, {"pwd"}}, true},
      {"ls >&- ; ls 1>&2", {{"ls"}, {"ls"}}, true},
      {"ls > out.txt", {{"ls"}}, false},
      {"ls >> out.txt", {{"ls"}}, false},
      {"ls > \"/dev/null\"", {{"ls"}}, false},
      {"ls >", {{"ls"}}, false},
      {"ls >& x", {{"ls"}}, false},
      {"ls >&", {{"ls"}}, false},
      {"ls >| x", {{"ls"}, {"x"}}, false},  // the `|` ends the empty target and the command
      {"echo a>b c", {{"echo", "a", "c"}}, false},
      {"echo 12>/dev/null", {{"echo"}}, true},
      // After `>&` only a descriptor number or "-" copies; any other word is a file bash writes.
      {"ls >& 2 ; ls >&/dev/null", {{"ls"}, {"ls"}}, true},
      {"echo x >&2x", {{"echo", "x"}}, false},
      {"cd /proc && echo x >&1/../self/root/tmp/f", {{"cd", "/proc"}, {"echo", "x"}}, false},
      {"cat <<EOF\nrm -rf /\nEOF", {{"cat", "EOF"}, {"rm", "-rf", "/"}, {"EOF"}}, false},
  });
}

// The same glob is judged by its program: "ls *" stays plain and "rg foo *" does not. A leading
// "./" or "src/" keeps the rg line plain, since no match can then begin with a dash. A preceding
// "--" does not rescue "--o*" for tree.
TEST(SplitCommand, ExpansionsThatRunOrBecomeOptions) {
  expect_splits({
      // A prompt expansion runs what the variable holds; an indirect name evaluates its subscript.
      {"echo ${x@P} \"${y@Q}\"", {{"echo", "${x@P}", "${y@Q}"}}, false},
      {"echo ${!ref}", {{"echo", "${!ref}"}}, false},
      {"echo ${a[@]} ${@:2} ${#@} \"${b[@]}\" '${c@P}'", {{"echo", "${a[@]}", "${@:2}", "${#@}", "${b[@]}", "${c@P}"}},
       true},
      // A glob or variable first in an argument may expand to an option of a program whose options
      // run programs or write files.
      {"rg foo *", {{"rg", "foo", "*"}}, false},
      {"git diff *.rs", {{"git", "diff", "*.rs"}}, false},
      {"rg foo \"$X\"", {{"rg", "foo", "$X"}}, false},
      {"tree -- --o*", {{"tree", "--", "--o*"}}, false},
      {"rg -g '*.rs' foo ./* src/*", {{"rg", "-g", "*.rs", "foo", "./*", "src/*"}}, true},
      {"git diff -- '*.rs' \\*", {{"git", "diff", "--", "*.rs", "*"}}, true},
      {"ls * && cat *", {{"ls", "*"}, {"cat", "*"}}, true},
  });
}

// Assignments leave the words, and only some names, such as LANG and TERM, keep the line plain.
// The flag covers the whole line, so "PATH=/tmp/evil; ls" is not plain although the assignment
// stands in its own command. "1A" is no valid variable name, so "1A=x" is an ordinary word.
TEST(SplitCommand, AssignmentsInFrontOfAProgram) {
  expect_splits({
      {"LANG=C LC_ALL=C.UTF-8 NO_COLOR=1 TERM=dumb ls -l", {{"ls", "-l"}}, true},
      {"LANG=C", {}, true},
      // Anything else may change what runs: the loader, git's diff program, the search path.
      {"LD_PRELOAD=./x.so ls", {{"ls"}}, false},
      {"GIT_EXTERNAL_DIFF=./x.sh git diff", {{"git", "diff"}}, false},
      {"PATH=/tmp/evil; ls", {{"ls"}}, false},
      {"FOO=1", {}, false},
      {"1A=x ls", {{"1A=x", "ls"}}, true},
      {"=x ls", {{"=x", "ls"}}, true},
  });
}

// Wrappers nest, and the inner commands keep their place in the order: pwd, rm, pwd. A script
// followed by a further argument is left as it stands, as is one given to fish. An inner script
// that is not plain makes the whole line not plain.
TEST(SplitCommand, ShellWrappersAreSplitInPlace) {
  expect_splits({
      {"bash -lc 'git status && ls -la'", {{"git", "status"}, {"ls", "-la"}}, true},
      {"pwd; /bin/sh -c \"zsh -ic 'rm -rf x'\"; pwd", {{"pwd"}, {"rm", "-rf", "x"}, {"pwd"}}, true},
      {"/bin/bash -c 'ls' extra", {{"/bin/bash", "-c", "ls", "extra"}}, true},
      {"bash -c 'echo $(rm x)'", {{"echo", "$(rm", "x)"}}, false},
      {"bash -c 'ls > out'", {{"ls"}}, false},
      {"env bash -c 'rm x'", {{"rm", "x"}}, true},
      {"fish -c 'rm x'", {{"fish", "-c", "rm x"}}, true},
  });
}

TEST(SplitCommand, AgreesWithBashOnQuoteRemoval) {
  // Lines without expansions, operators or redirections, where the splitter and a real shell must
  // produce the same words.
  const char* lines[] = {
      "a b  c",      "'a b' c",       "\"a b\" c", "a\\ b",  "\"a\\\"b\"", "'a\\b'",
      "\"a\\\\b\"",  "a'b'\"c\"d",    "''",        "\"\" x", "a\"\"b",     "'it'\\''s'",
      "x\\'y \\\"z", "\"tab\there\"", "é 'ü x'",
  };
  for (const char* line : lines) {
    // The line travels in the environment, so neither popen's shell nor the quoted bash script
    // alters its quotes. The last argument overwrites the previous round's value.
    setenv("QUORBELIN_LINE", line, 1);
    // eval makes bash parse the line as an array, with globbing off. Ending each word with a NUL
    // keeps empty words and words with spaces apart.
    FILE* p = popen("bash -c 'set -f; eval \"w=( $QUORBELIN_LINE )\"; printf \"%s\\0\" \"${w[@]}\"'", "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    // Appending by count is needed because the output holds NUL bytes.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << line;
    std::vector<std::string> words;
    // "a b\0c\0" gives "a b" from 0 to 3, then "c" from 4 to 5, and the search from 6 ends the
    // loop.
    for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1)
      words.push_back(out.substr(start, end - start));
    auto s = split_command(line);
    // Must stop the test on failure, because the next check indexes the first command.
    ASSERT_EQ(s.commands.size(), 1u) << line;
    EXPECT_EQ(s.commands[0], words) << line;
  }
  unsetenv("QUORBELIN_LINE");
}

// A launcher with nothing to start, such as "timeout 5", stays the program itself. For "timeout -s
// KILL --kill-after=1 5s rm x", KILL belongs to -s and 5s is the duration, which leaves "rm x".
TEST(Program, LaunchersAndGitGlobalOptionsAreLookedThrough) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> program;
    bool by_path;
    bool plain;
  } cases[] = {
      {{"env", "-i", "-u", "HOME", "--chdir=/tmp", "LANG=C", "rm", "x"}, {"rm", "x"}, false, true},
      {{"env", "FOO=1", "rm", "x"}, {"rm", "x"}, false, false},
      {{"env", "-S", "rm x"}, {"env", "-S", "rm x"}, false, false},
      {{"env"}, {"env"}, false, true},
      {{"command", "-p", "rm", "x"}, {"rm", "x"}, false, true},
      {{"command", "-v", "rm"}, {"command", "-v", "rm"}, false, true},
      {{"exec", "-a", "name", "rm", "x"}, {"rm", "x"}, false, true},
      {{"nice", "-n", "10", "rm"}, {"rm"}, false, true},
      {{"nice", "-10", "rm"}, {"rm"}, false, true},
      {{"nice", "--adjustment=5", "rm"}, {"rm"}, false, true},
      {{"nohup", "--", "rm"}, {"rm"}, false, true},
      {{"timeout", "-s", "KILL", "--kill-after=1", "5s", "rm", "x"}, {"rm", "x"}, false, true},
      {{"timeout", "5"}, {"timeout", "5"}, false, true},
      {{"timeout", "--weird", "5", "rm"}, {"timeout", "--weird", "5", "rm"}, false, false},
      {{"nice", "nohup", "timeout", "5", "env", "rm", "x"}, {"rm", "x"}, false, true},
      {{"/usr/bin/env", "ls"}, {"ls"}, true, true},
      {{"./ls", "-l"}, {"./ls", "-l"}, true, true},
      {{"git", "-C", "src", "--no-pager", "--git-dir=.git", "--work-tree", ".", "push"},
       {"git", "push"},
       false,
       true},
      {{"git", "-c", "core.pager=./x", "log"}, {"git", "log"}, false, false},
      {{"git", "--config-env=core.pager=X", "log"}, {"git", "log"}, false, false},
      {{"git", "--exec-path=/tmp", "status"}, {"git", "status"}, false, false},
      {{"git", "--exec-path"}, {"git"}, false, true},
      {{"git", "-C"}, {"git"}, false, true},
  };
  for (const auto& c : cases) {
    auto p = program(c.words);
    // Reads the first word for the message, so every row needs at least one word.
    EXPECT_EQ(p.words, c.program) << c.words[0] << " " << c.words.size();
    EXPECT_EQ(p.by_path, c.by_path) << c.words[0] << " " << c.words.size();
    EXPECT_EQ(p.plain, c.plain) << c.words[0] << " " << c.words.size();
  }
}

// Goes through split_command, which shows that the option check reaches the line's own flag, even
// behind env. Position counts for git: "-c" after diff is plain, before the subcommand it is not.
// Clustered ("-ao") and shortened ("--ext") options are caught too.
TEST(Program, OptionsThatRunProgramsOrWriteFilesAreNotPlain) {
  struct Case {
    std::string line;
    bool plain;
  } cases[] = {
      {"rg -n pattern src", true},
      {"rg --pre ./x.sh pattern", false},
      {"rg --pre=./x.sh pattern", false},
      {"rg --pre-glob '*.pdf' x", false},
      {"tree -a -L 2", true},
      {"tree -o out.txt", false},
      {"tree -ao out.txt", false},
      {"tree -R -H . -L 1", false},
      {"file x", true},
      {"file -C -m x", false},
      {"git diff -c", true},
      {"git log --stat", true},
      {"git diff --output=x", false},
      {"git show --output x", false},
      {"git diff --ext-diff", false},
      {"git diff --ext", false},
      {"git diff --exit-code", true},
      {"git -c a=b status", false},
      {"env rg --pre x y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command(c.line).plain, c.plain) << c.line;
}

// The prefix function skips no options itself, so "git --no-pager log" gives just "git"; suggest
// in decide.cpp passes it the words from program() instead. A second word may hold a colon or
// hyphen but not an underscore, and an empty one leaves a trailing space.
TEST(CommandPrefix, ProgramAndSubcommand) {
  struct Case {
    std::vector<std::string> words;
    std::string prefix;
  } cases[] = {
      {{"/usr/bin/git", "push", "origin"}, "git push"},
      {{"git", "--no-pager", "log"}, "git"},
      {{"cargo", "build_all"}, "cargo"},
      {{"npm", "run:dev", "x"}, "npm run:dev"},
      {{"kubectl", "get-pods"}, "kubectl get-pods"},
      {{"sudo", "rm", "-rf", "/"}, "sudo"},
      {{"/bin/ls"}, "ls"},
      {{"ls", "-la"}, "ls"},
      {{"git", ""}, "git "},
      {{}, ""},
  };
  // The message uses the expected prefix because the last row has no words to print.
  for (const auto& c : cases) EXPECT_EQ(command_prefix(c.words), c.prefix) << c.prefix;
}

}  // namespace
}  // namespace quorbelin::permissions::command
