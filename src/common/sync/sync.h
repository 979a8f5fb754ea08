#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "sync/outcome.h"
#include "sync/run_git.h"

// The git sync engine: push and pull of one branch against the remote
// named origin, with every git command under a time limit and the outcome
// kept in the persisted sync settings.
//
// The module's namespace sits inside `zun` because POSIX declares a global
// function sync(), which a global namespace of that name would collide with
// wherever <unistd.h> is included (the standard library's <atomic> does).
namespace zun::sync {

// Publishes `branch` of the working clone at `repo` to origin
// (`git -C repo push origin branch`, limit GIT_TIMEOUT) and records the
// outcome. On success returns nothing; on failure the GitRunError, recorded
// as well. A branch name that git would not take for that one branch
// (empty, beginning with "-" or "+", holding ':', '*' or '^', "@" or
// "HEAD"; see GitRunError::InvalidBranch) is refused with InvalidBranch,
// and a `repo` that can't reach git exactly (platform::path_to_argument)
// with InvalidPath, before any process starts; nothing is recorded then.
std::expected<void, GitRunError> push_branch(std::string_view branch,
                                             const std::filesystem::path& repo);

// Brings `branch` of origin into the working clone at `repo`: clears an
// unfinished rebase of the engine's own (recover_interrupted_rebase),
// stashes local changes and untracked files (result dropped), fetches the
// branch and rebases the current branch onto origin/{branch} with the local
// side winning content conflicts. Only the rebase's outcome is recorded.
// A rebase that the engine's rebase leaves unfinished (a conflict, the time
// limit) gets the engine's mark in its state directory, with a digest of
// what the work tree and the index then hold; when a rebase was in progress
// already as the engine's began (one the user started during the stash or
// the fetch), git refused the engine's, and nothing is marked.
// While a rebase of the user's is in progress (user_rebase_in_progress),
// nothing is stashed or fetched: the rebase is run all the same, and git
// refuses it without touching anything, saying that a rebase (or `git am`)
// is in progress; that Nonzero is recorded and returned.
// The rebase state is looked for in the git directory that git itself
// names for `-C repo` (find_git_directory), asked first, so a subdirectory
// of a work tree, a linked worktree and a submodule are handled as a
// clone's top is. When git can't name it (not a repository, one git
// refuses to work in, the question's limit), nothing is aborted, stashed,
// fetched or rebased, and the question's error is returned, not recorded.
// On success returns nothing; on failure the question's or the fetch's
// error (not recorded) or the rebase's. A branch or `repo` refused as by
// push_branch gives InvalidBranch or InvalidPath before anything is done, and
// nothing is recorded.
std::expected<void, GitRunError> pull_branch(std::string_view branch,
                                             const std::filesystem::path& repo);

// When a rebase is in progress in the clone at `repo` (rebase-merge or
// rebase-apply in its git directory, find_git_directory) and none of them
// is the user's (see user_rebase_in_progress), runs `git rebase --abort`
// (limit REBASE_ABORT_TIMEOUT, result dropped), counts the abort with
// count_rebase_abort and returns true. Such a rebase is one that carries
// the engine's mark while the work tree and the index hold just what that
// rebase left there (nothing edited, staged, added or removed since, as
// git status and the files' bytes show), or an entry that holds no
// rebase's state: not a directory, or without a branch (head-name) or new
// base (onto), as when git was ended while it wrote them. Otherwise does
// nothing and returns false, also when `repo` can't reach git exactly or
// git names no git directory for it (find_git_directory fails).
bool recover_interrupted_rebase(const std::filesystem::path& repo);

// True when a rebase that the user started, or that the user has worked in
// since, is in progress in the clone at `repo`: a rebase-merge or
// rebase-apply directory in its git directory whose state is complete (a
// branch in head-name, a new base in onto) and that carries no mark of the
// engine's; one with the engine's mark where the work tree or the index
// changed since it was written (or git can't report them, or the mark
// holds no state); and every `git am` session (rebase-apply/applying). git
// removes the directory, mark and all, when a rebase ends in any way, so a
// mark never outlives the engine's rebase it was written for. False when
// git names no git directory for `repo` (find_git_directory fails).
bool user_rebase_in_progress(const std::filesystem::path& repo);

// The git directory that git uses when it is run with `-C repo`, as the
// engine runs it: git's own answer to `git -C repo rev-parse
// --absolute-git-dir` (run_git, limit GIT_QUESTION_TIMEOUT), so the user's
// setup counts as it does for every other command of the engine
// (GIT_CEILING_DIRECTORIES, GIT_DISCOVERY_ACROSS_FILESYSTEM,
// safe.directory, a .git file, a linked worktree's or a submodule's git
// directory). When git can't answer, its error: Nonzero with git's words
// (not a repository, a repository that git refuses to work in), Timeout,
// SpawnFailed, Io; also Nonzero when the answer is no path from the root.
// InvalidPath, before any process starts, for a `repo` that can't reach
// git exactly.
std::expected<std::filesystem::path, GitRunError> find_git_directory(
    const std::filesystem::path& repo);

// True when `repo`/.git is a regular file, valid UTF-8, with a line
// "gitdir: {path}" (white space around both allowed; a relative path is
// taken from `repo`) whose directory holds rebase-merge or rebase-apply.
// A gitdir value holding a NUL byte names no directory. False in every
// other case, unreadable files included.
bool linked_gitdir_rebase_in_progress(const std::filesystem::path& repo);

// Raises the stored recovered_aborts by one (at most 4294967295), read,
// changed and saved under the settings lock, so no count of another process
// is lost. When the settings can't be read nothing is counted; a failure to
// save is dropped; the fatal errors of the product home are not caught.
void count_rebase_abort();

}  // namespace zun::sync
