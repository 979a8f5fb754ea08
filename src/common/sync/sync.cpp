#include "sync/sync.h"

#include <algorithm>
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

// A branch name that git would not take for that one branch: none at all,
// an option ("-"), a forced refspec ("+main" force-pushes main), a refspec
// with another destination or a deletion (':'), a pattern ('*') or a
// negative refspec ('^'), and "@" and "HEAD", which git reads as the
// current branch ("@" is a valid branch name, yet `git push origin @`
// pushes the branch checked out). git allows none of these characters in a
// branch name, and the other characters that it refuses mean nothing else
// to it.
bool is_refused_branch(std::string_view branch) {
  return branch.empty() || branch.front() == '-' || branch.front() == '+' ||
         branch == "@" || branch == "HEAD" ||
         branch.find_first_of(":*^") != std::string_view::npos;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool holds_rebase(const fs::path& git_dir) {
  return path_exists(git_dir / "rebase-merge") ||
         path_exists(git_dir / "rebase-apply");
}

// The git directories that the lines "gitdir: {path}" of `repo`/.git name,
// when that is a regular file of UTF-8 text (white space around both
// allowed; a relative path is taken from `repo`). A value holding NUL names
// none.
std::vector<fs::path> linked_gitdirs(const fs::path& repo) {
  std::vector<fs::path> found;
  const fs::path dot_git = repo / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(dot_git, ec)) return found;
  const auto contents = platform::read_file(dot_git);
  if (!contents || !text::is_valid_utf8(*contents)) return found;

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
    found.push_back(repo / platform::path_from_utf8(target));
  }
  return found;
}

// The entries that mark a rebase in progress in the clone at `repo`: its
// .git/rebase-merge and .git/rebase-apply, and those of the git directories
// its .git file names, each that exists.
std::vector<fs::path> rebase_entries(const fs::path& repo) {
  std::vector<fs::path> git_dirs = linked_gitdirs(repo);
  git_dirs.insert(git_dirs.begin(), repo / ".git");
  std::vector<fs::path> entries;
  for (const fs::path& git_dir : git_dirs) {
    for (const char* name : {"rebase-merge", "rebase-apply"}) {
      if (path_exists(git_dir / name)) entries.push_back(git_dir / name);
    }
  }
  return entries;
}

// The file the engine puts into the state directory of a rebase of its own
// that did not finish (a conflict, the time limit). git removes the whole
// directory when that rebase ends in any way, so the mark names this one
// rebase and never one started after it.
constexpr std::string_view kOwnRebaseMark = "sync-engine-rebase";

// Whether a file at `path` exists and holds more than white space.
bool has_content(const fs::path& path) {
  const auto contents = platform::read_file(path);
  return contents && !text::trim_unicode_whitespace(*contents).empty();
}

// Whether the rebase that `entry` (a rebase-merge or rebase-apply) marks
// belongs to the user: a complete state directory, which git writes before
// it changes anything (the branch in head-name, the new base in onto), that
// carries no mark of the engine; and every `git am` session, which uses
// rebase-apply too (its "applying" file says so). An entry that is no
// directory or lacks that state (empty, or half-written by a git ended
// while it wrote it) holds nothing of anybody's to keep.
bool is_users_rebase(const fs::path& entry) {
  std::error_code ec;
  if (!fs::is_directory(entry, ec)) return false;
  if (path_exists(entry / kOwnRebaseMark)) return false;
  if (path_exists(entry / "applying")) return true;
  return has_content(entry / "head-name") && has_content(entry / "onto");
}

// Marks every rebase in progress in the clone at `repo` as the engine's:
// called right after the engine's own rebase failed, which left them, when
// none was in progress as it began.
// A mark that can't be written is dropped: the rebase then counts as the
// user's and is left alone.
void mark_own_rebases(const fs::path& repo) {
  for (const fs::path& entry : rebase_entries(repo)) {
    std::error_code ec;
    if (!fs::is_directory(entry, ec)) continue;
    (void)platform::write_file(
        entry / kOwnRebaseMark,
        "left unfinished by the sync engine's pull; the next pull aborts it\n");
  }
}

