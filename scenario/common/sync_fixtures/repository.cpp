/*
 * Builds the repositories a scenario works on: a bare one to serve as remote, clones of it, and
 * commits in a working copy. A remote has to exist before clone_remote can copy it, and
 * commit_file needs a repository with a working tree. Steps with their own failure text check the
 * exit code here; the others leave that to git_ok and git_stdout. read_normalized runs no git and
 * answers a failure with empty text.
 */
#include <system_error>
#include <utility>

#include "fatal/fatal.h"
#include "git_process.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sync_fixtures/sync_fixtures.h"
#include "text/text.h"

namespace sync_fixtures {

void init_bare_remote(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    fatal::raise(detail::unexpected_io_error(platform::from_error_code(
        "create directory " + platform::path_to_utf8_lossy(dir), ec)));
  }
  const std::string dir_text = detail::path_text(dir);

  // Older git rejects --initial-branch; its own default branch is fine then,
  // since the scenario asks a clone for the branch name. The first run's
  // output is never shown.
  auto with_flag =
      detail::run_git({"init", "--bare", "--initial-branch=main", dir_text});
  // Only a nonzero exit leads to the second try; a git that can't be started raises here.
  if (!with_flag) {
    fatal::raise("git init --bare spawn failed: " +
                 with_flag.error().message());
  }
  if (with_flag->exit_code == 0) return;

  // Any nonzero exit gets here, not just a rejected flag. A lasting problem with the directory
  // fails again, and this run's standard error is the one reported.
  auto plain = detail::run_git({"init", "--bare", dir_text});
  if (!plain) {
    fatal::raise("git init --bare (no flag) spawn failed: " +
                 plain.error().message());
  }
  if (plain->exit_code != 0) {
    fatal::raise("git init --bare failed: " +
                 text::decode_utf8_lossy(plain->err));
  }
}

void clone_remote(const std::filesystem::path& source,
                  const std::filesystem::path& destination) {
  auto clone = detail::run_git(
      {"clone", detail::path_text(source), detail::path_text(destination)});
  if (!clone)
    fatal::raise("git clone spawn failed: " + clone.error().message());
  if (clone->exit_code != 0) {
    fatal::raise("git clone failed: " + text::decode_utf8_lossy(clone->err));
  }
  // Stored in the clone's own configuration, so commits that other code makes there find an
  // identity even under GitEnvGuard, which empties the global one.
  git_ok(destination, {"config", "user.email", std::string(kFixtureEmail)});
  git_ok(destination, {"config", "user.name", std::string(kFixtureName)});
}

std::string commit_file(const std::filesystem::path& repo,
                        std::string_view file, std::string_view contents,
                        std::string_view message) {
  if (auto written = platform::write_file(repo / file, contents); !written) {
    fatal::raise(detail::unexpected_io_error(written.error()));
  }
  // git runs with -C repo, so the relative name means the same file that was just written.
  git_ok(repo, {"add", std::string(file)});

  // The identity on the command line too, so the commit does not depend on
  // the clone's configuration.
  const GitOutput commit =
      git_in(repo, {"-c", "user.email=" + std::string(kFixtureEmail), "-c",
                    "user.name=" + std::string(kFixtureName), "commit", "-m",
                    std::string(message)});
  if (commit.exit_code != 0) {
    fatal::raise("git commit failed in " +
                 text::debug_quoted(platform::path_to_utf8_lossy(repo)) + ": " +
                 text::decode_utf8_lossy(commit.err));
  }
  // HEAD names the new commit only once the commit has succeeded, so this has to come last.
  return git_stdout(repo, {"rev-parse", "--short", "HEAD"});
}

std::string read_normalized(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  std::string out;
  out.reserve(bytes->size());
  const std::string& in = *bytes;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Only a CR directly before LF is dropped: "a\r\r\nb" becomes "a\r\nb". The bounds test keeps
    // a CR that ends the text.
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i];
  }
  return out;
}

}  // namespace sync_fixtures
