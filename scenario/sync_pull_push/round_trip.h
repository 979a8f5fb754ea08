#pragma once

namespace sync_pull_push {

// The round trip through the sync engine: a commit pushed from clone A with
// push_branch reaches the bare remote and clone B; a commit pushed from
// clone B reaches clone A through pull_branch; and the persisted sync
// settings record no failure afterwards. Everything happens in a temporary
// directory that serves as the product home meanwhile. Without a runnable
// git it writes a skip line to standard error and returns.
//
// Returns normally when the scenario passed or skipped; raises the fatal
// error with the failing check's message and position otherwise. In every
// case ZUN_HOME is back to its previous state before the temporary
// directory is removed.
void sync_pull_push_round_trip();

}  // namespace sync_pull_push
