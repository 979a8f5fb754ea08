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

// Set for git when GIT_ASKPASS is not: an empty GIT_ASKPASS tells git to
// ask no askpass program, neither core.askPass nor SSH_ASKPASS.
const char* const kNoAskpass = "GIT_ASKPASS=";

// Removed from git's environment: the variables that point it at another
// repository, and the askpass program of ssh (which git asks too when
// GIT_ASKPASS and core.askPass are not set), a window this process merely
// inherited.
const std::vector<std::string> kRemovedEnvironment = [] {
  std::vector<std::string> names(std::begin(REPOSITORY_VARIABLES),
                                 std::end(REPOSITORY_VARIABLES));
  names.emplace_back("SSH_ASKPASS");
  names.emplace_back("SSH_ASKPASS_REQUIRE");
  return names;
}();

// The git commands that may reach a remote, and so run ssh.
constexpr std::string_view kRemoteCommands[] = {"push", "fetch", "pull",
                                                "ls-remote", "clone"};

// The first word of a command line, as git splits one (quotes group, a
// backslash outside single quotes takes the next character).
std::string first_word(std::string_view line) {
  std::string word;
  std::size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t' ||
                              line[at] == '\n' || line[at] == '\r')) {
    ++at;
  }
  char quote = 0;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (quote == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      break;
    }
    if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && at + 1 < line.size()) {
      word += line[++at];
    } else {
      word += c;
    }
  }
  return word;
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Whether git would call `program` as plink when no variant is set: its
// base name is plink, with or without .exe, in any case.
bool is_plink_program(std::string_view program) {
  const std::size_t slash = program.find_last_of("/\\");
  const std::string base = lower_ascii(
      slash == std::string_view::npos ? program : program.substr(slash + 1));
  return base == "plink" || base == "plink.exe";
}

// The command that `args` run, after the leading "-C DIR" and "-c NAME=VALUE"
// options, or nothing.
std::optional<std::string_view> git_command(std::span<const std::string> args) {
  std::size_t at = 0;
  while (at + 1 < args.size() && (args[at] == "-C" || args[at] == "-c")) {
    at += 2;
  }
  if (at >= args.size()) return std::nullopt;
  return std::string_view(args[at]);
}

