// The person's login-shell environment, captured once per process.
//
// An application started from a desktop launcher does not inherit what the person's shell
// start-up files set (PATH additions, tool managers, API keys). The first caller of `login_env`
// runs the login shell once, as the leader of a new session, with a script that prints its
// environment between two random markers; everyone else waits for that one capture.
//
//   auto node = environment::find_program("node");        // on the login PATH
//   auto key = environment::login_var("OPENAI_API_KEY");  // login value, else this process's
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbelin::system::environment {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The captured (name, value) pairs in the order the shell printed them; empty when the capture was
// skipped (QUORBELIN_LOGIN_ENV is set in this process) or failed. Blocks until the capture ends.
std::shared_ptr<const Pairs> login_env();

// The login value of `name` when captured (nullopt when it was captured empty); otherwise this
// process's value when set, UTF-8 and non-empty.
std::optional<std::string> login_var(std::string_view name);

// The login PATH when captured non-empty, else this process's PATH.
std::optional<std::string> search_path();

// The first executable file `name` in the folders of search_path().
std::optional<std::filesystem::path> find_program(std::string_view name);

// Non-empty, not starting with an ASCII digit, only ASCII letters, digits and "_".
bool is_name(std::string_view text);

// ---- the capture, exposed for tests and diagnostics ----------------------------------------

struct ProbeLimits {
  // How long one run of a shell may take to print both markers; then its group is killed.
  std::chrono::milliseconds deadline{10'000};
  // How long a shell that printed both markers may take to exit before its group is killed.
  std::chrono::milliseconds linger{5'000};
};

// The login shell (else $SHELL), then "/bin/zsh", "/bin/bash", "/bin/sh".
std::vector<std::string> candidate_shells();

// Tries each candidate in turn (a shell that is neither POSIX nor fish is replaced by the bash on
// this process's PATH) and returns the first shell's merged environment.
std::optional<Pairs> read_login_env(const std::vector<std::string>& candidates, const ProbeLimits& limits = {});

// All runs of one shell ("-l -i -c", and "-i -c" for bash; "-l -c" when both fail), merged: the
// first run's values win, PATH gains the later runs' extra entries.
std::optional<Pairs> read_shell(const std::string& shell, const ProbeLimits& limits = {});

// One run of `shell` with `flags` and the marker script.
std::optional<Pairs> probe(const std::string& shell, const std::vector<std::string>& flags,
                           const ProbeLimits& limits = {});

// The printed environment to pairs: the NUL-separated output of `env -0`, or plain `env` output
// with multi-line values kept together. Drops names that fail is_name, the shell's own
// bookkeeping (_, PWD, SHLVL, OLDPWD), the probe's variables and QUORBELIN_* names.
Pairs parse(std::string_view text);

}  // namespace quorbelin::system::environment