std::expected<void, GitRunError> refused(std::string_view branch) {
  return std::unexpected(GitRunError::InvalidBranch{std::string(branch)});
}

// `repo` as git's argument after "-C", exactly (platform::path_to_argument),
// or the InvalidPath error when no argument can carry it.
std::expected<std::string, GitRunError> repo_argument(const fs::path& repo) {
  auto dir = platform::path_to_argument(repo);
  if (!dir) {
    // The error's context is the path's debug form.
    return std::unexpected(
        GitRunError::InvalidPath{std::move(dir.error().context)});
  }
  return std::move(*dir);
}

}  // namespace

std::expected<void, GitRunError> push_branch(std::string_view branch,
                                             const fs::path& repo) {
  if (is_refused_branch(branch)) return refused(branch);
  auto dir = repo_argument(repo);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::vector<std::string> args = {"-C", std::move(*dir), "push",
                                         "origin", std::string(branch)};
  auto result = run_git(args, std::nullopt, GIT_TIMEOUT);
  record_sync_outcome(result);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<void, GitRunError> pull_branch(std::string_view branch,
                                             const fs::path& repo) {
  if (is_refused_branch(branch)) return refused(branch);
  auto dir_argument = repo_argument(repo);
  if (!dir_argument) return std::unexpected(std::move(dir_argument.error()));
  (void)recover_interrupted_rebase(repo);
  const std::string dir = std::move(*dir_argument);
  const std::string name(branch);
  const std::vector<std::string> rebase = {"-C", dir,      "rebase",
                                           "-X", "theirs", "origin/" + name};

  // The user's rebase is left as it is: nothing is stashed or fetched, and
  // git's rebase refuses to start while another is in progress, saying so
  // ("It seems that there is already a rebase-merge directory", or that
  // `git am` is in progress). That refusal is the pull's outcome.
  if (user_rebase_in_progress(repo)) {
    auto refused_rebase = run_git(rebase, std::nullopt, GIT_TIMEOUT);
    record_sync_outcome(refused_rebase);
    if (!refused_rebase)
      return std::unexpected(std::move(refused_rebase.error()));
    return {};
  }

  const std::vector<std::string> stash = {"-C", dir, "stash",
                                          "--include-untracked"};
  (void)run_git(stash, std::nullopt, GIT_TIMEOUT);

  const std::vector<std::string> fetch = {"-C", dir, "fetch", "origin", name};
  if (auto fetched = run_git(fetch, std::nullopt, GIT_TIMEOUT); !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }

  // git starts no rebase while another is in progress, so what a failed
  // rebase leaves is the engine's only when nothing was there as it began:
  // a rebase the user started meanwhile (during the stash or the fetch)
  // refuses the engine's and stays the user's.
  const bool none_before = rebase_entries(repo).empty();
  auto rebased = run_git(rebase, std::nullopt, GIT_TIMEOUT);
  if (!rebased && none_before) mark_own_rebases(repo);
  record_sync_outcome(rebased);
  if (!rebased) return std::unexpected(std::move(rebased.error()));
  return {};
}

bool recover_interrupted_rebase(const fs::path& repo) {
  const std::vector<fs::path> entries = rebase_entries(repo);
  const bool in_progress = !entries.empty();
  if (!in_progress) return false;
  if (std::any_of(entries.begin(), entries.end(), is_users_rebase)) {
    return false;
  }
  auto dir = platform::path_to_argument(repo);
  if (!dir) return false;  // no git can be pointed at it
  const std::vector<std::string> abort = {"-C", std::move(*dir), "rebase",
                                          "--abort"};
  (void)run_git(abort, std::nullopt, REBASE_ABORT_TIMEOUT);
  count_rebase_abort();
  return true;
}

bool user_rebase_in_progress(const fs::path& repo) {
  const std::vector<fs::path> entries = rebase_entries(repo);
  return std::any_of(entries.begin(), entries.end(), is_users_rebase);
}

bool linked_gitdir_rebase_in_progress(const fs::path& repo) {
  const std::vector<fs::path> git_dirs = linked_gitdirs(repo);
  return std::any_of(git_dirs.begin(), git_dirs.end(), holds_rebase);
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
