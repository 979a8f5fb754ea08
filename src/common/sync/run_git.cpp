#include "sync/run_git.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "fatal/fatal.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "text/text.h"

namespace zun::sync {
namespace {

std::atomic<std::uint64_t> g_watchers_started{0};

// Longer limits are waited for as this one; it keeps the steady clock's
// deadline arithmetic far from overflow.
constexpr std::chrono::nanoseconds kLongestWait =
    std::chrono::hours(24 * 365 * 100);

// Output bytes as text, without a copy when `check`, which has followed
// them as they arrived, finds them valid UTF-8 already.
std::string decode_owned(std::string&& bytes, text::Utf8Check& check) {
  if (check.finish(bytes)) return std::move(bytes);
  return text::decode_utf8_lossy(bytes);
}

// `s` without Unicode white space at either end, trimmed in place.
std::string trim_owned(std::string&& s) {
  const std::string_view kept = text::trim_unicode_whitespace(s);
  const std::size_t front = static_cast<std::size_t>(kept.data() - s.data());
  s.resize(front + kept.size());
  s.erase(0, front);
  return std::move(s);
}

// Added to git's own environment (never to this process's): a credential
// that would need a prompt fails at once as an ordinary failure, instead of
// waiting for an answer nobody can give until the limit passes. git itself
// asks no terminal; Git Credential Manager opens no window or browser.
const std::vector<std::string> kNoPromptEnvironment = {
    "GIT_TERMINAL_PROMPT=0",
    "GCM_INTERACTIVE=never",
};

// ssh told not to ask either: a host key it does not know, or a key's
// passphrase, fails at once (BatchMode) instead of waiting, unseen, for an
// answer until the limit passes. On Windows git's launcher gives the real
// git a hidden console again when it has none, on which ssh would ask.
const char* const kNoPromptSsh = "GIT_SSH_COMMAND=ssh -o BatchMode=yes";

// Whether `text` names core.sshCommand, or may through an include; git's
// names are compared without regard to case.
bool may_set_ssh_command(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("sshcommand") != std::string::npos ||
         lower.find("include") != std::string::npos;
}

bool file_may_set_ssh_command(const std::filesystem::path& path) {
  const auto text = platform::read_file(path);
  return text && may_set_ssh_command(*text);
}

// Whether the user chose an ssh command of their own, for git run with
// `args` (which begin with "-C" and the repository where the engine runs
// it): GIT_SSH_COMMAND or GIT_SSH in the environment, or core.sshCommand
// in the configuration that the environment gives, in the user's own
// configuration files or in the repository's. Cheap and on the safe side:
// no git is started; the files are scanned as text, and one that mentions
// the name anywhere, or includes another file, counts as choosing one. Not
// looked at: the system-wide configuration (whose place depends on how
// git was built).
bool user_chose_ssh_command(std::span<const std::string> args) {
  for (const char* name : {"GIT_SSH_COMMAND", "GIT_SSH"}) {
    if (platform::get_env_native(name)) return true;
  }
  if (const auto parameters = platform::get_env("GIT_CONFIG_PARAMETERS");
      parameters && may_set_ssh_command(*parameters)) {
    return true;
  }
  if (const auto count = platform::get_env("GIT_CONFIG_COUNT")) {
    int n = 0;
    for (char c : *count) {
      if (c < '0' || c > '9' || n > 1000) return true;  // can't tell
      n = n * 10 + (c - '0');
    }
    for (int k = 0; k < n; ++k) {
      const auto key = platform::get_env("GIT_CONFIG_KEY_" + std::to_string(k));
      if (key && may_set_ssh_command(*key)) return true;
    }
  }
  std::vector<std::filesystem::path> files;
  if (const auto global = platform::get_env_native("GIT_CONFIG_GLOBAL")) {
    files.emplace_back(*global);
  } else {
    auto home = platform::get_env_native("HOME");
    if (!home && platform::kWindows) {
      home = platform::get_env_native("USERPROFILE");
    }
    if (home) files.push_back(std::filesystem::path(*home) / ".gitconfig");
    if (const auto xdg = platform::get_env_native("XDG_CONFIG_HOME");
        xdg && !xdg->empty()) {
      files.push_back(std::filesystem::path(*xdg) / "git" / "config");
    } else if (home) {
      files.push_back(std::filesystem::path(*home) / ".config" / "git" /
                      "config");
    }
  }
  if (args.size() >= 2 && args[0] == "-C") {
    const auto repo = platform::path_from_utf8(args[1]);
    files.push_back(repo / ".git" / "config");
    // A worktree or a submodule: .git is a file naming the git directory,
    // whose configuration may be the common one; both may hold it.
    if (const auto link = platform::read_file(repo / ".git")) {
      if (link->starts_with("gitdir: ")) {
        std::string dir = link->substr(8);
        while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) {
          dir.pop_back();
        }
        std::filesystem::path git_dir = platform::path_from_utf8(dir);
        if (git_dir.is_relative()) git_dir = repo / git_dir;
        files.push_back(git_dir / "config");
        files.push_back(git_dir / ".." / ".." / "config");
      }
    }
  }
  for (const auto& file : files) {
    if (file_may_set_ssh_command(file)) return true;
  }
  return false;
}

// The watcher: waits for the completion signal for at most `limit`; when
// it does not come in time (or its sender went away without sending), sets
// `timed_out` and then ends the child with its whole tree, asking first.
void watch(std::future<void> completion, std::chrono::nanoseconds limit,
           std::atomic<bool>& timed_out, platform::Child& child) {
  platform::set_current_thread_name("git-watcher");
  if (completion.wait_for(std::min(limit, kLongestWait)) ==
      std::future_status::ready) {
    try {
      completion.get();
      return;
    } catch (const std::future_error&) {
      // The sending end went away without a signal: handled as the limit.
    }
  }
  timed_out.store(true, std::memory_order_release);
  child.terminate_tree(TERMINATE_GRACE);
}

}  // namespace

