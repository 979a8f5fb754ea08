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
// as well. A branch that is empty or begins with "-" is refused with
// InvalidBranch before any process starts, and nothing is recorded.
std::expected<void, GitRunError> push_branch(std::string_view branch,
                                             const std::filesystem::path& repo);

// Brings `branch` of origin into the working clone at `repo`: clears an
// unfinished rebase (recover_interrupted_rebase), stashes local changes and
// untracked files (result dropped), fetches the branch and rebases the
// current branch onto origin/{branch} with the local side winning content
// conflicts. Only the rebase's outcome is recorded. On success returns
// nothing; on failure the fetch's error (not recorded) or the rebase's.
// A branch that is empty or begins with "-" is refused with InvalidBranch
// before anything is done, and nothing is recorded.
std::expected<void, GitRunError> pull_branch(std::string_view branch,
                                             const std::filesystem::path& repo);

// When a rebase is in progress in the clone at `repo` (its .git holds
// rebase-merge or rebase-apply, or its .git file names a git directory that
// does), runs `git rebase --abort` (limit REBASE_ABORT_TIMEOUT, result
// dropped), counts the abort with count_rebase_abort and returns true.
// Otherwise does nothing and returns false.
bool recover_interrupted_rebase(const std::filesystem::path& repo);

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
