#include "sync/sync.h"

#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "settings_store/settings_store.h"
#include "text/text.h"

namespace zun::sync {
namespace {

namespace fs = std::filesystem;

// A branch git would read as an option, or no branch at all.
bool is_refused_branch(std::string_view branch) {
  return branch.empty() || branch.front() == '-';
}

// The path as text for git's command line; what cannot be represented as
// Unicode becomes U+FFFD.
std::string path_text(const fs::path& path) {
  return platform::path_to_utf8_lossy(path);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool holds_rebase(const fs::path& git_dir) {
  return path_exists(git_dir / "rebase-merge") ||
         path_exists(git_dir / "rebase-apply");
}

std::expected<void, GitRunError> refused(std::string_view branch) {
  return std::unexpected(GitRunError::InvalidBranch{std::string(branch)});
}

}  // namespace

std::expected<void, GitRunError> push_branch(std::string_view branch,
                                             const fs::path& repo) {
  if (is_refused_branch(branch)) return refused(branch);
  const std::vector<std::string> args = {"-C", path_text(repo), "push",
                                         "origin", std::string(branch)};
  auto result = run_git(args, std::nullopt, GIT_TIMEOUT);
  record_sync_outcome(result);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<void, GitRunError> pull_branch(std::string_view branch,
                                             const fs::path& repo) {
  if (is_refused_branch(branch)) return refused(branch);
  (void)recover_interrupted_rebase(repo);
  const std::string dir = path_text(repo);
  const std::string name(branch);

  const std::vector<std::string> stash = {"-C", dir, "stash",
                                          "--include-untracked"};
  (void)run_git(stash, std::nullopt, GIT_TIMEOUT);

  const std::vector<std::string> fetch = {"-C", dir, "fetch", "origin", name};
  if (auto fetched = run_git(fetch, std::nullopt, GIT_TIMEOUT); !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }

  const std::vector<std::string> rebase = {"-C", dir,      "rebase",
                                           "-X", "theirs", "origin/" + name};
  auto rebased = run_git(rebase, std::nullopt, GIT_TIMEOUT);
  record_sync_outcome(rebased);
  if (!rebased) return std::unexpected(std::move(rebased.error()));
  return {};
}

bool recover_interrupted_rebase(const fs::path& repo) {
  const bool in_progress =
      holds_rebase(repo / ".git") || linked_gitdir_rebase_in_progress(repo);
  if (!in_progress) return false;
  const std::vector<std::string> abort = {"-C", path_text(repo), "rebase",
                                          "--abort"};
  (void)run_git(abort, std::nullopt, REBASE_ABORT_TIMEOUT);
  count_rebase_abort();
  return true;
}

bool linked_gitdir_rebase_in_progress(const fs::path& repo) {
  const fs::path dot_git = repo / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(dot_git, ec)) return false;
  const auto contents = platform::read_file(dot_git);
  if (!contents || !text::is_valid_utf8(*contents)) return false;

  constexpr std::string_view kKey = "gitdir:";
  std::string_view rest = *contents;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view()
                                             : rest.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = text::trim_unicode_whitespace(line);
    if (!line.starts_with(kKey)) continue;
    const std::string_view target =
        text::trim_unicode_whitespace(line.substr(kKey.size()));
    // A path holding NUL names no directory: the system would read it only
    // up to the NUL, which is some other path.
    if (target.find('\0') != std::string_view::npos) continue;
    // An absolute target replaces `repo` in the join; a relative one is
    // taken from it, whatever this process's working directory is.
    if (holds_rebase(repo / platform::path_from_utf8(target))) return true;
  }
  return false;
}

void count_rebase_abort() {
  (void)settings_store::update_sync_settings(
      [](settings_store::SyncSettings& settings) {
        if (settings.recovered_aborts !=
            std::numeric_limits<std::uint32_t>::max()) {
          ++settings.recovered_aborts;
        }
      });
}

}  // namespace zun::sync
