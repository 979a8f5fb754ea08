#include "sync/sync.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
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

// The entries that mark a rebase in progress in `git_dir`: its
// rebase-merge and rebase-apply, each that exists.
std::vector<fs::path> rebase_entries(const fs::path& git_dir) {
  std::vector<fs::path> entries;
  for (const char* name : {"rebase-merge", "rebase-apply"}) {
    if (path_exists(git_dir / name)) entries.push_back(git_dir / name);
  }
  return entries;
}

// The file the engine puts into the state directory of a rebase of its own
// that did not finish (a conflict, the time limit). git removes the whole
// directory when that rebase ends in any way, so the mark names this one
// rebase and never one started after it. Its line "state HEX" holds
// work_tree_state as the rebase left the clone.
constexpr std::string_view kOwnRebaseMark = "sync-engine-rebase";
constexpr std::string_view kStateKey = "state ";

// Whether a file at `path` exists and holds more than white space.
bool has_content(const fs::path& path) {
  const auto contents = platform::read_file(path);
  return contents && !text::trim_unicode_whitespace(*contents).empty();
}

// A NUL-separated record of `git status --porcelain=v2 -z`: its path, or
// nothing for a record that names none.
std::optional<std::string_view> status_path(std::string_view record) {
  std::size_t fields = 0;
  if (record.starts_with("1 ")) fields = 8;
  if (record.starts_with("2 ")) fields = 9;
  if (record.starts_with("u ")) fields = 10;
  if (record.starts_with("? ")) fields = 1;
  if (fields == 0) return std::nullopt;
  std::size_t at = 0;
  for (std::size_t k = 0; k < fields; ++k) {
    at = record.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  return record.substr(at);
}

void hash_bytes(std::uint64_t& hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
}

// A digest of what the work tree and the index of the clone that `dir` (the
// argument after "-C") names hold beside its HEAD, as git reports it (git
// status, every untracked file listed, the index's object names), with the
// bytes of every file listed: it changes when anything there is edited,
// added, staged or removed. Nothing when git can't say.
std::optional<std::string> work_tree_state(const std::string& dir) {
  const std::vector<std::string> top_question = {"-C", dir, "rev-parse",
                                                 "--show-toplevel"};
  auto top_text =
      run_git_bytes(top_question, std::nullopt, GIT_QUESTION_TIMEOUT);
  if (!top_text) return std::nullopt;
  while (!top_text->empty() &&
         (top_text->back() == '\n' || top_text->back() == '\r')) {
    top_text->pop_back();
  }
  const fs::path top = platform::path_from_utf8(*top_text);
  const std::vector<std::string> status_question = {"-C",
                                                    dir,
                                                    "--no-optional-locks",
                                                    "status",
                                                    "--porcelain=v2",
                                                    "-z",
                                                    "--untracked-files=all",
                                                    "--no-renames",
                                                    "--ignore-submodules=none"};
  const auto status =
      run_git_bytes(status_question, std::nullopt, GIT_QUESTION_TIMEOUT);
  if (!status) return std::nullopt;

  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a, 64 bits
  hash_bytes(hash, *status);
  std::string_view rest = *status;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    const auto path = status_path(record);
    if (!path) continue;
    const fs::path file = top / platform::path_from_utf8(*path);
    std::error_code ec;
    std::string contents = "<none>";
    if (fs::is_symlink(fs::symlink_status(file, ec))) {
      contents =
          "<link>" + platform::path_to_utf8_lossy(fs::read_symlink(file, ec));
    } else if (fs::is_regular_file(file, ec)) {
      auto read = platform::read_file(file);
      if (!read) return std::nullopt;
      contents = "<file>" + std::move(*read);
    }
    hash_bytes(hash, std::string(1, '\0') + std::string(*path) + '\0');
    hash_bytes(hash, std::to_string(contents.size()) + ":");
    hash_bytes(hash, contents);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int shift = 60; shift >= 0; shift -= 4) {
    hex += kHex[(hash >> shift) & 0xF];
  }
  return hex;
}

// Whose the rebase that `entry` (a rebase-merge or rebase-apply) marks is.
enum class RebaseOwner {
  kNobody,  // no rebase's state: not a directory, or half-written
  kEngine,  // the engine's own, the clone as the rebase left it
  kUser,    // the user's, or the engine's with changes made since it stopped
};

// A complete state directory, which git writes before it changes anything
// (the branch in head-name, the new base in onto), without the engine's
// mark is the user's, and so is every `git am` session, which uses
// rebase-apply too (its "applying" file says so). One with the engine's
// mark is the engine's only while the work tree and the index hold what
// that rebase left there (work_tree_state as the mark recorded it):
// anything changed since, or a state that can't be compared, leaves it to
// the user, whose changes an abort would reset. An entry that is no
// directory or lacks that state (empty, or half-written by a git ended
// while it wrote it) holds nothing of anybody's to keep.
RebaseOwner rebase_owner(const fs::path& entry, const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(entry, ec)) return RebaseOwner::kNobody;
  if (const auto mark = platform::read_file(entry / kOwnRebaseMark)) {
    const std::size_t at = mark->find(kStateKey);
    if (at == std::string::npos) return RebaseOwner::kUser;
    const std::string recorded = mark->substr(at + kStateKey.size(), 16);
    const auto now = work_tree_state(dir);
    return now && *now == recorded ? RebaseOwner::kEngine : RebaseOwner::kUser;
  }
  if (path_exists(entry / "applying")) return RebaseOwner::kUser;
  return has_content(entry / "head-name") && has_content(entry / "onto")
             ? RebaseOwner::kUser
             : RebaseOwner::kNobody;
}

