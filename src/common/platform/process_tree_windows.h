#pragma once
// Private to the Windows process facility (process_windows.cpp, which
// starts, reads and waits for a child, and process_tree_windows.cpp, which
// keeps and ends the children's trees): a child's tree, the registry a
// kill and a stop go through, and how a tree is ended and waited for.

#include <chrono>

#include "platform/shared.h"
#include "platform/windows_support.h"

namespace platform::process_trees {

// A child's tree: its job (null where the child has none), the child's
// process, and (under the registry's lock) whether the tree has been
// killed. `by_parent`: the child should have had a job but runs without
// one, so its tree is found by parent process ids.
struct Tree {
  HANDLE job = nullptr;
  HANDLE process = nullptr;
  bool killed = false;
  bool by_parent = false;
};

// The trees of the children whose handles are open. An entry is removed
// under the lock before its handles are closed, so a kill through this list
// never uses a closed handle.
using Registry = shared::TreeRegistry<Tree>;
inline Registry& registry() { return Registry::instance(); }

// Ends everything in `tree`: the job's processes, the processes descended
// from the child where it should have had a job, or the process alone.
void kill_tree_of(const Tree& tree);

// Waits until no process of `tree` runs, or `deadline` passes.
void wait_tree_gone(const Tree& tree,
                    std::chrono::steady_clock::time_point deadline);

}  // namespace platform::process_trees