std::string debug_string(const GitRunError& error) {
  struct Visitor {
    std::string operator()(const GitRunError::SpawnFailed&) const {
      return "SpawnFailed";
    }
    std::string operator()(const GitRunError::Timeout&) const {
      return "Timeout";
    }
    std::string operator()(const GitRunError::Nonzero& e) const {
      return "Nonzero { stderr: " + text::debug_quoted(e.stderr_text) + " }";
    }
    std::string operator()(const GitRunError::Io& e) const {
      return "Io(" + e.error.debug() + ")";
    }
    std::string operator()(const GitRunError::InvalidBranch& e) const {
      return "InvalidBranch { branch: " + text::debug_quoted(e.branch) + " }";
    }
    std::string operator()(const GitRunError::InvalidPath& e) const {
      return "InvalidPath { path: " + e.path + " }";
    }
  };
  return std::visit(Visitor{}, error.variant());
}

std::uint64_t watcher_threads_started() {
  return g_watchers_started.load(std::memory_order_relaxed);
}

std::expected<GitRunOutput, GitRunError> run_program(
    std::string_view program, std::span<const std::string> args,
    std::optional<std::string_view> input, std::chrono::nanoseconds limit) {
  platform::SpawnOptions options;
  options.stdin_mode =
      input ? platform::StdinMode::kPipe : platform::StdinMode::kNull;
  options.detach = true;
  options.extra_environment = kNoPromptEnvironment;
  if (!user_chose_ssh_command(args)) {
    options.extra_environment.emplace_back(kNoPromptSsh);
  }
  auto spawned = platform::Child::spawn(program, args, options);
  if (!spawned) return std::unexpected(GitRunError::SpawnFailed{});
  platform::Child& child = *spawned;

  std::promise<void> completion;
  std::atomic<bool> timed_out{false};
  std::thread watcher;
  try {
    watcher = std::thread(watch, completion.get_future(), limit,
                          std::ref(timed_out), std::ref(child));
  } catch (const std::system_error& e) {
    child.kill_tree();
    (void)child.wait();
    fatal::raise(std::string("the watcher thread of a git command could not "
                             "start: ") +
                 e.what());
  }
  g_watchers_started.fetch_add(1, std::memory_order_relaxed);

  // On every way out the watcher is joined before the child is reaped (by
  // wait() below or by the Child's destructor). Leaving without a signal
  // (an exception) breaks the promise, which the watcher takes as the
  // limit: the child is terminated rather than waited for without end.
  struct JoinOnExit {
    std::promise<void>& completion;
    std::thread& watcher;
    ~JoinOnExit() {
      if (!watcher.joinable()) return;
      completion = std::promise<void>();
      watcher.join();
    }
  } join_on_exit{completion, watcher};

  if (input) (void)child.write_input(*input);  // failures are ignored
  // Both streams are checked as they arrive, while git writes on.
  text::Utf8Check out_check;
  text::Utf8Check err_check;
  auto captured = child.read_to_end(
      &timed_out,
      [&](const platform::CapturedOutput& so_far) {
        out_check.update(so_far.out);
        err_check.update(so_far.err);
      },
      OUTPUT_AFTER_EXIT_GRACE);
  auto exited = child.wait_exited();

  try {
    completion.set_value();
  } catch (const std::future_error&) {
    // The watcher has ended already; nothing to tell it.
  }
  watcher.join();
  auto exit_code = child.wait();

  if (!captured) return std::unexpected(GitRunError::Io{captured.error()});
  if (!exited) return std::unexpected(GitRunError::Io{exited.error()});
  if (!exit_code) return std::unexpected(GitRunError::Io{exit_code.error()});
  if (timed_out.load(std::memory_order_acquire)) {
    return std::unexpected(GitRunError::Timeout{});
  }
  if (*exit_code != 0) {
    return std::unexpected(GitRunError::Nonzero{
        decode_owned(std::move(captured->err), err_check)});
  }
  return trim_owned(decode_owned(std::move(captured->out), out_check));
}

std::expected<GitRunOutput, GitRunError> run_git(
    std::span<const std::string> args, std::optional<std::string_view> input,
    std::chrono::nanoseconds limit) {
  return run_program("git", args, input, limit);
}

}  // namespace zun::sync