bool any_users(const std::vector<fs::path>& entries, const std::string& dir) {
  return std::any_of(entries.begin(), entries.end(), [&](const fs::path& e) {
    return rebase_owner(e, dir) == RebaseOwner::kUser;
  });
}

// Marks every rebase in progress in `git_dir` as the engine's, with the
// state its clone (`dir`, the argument after "-C") is left in: called right
// after the engine's own rebase failed, which left them, when none was in
// progress as it began. A mark that can't be written is dropped: the rebase
// then counts as the user's and is left alone; so does one whose state git
// could not report.
void mark_own_rebases(const fs::path& git_dir, const std::string& dir) {
  const std::vector<fs::path> entries = rebase_entries(git_dir);
  if (entries.empty()) return;
  const auto state = work_tree_state(dir);
  std::string mark =
      "left unfinished by the sync engine's pull; the next pull aborts it "
      "unless the work tree or the index changed since\n";
  if (state) mark += std::string(kStateKey) + *state + "\n";
  for (const fs::path& entry : entries) {
    std::error_code ec;
    if (!fs::is_directory(entry, ec)) continue;
    (void)platform::write_file(entry / kOwnRebaseMark, mark);
  }
}

// The recovery of pull_branch and recover_interrupted_rebase for the clone
// whose git directory is `git_dir` and whose argument after "-C" is `dir`.
bool recover_in(const fs::path& git_dir, const std::string& dir) {
  const std::vector<fs::path> entries = rebase_entries(git_dir);
  if (entries.empty() || any_users(entries, dir)) return false;
  const std::vector<std::string> abort = {"-C", dir, "rebase", "--abort"};
  (void)run_git(abort, std::nullopt, REBASE_ABORT_TIMEOUT);
  count_rebase_abort();
  return true;
}

// The git directory of the clone whose argument after "-C" is `dir`, as
// git itself answers (find_git_directory).
std::expected<fs::path, GitRunError> ask_git_directory(const std::string& dir) {
  const std::vector<std::string> question = {"-C", dir, "rev-parse",
                                             "--absolute-git-dir"};
  auto answer = run_git_bytes(question, std::nullopt, GIT_QUESTION_TIMEOUT);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // git ends the path with one line end; a path on POSIX may end with
  // another, which is the path's own. A Windows path holds neither.
  std::string path = std::move(*answer);
  if (path.ends_with('\n')) path.pop_back();
  if (platform::kWindows) {
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
      path.pop_back();
    }
  }
  fs::path git_dir = platform::path_from_utf8(path);
  // git answers with a path from the root (on Windows one without a drive,
  // from the root of the current drive, is taken as well). Anything else,
  // such as nothing at all, names no directory the engine could look into:
  // taken from this process's working directory, it would be another one.
  if (path.empty() || path.find('\0') != std::string::npos ||
      !git_dir.has_root_directory()) {
    return std::unexpected(GitRunError::Nonzero{
        "git rev-parse --absolute-git-dir answered with no absolute path: " +
        text::debug_bytes(path) + "\n"});
  }
  return git_dir;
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
  const std::string dir = std::move(*dir_argument);
  // Without git's word for where the rebase state is, neither the engine's
  // rebase nor the user's can be told, so nothing is done: git refuses to
  // work there (not a repository, one it does not trust) or did not answer
  // in time. The question's error is returned and not recorded, as the
  // fetch's is.
  const auto git_dir = ask_git_directory(dir);
  if (!git_dir) return std::unexpected(std::move(git_dir.error()));
  (void)recover_in(*git_dir, dir);
  const std::string name(branch);
  const std::vector<std::string> rebase = {"-C", dir,      "rebase",
                                           "-X", "theirs", "origin/" + name};

  // The user's rebase is left as it is: nothing is stashed or fetched, and
  // git's rebase refuses to start while another is in progress, saying so
  // ("It seems that there is already a rebase-merge directory", or that
  // `git am` is in progress). That refusal is the pull's outcome.
  if (any_users(rebase_entries(*git_dir), dir)) {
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
  const bool none_before = rebase_entries(*git_dir).empty();
  auto rebased = run_git(rebase, std::nullopt, GIT_TIMEOUT);
  if (!rebased && none_before) mark_own_rebases(*git_dir, dir);
  record_sync_outcome(rebased);
  if (!rebased) return std::unexpected(std::move(rebased.error()));
  return {};
}

bool recover_interrupted_rebase(const fs::path& repo) {
  auto dir = platform::path_to_argument(repo);
  if (!dir) return false;  // no git can be pointed at it
  const auto git_dir = ask_git_directory(*dir);
  return git_dir && recover_in(*git_dir, *dir);
}

bool user_rebase_in_progress(const fs::path& repo) {
  auto dir = platform::path_to_argument(repo);
  if (!dir) return false;
  const auto git_dir = ask_git_directory(*dir);
  return git_dir && any_users(rebase_entries(*git_dir), *dir);
}

std::expected<fs::path, GitRunError> find_git_directory(const fs::path& repo) {
  auto dir = repo_argument(repo);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return ask_git_directory(*dir);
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
