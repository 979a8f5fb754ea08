/*
 * Runs git as a child process and hands back its exit code and both outputs. Except for the
 * git_on_path check, every run goes through detail::run_git, which splits failures in two: a
 * failed start comes back as an error for the caller to word, while a failed read or wait raises
 * at once. git_in adds the directory to the arguments, and git_ok and git_stdout build on it by
 * raising on a nonzero exit code.
 */
#include <utility>

#include "fatal/fatal.h"
#include "git_process.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "sync_fixtures/sync_fixtures.h"
#include "text/text.h"

namespace sync_fixtures {
namespace detail {

std::string path_text(const std::filesystem::path& path) {
  auto text = platform::path_to_utf8(path);
  if (!text) {
    // The error's context is the path's debug form.
    fatal::raise("path is not valid Unicode: " + text.error().context);
  }
  // Dereferencing gives an lvalue, so without the move the string would be copied.
  return std::move(*text);
}

std::expected<GitOutput, platform::SystemError> run_git(
    const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.stdin_mode = platform::StdinMode::kNull;
  options.stdout_mode = platform::OutputMode::kPipe;
  options.stderr_mode = platform::OutputMode::kPipe;
  auto child = platform::Child::spawn("git", args, options);
  if (!child) {
    platform::SystemError error = std::move(child.error());
    error.context.clear();
    return std::unexpected(std::move(error));
  }
  // Reading comes before waiting: a child that fills a pipe blocks until someone empties it, so
  // waiting first could hang both sides.
  auto output = child->read_to_end();
  if (!output) fatal::raise(unexpected_io_error(output.error()));
  auto code = child->wait();
  if (!code) fatal::raise(unexpected_io_error(code.error()));
  // A nonzero exit code is still a result here, not an error; init_bare_remote relies on that to
  // try a second time.
  return GitOutput{*code, std::move(output->out), std::move(output->err)};
}

std::string unexpected_io_error(const platform::SystemError& error) {
  return "unexpected I/O error: " + error.message();
}

}  // namespace detail

namespace {

// "git {args} failed in {dir}: {stderr}".
[[noreturn]] void raise_run_failure(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args,
                                    const GitOutput& output) {
  std::string message = "git ";
  message += text::debug_list(args);
  message += " failed in ";
  message += text::debug_quoted(platform::path_to_utf8_lossy(dir));
  message += ": ";
  message += text::decode_utf8_lossy(output.err);
  fatal::raise(std::move(message));
}

}  // namespace

bool git_on_path() {
  platform::SpawnOptions options;
  options.stdin_mode = platform::StdinMode::kInherit;
  options.stdout_mode = platform::OutputMode::kDiscard;
  options.stderr_mode = platform::OutputMode::kDiscard;
  const std::string version = "--version";
  auto child = platform::Child::spawn("git", {&version, 1}, options);
  if (!child) return false;
  // Both outputs are discarded, so there is no pipe to empty before the wait.
  auto code = child->wait();
  return code && *code == 0;
}

GitOutput git_in(const std::filesystem::path& dir,
                 const std::vector<std::string>& args) {
  // For example, args {"add", "a.txt"} run as git -C dir add a.txt; the two extra places are for
  // -C and the directory.
  std::vector<std::string> full;
  full.reserve(args.size() + 2);
  full.push_back("-C");
  full.push_back(detail::path_text(dir));
  full.insert(full.end(), args.begin(), args.end());
  auto output = detail::run_git(full);
  if (!output) fatal::raise("git spawn failed: " + output.error().message());
  return std::move(*output);
}

void git_ok(const std::filesystem::path& dir,
            const std::vector<std::string>& args) {
  const GitOutput output = git_in(dir, args);
  if (output.exit_code != 0) raise_run_failure(dir, args, output);
}

std::string git_stdout(const std::filesystem::path& dir,
                       const std::vector<std::string>& args) {
  const GitOutput output = git_in(dir, args);
  if (output.exit_code != 0) raise_run_failure(dir, args, output);
  const std::string decoded = text::decode_utf8_lossy(output.out);
  // Trimming drops the line end git prints, so commit_file can return the id as it is.
  return std::string(text::trim_unicode_whitespace(decoded));
}

}  // namespace sync_fixtures
