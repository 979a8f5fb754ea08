#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The git sync engine: push and pull of one branch against the remote
// named origin, with every git command under a time limit and the outcome
// kept in the persisted sync settings.
//
// The module's namespace sits inside `zun` because POSIX declares a global
// function sync(), which a global namespace of that name would collide with
// wherever <unistd.h> is included (the standard library's <atomic> does).
namespace zun::sync {

class GitRunError;  // defined with run_git

// The debug form of an error, e.g. "Timeout" or
// "Nonzero { stderr: \"fatal: ...\\n\" }".
std::string debug_string(const GitRunError& error);

// Publishes `branch` of the working clone at `repo` to origin and records
// the outcome. On success returns nothing; on failure the GitRunError.
std::expected<void, GitRunError> push_branch(std::string_view branch,
                                             const std::filesystem::path& repo);

// Brings `branch` of origin into the working clone at `repo` (stash, fetch,
// rebase) after clearing an unfinished rebase, and records the rebase's
// outcome. On success returns nothing; on failure the GitRunError.
std::expected<void, GitRunError> pull_branch(std::string_view branch,
                                             const std::filesystem::path& repo);

}  // namespace zun::sync
