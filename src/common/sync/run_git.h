#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

// Running one git command under a time limit.
namespace zun::sync {

// The limit of push, stash, fetch and rebase.
inline constexpr std::chrono::seconds GIT_TIMEOUT{30};
// The limit of the rebase abort that clears an interrupted rebase.
inline constexpr std::chrono::seconds REBASE_ABORT_TIMEOUT{5};
// How long output is still read once git itself has exited: a process git
// started that keeps its pipes open (a daemon a hook left) delays the
// result by this much at most.
inline constexpr std::chrono::milliseconds OUTPUT_AFTER_EXIT_GRACE{300};
// At the limit, how long git and what it started have, once asked to end,
// to remove their temporary files before they are killed: long enough for
// that clean-up on a machine whose processors are busy with other work. A
// tree that ends sooner is not waited for; only a process that ignores the
// request costs the whole grace.
inline constexpr std::chrono::milliseconds TERMINATE_GRACE{2000};

// The limit of a question the engine asks git about a repository (its ssh
// settings, the state of its work tree).
inline constexpr std::chrono::seconds GIT_QUESTION_TIMEOUT{5};

// The variables that point git at another repository, or at parts of one:
// what `git rev-parse --local-env-vars` lists (the union over git's
// versions), without GIT_CONFIG_PARAMETERS and GIT_CONFIG_COUNT, the `-c`
// settings, which git itself passes on when it works in another repository
// (a submodule's, for instance). They are removed from the environment of
// every git the engine starts, so that `-C` alone says which repository it
// works on; nothing else of this process's environment is removed for that.
inline constexpr std::string_view REPOSITORY_VARIABLES[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// The ssh program an engine's git would run and how it would call it, each
// as the user set it: in the environment, and in the configuration as git
// itself reports it (`git config`, every file git reads included).
struct SshSettings {
  std::optional<std::string> ssh_command_env = {};     // GIT_SSH_COMMAND
  std::optional<std::string> ssh_env = {};             // GIT_SSH
  std::optional<std::string> variant_env = {};         // GIT_SSH_VARIANT
  std::optional<std::string> ssh_command_config = {};  // core.sshCommand
  std::optional<std::string> variant_config = {};      // ssh.variant
};

// What the engine adds to git's environment so that ssh can't wait on a
// question nobody sees (on Windows, git's launcher gives git a hidden
// console, on which ssh would ask), given the user's `settings`:
// - no ssh command chosen anywhere: GIT_SSH_COMMAND="ssh -o BatchMode=yes"
//   and GIT_SSH_VARIANT=ssh (the command is OpenSSH, whatever variant the
//   configuration names for another program);
// - a command the user chose, which git calls as plink or putty (the
//   variant set so, or a plink program when no variant is set):
//   GIT_SSH_VARIANT=tortoiseplink, the variant for which git passes
//   plink's -batch (plink's arguments, and no question asked);
// - any other command the user chose: nothing; it is never replaced.
std::vector<std::string> no_prompt_ssh_environment(const SshSettings& settings);

// What a successful command printed on standard output, decoded as UTF-8
// (each invalid sequence replaced by U+FFFD) and trimmed of Unicode white
// space at both ends.
using GitRunOutput = std::string;

// How a git command, or a push or pull, failed.
class GitRunError {
 public:
  // The child could not be started; the system's error is dropped.
  struct SpawnFailed {};
  // The time limit passed and the child was terminated.
  struct Timeout {};
  // The child exited with a code other than 0. `stderr_text` is its
  // standard error decoded as UTF-8 with replacement, not trimmed.
  struct Nonzero {
    std::string stderr_text;
  };
  // Reading the child's output or waiting for its exit failed.
  struct Io {
    platform::SystemError error;
  };
  // A push or pull was refused before any process started, because git
  // would not take the branch name for that one branch: it is empty, begins
  // with "-" (an option) or "+" (a forced refspec), holds ':', '*' or '^'
  // (a refspec naming another destination or a deletion, a pattern, a
  // negative refspec), none of which a branch name may hold, or is "@" or
  // "HEAD", which git reads as the branch checked out.
  struct InvalidBranch {
    std::string branch;
  };
  // A push or pull was refused before any process started, because the
  // repository path can't reach git exactly (on Windows a path that is not
  // valid Unicode; a path holding NUL). `path` is the path's debug form: in
  // double quotes, each byte of what is not Unicode written \xHH (on Windows
  // an unpaired surrogate in its three-byte form).
  struct InvalidPath {
    std::string path;
  };

  using Variant = std::variant<SpawnFailed, Timeout, Nonzero, Io, InvalidBranch,
                               InvalidPath>;

  template <typename T>
  requires(std::is_constructible_v<Variant, T&&> &&
           !std::is_same_v<std::remove_cvref_t<T>, GitRunError>)
      GitRunError(T&& value)  // NOLINT: implicit from each variant
      : value_(std::forward<T>(value)) {}

  const Variant& variant() const { return value_; }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  // The variant's value when it is a T, else nullptr.
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

 private:
  Variant value_;
};

// The debug form of an error: "SpawnFailed", "Timeout",
// "Nonzero { stderr: \"fatal: ...\\n\" }", "Io(Os { ... })",
// "InvalidBranch { branch: \"-x\" }" or "InvalidPath { path: \"...\" }";
// texts are in their quoted debug form (the path as it is held).
std::string debug_string(const GitRunError& error);

// Runs `git`, found through the executable search path, with `args` after
// the program name, in a new session (no controlling terminal), with the
// working directory of this process and its environment, changed for git
// alone (this process's own stays as it is):
// - without REPOSITORY_VARIABLES;
// - with GIT_TERMINAL_PROMPT=0 and GCM_INTERACTIVE=never (a credential that
//   would need a prompt fails at once);
// - without SSH_ASKPASS and SSH_ASKPASS_REQUIRE (an askpass program this
//   process inherited, such as a desktop's or Git Bash's window, which ssh
//   and git would ask), and, unless GIT_ASKPASS is set, with GIT_ASKPASS
//   set empty, which tells git to ask no askpass program at all (not even
//   core.askPass). A GIT_ASKPASS that is set is the user's own choice, such
//   as a program that prints a token, and is kept;
// - on Windows, for a command that may reach a remote (push, fetch, pull,
//   ls-remote, clone), with no_prompt_ssh_environment of the user's ssh
//   settings, the configuration part asked of git first (`git config` in
//   the repository that `args` name with "-C", limit GIT_QUESTION_TIMEOUT;
//   when git can't answer, nothing is added).
// When `input` is given it is written to the
// child's standard input, which is then closed; otherwise standard input
// is the null device. When `limit` passes, a watcher thread asks git and
// every process it started (its tree) to end, and ends them after
// TERMINATE_GRACE (Child::terminate_tree; on POSIX SIGTERM, then SIGKILL);
// the limit covers the delivery of the input too.
// Output is read to its end, or until OUTPUT_AFTER_EXIT_GRACE after git
// itself has exited, whichever comes first: once git has exited, its exit
// code is the result, even while a process it started (a daemon a hook
// left) keeps the pipes open; what that process writes after the grace is
// not part of the output.
// On success (exit code 0, limit not passed) returns the trimmed standard
// output; standard error is dropped. On failure returns SpawnFailed (no
// thread is started), Timeout (whatever the exit code), Nonzero or Io.
// Returns only after the child has exited and been reaped and the watcher
// has been joined; after a timeout, also only once no process of the tree
// runs any more (for at most about 2 seconds more; ordinarily as soon as
// the tree has ended, within TERMINATE_GRACE and a few milliseconds of the
// limit). A process that has
// left the tree (see process.h) and still holds git's pipes is not waited
// for once git has been ended.
// Raises the fatal error when the watcher thread cannot be started.
std::expected<GitRunOutput, GitRunError> run_git(
    std::span<const std::string> args, std::optional<std::string_view> input,
    std::chrono::nanoseconds limit);

// run_git, with standard output returned as the bytes git wrote, neither
// decoded nor trimmed: for answers that are paths, which on POSIX need not
// be UTF-8.
std::expected<std::string, GitRunError> run_git_bytes(
    std::span<const std::string> args, std::optional<std::string_view> input,
    std::chrono::nanoseconds limit);

// run_git with another program in place of `git`; run_git is this with
// "git". For measurements and tests of the runner itself.
std::expected<GitRunOutput, GitRunError> run_program(
    std::string_view program, std::span<const std::string> args,
    std::optional<std::string_view> input, std::chrono::nanoseconds limit);

// How many watcher threads the runner has started in this process.
std::uint64_t watcher_threads_started();

}  // namespace zun::sync