std::optional<std::string> env_text(const char* name) {
  auto value = platform::get_env(name);
  if (value) return std::move(*value);
  if (value.error().kind == platform::EnvLookupError::Kind::kNotUnicode) {
    return std::move(value.error().raw);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> no_prompt_ssh_environment(
    const SshSettings& settings) {
  // git's order: GIT_SSH_COMMAND, then core.sshCommand (command lines), then
  // GIT_SSH (a program), then plain ssh.
  std::optional<std::string> program;
  if (settings.ssh_command_env) {
    program = first_word(*settings.ssh_command_env);
  } else if (settings.ssh_command_config) {
    program = first_word(*settings.ssh_command_config);
  } else if (settings.ssh_env) {
    program = *settings.ssh_env;
  }
  if (!program) {
    return {"GIT_SSH_COMMAND=ssh -o BatchMode=yes", "GIT_SSH_VARIANT=ssh"};
  }
  const std::optional<std::string>& variant =
      settings.variant_env ? settings.variant_env : settings.variant_config;
  const bool plink = variant && *variant != "auto"
                         ? *variant == "plink" || *variant == "putty"
                         : is_plink_program(*program);
  if (plink) return {"GIT_SSH_VARIANT=tortoiseplink"};
  return {};
}

namespace {

std::expected<std::string, GitRunError> run_raw(
    std::string_view program, std::span<const std::string> args,
    std::optional<std::string_view> input, std::chrono::nanoseconds limit,
    bool decode, const std::vector<std::string>& extra_environment);

// The user's ssh settings for git run with `args`: the environment's, and
// the configuration's as `program config` reports them in the repository
// that the leading "-C DIR" options name. Nothing when git could not say.
std::optional<SshSettings> ssh_settings(std::string_view program,
                                        std::span<const std::string> args) {
  SshSettings settings;
  settings.ssh_command_env = env_text("GIT_SSH_COMMAND");
  settings.ssh_env = env_text("GIT_SSH");
  settings.variant_env = env_text("GIT_SSH_VARIANT");
  if (settings.ssh_command_env) return settings;  // it comes first

  std::vector<std::string> question;
  for (std::size_t at = 0; at + 1 < args.size() && args[at] == "-C"; at += 2) {
    question.push_back(args[at]);
    question.push_back(args[at + 1]);
  }
  for (const char* word : {"config", "-z", "--get-regexp",
                           "^(core\\.sshcommand|ssh\\.variant)$"}) {
    question.emplace_back(word);
  }
  std::vector<std::string> extra = kNoPromptEnvironment;
  extra.emplace_back(kNoAskpass);
  auto answer = run_raw(program, question, std::nullopt, GIT_QUESTION_TIMEOUT,
                        false, extra);
  if (!answer) {
    // Exit code 1 with nothing written: none of the names is set.
    const auto* nonzero = answer.error().get_if<GitRunError::Nonzero>();
    if (nonzero == nullptr || !nonzero->stderr_text.empty())
      return std::nullopt;
    return settings;
  }
  // Each entry is NAME, a line end and the value, ended by NUL; the last
  // entry of a name is the one git uses.
  std::string_view rest = *answer;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    const std::size_t newline = entry.find('\n');
    const std::string name = lower_ascii(entry.substr(0, newline));
    const std::string value(newline == std::string_view::npos
                                ? std::string_view()
                                : entry.substr(newline + 1));
    if (name == "core.sshcommand") settings.ssh_command_config = value;
    if (name == "ssh.variant") settings.variant_config = value;
  }
  return settings;
}

// What the engine adds to the environment of git run with `args`.
std::vector<std::string> added_environment(std::string_view program,
                                           std::span<const std::string> args) {
  std::vector<std::string> extra = kNoPromptEnvironment;
  if (!platform::get_env_native("GIT_ASKPASS")) extra.emplace_back(kNoAskpass);
  if (!platform::kWindows) return extra;
  const auto command = git_command(args);
  if (!command ||
      std::find(std::begin(kRemoteCommands), std::end(kRemoteCommands),
                *command) == std::end(kRemoteCommands)) {
    return extra;
  }
  if (const auto settings = ssh_settings(program, args)) {
    for (std::string& entry : no_prompt_ssh_environment(*settings)) {
      extra.push_back(std::move(entry));
    }
  }
  return extra;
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

namespace {

std::expected<std::string, GitRunError> run_raw(
    std::string_view program, std::span<const std::string> args,
    std::optional<std::string_view> input, std::chrono::nanoseconds limit,
    bool decode, const std::vector<std::string>& extra_environment) {
  platform::SpawnOptions options;
  options.stdin_mode =
      input ? platform::StdinMode::kPipe : platform::StdinMode::kNull;
  options.detach = true;
  options.extra_environment = extra_environment;
  options.removed_environment = kRemovedEnvironment;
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
  if (!decode) return std::move(captured->out);
  return trim_owned(decode_owned(std::move(captured->out), out_check));
}

}  // namespace

std::expected<GitRunOutput, GitRunError> run_program(
    std::string_view program, std::span<const std::string> args,
    std::optional<std::string_view> input, std::chrono::nanoseconds limit) {
  return run_raw(program, args, input, limit, true,
                 added_environment(program, args));
}

std::expected<GitRunOutput, GitRunError> run_git(
    std::span<const std::string> args, std::optional<std::string_view> input,
    std::chrono::nanoseconds limit) {
  return run_program("git", args, input, limit);
}

std::expected<std::string, GitRunError> run_git_bytes(
    std::span<const std::string> args, std::optional<std::string_view> input,
    std::chrono::nanoseconds limit) {
  return run_raw("git", args, input, limit, false,
                 added_environment("git", args));
}

}  // namespace zun::sync
