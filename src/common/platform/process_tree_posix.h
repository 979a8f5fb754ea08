#pragma once
// Private to the POSIX process facility (process_posix.cpp, which starts,
// reads and waits for a child, and process_tree_posix.cpp, which keeps
// and ends the children's trees): a child's tree, the registry a kill and
// a stop go through, and how a tree is asked to end, killed and waited for.

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "platform/shared.h"

namespace platform::process_trees {

// A child's tree: the child, whether it leads a process group of its own,
// and (under the registry's lock) whether the tree has been killed.
struct Tree {
  pid_t pid = 0;
  bool group = false;
  bool killed = false;
  int slot = -1;  // its entry in the signal handler's copy, or -1
};

// The trees of the children that are not reaped yet: each group is named
// by its leader, our child, whose id can't be taken by another process
// until it is reaped. An entry is removed under the lock before the child
// is reaped, so a kill through this list never reaches another process or
// group.
using Registry = shared::TreeRegistry<Tree>;
inline Registry& registry() { return Registry::instance(); }

// Adds `tree` to the registry, and to the copy a signal handler reads
// (detail::end_all_trees_at_once); under the registry's lock.
void register_tree(Registry& all, Tree& tree);

// Takes `tree` out of the registry and the handler's copy; under its lock.
void unregister_tree(Registry& all, Tree& tree);

// Ends everything in `tree`: its group, if any, and the child itself (also
// in case it has left its group).
void kill_tree_of(const Tree& tree);

// Makes this process the reaper of the orphans among its descendants (on
// Linux), once: the processes of a killed tree whose parent went first come
// here rather than to init, so they can be reaped as soon as they have
// ended, and an ended group is seen to be empty at once. (A descendant
// that left its tree and ends while this process runs stays a zombie until
// this process ends.)
void become_subreaper();

// Waits until process group `group`, whose leader is reaped, has no
// process left, reaping those that have come to this process, or until
// `deadline`. While a process of the group exists, even one waiting to be
// reaped, no other group can take its id.
void wait_group_gone(pid_t group,
                     std::chrono::steady_clock::time_point deadline);

// Asks the processes of a tree to end (SIGTERM), each once, from the
// tree's leaves up. At the first look, the processes without a running
// child in the tree are asked: a tree asked so mostly ends on its own, as a
// process whose child ended sees that child fail and exits through its
// ordinary clean-up (git removes a quarantine of pushed objects on its own
// exit, not on a signal). A process of that first look that has then slept
// for `kSettle` without a running child is asked too (one that does not
// notice its child's end, or waits for something else); time in which it
// runs, or waits for a processor or the disk, does not count, so a clean-up
// that a loaded machine slows down is not cut short. With `everyone`, every
// process of the first look that still runs is asked. Processes started
// after the first look, such as those of a clean-up, are not asked.
class LeavesFirst {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSettle = std::chrono::milliseconds(50);

  // One look at `tree` at `now`. Without /proc, the group and the child are
  // asked at the first look. False when no process of the tree runs any
  // more.
  bool ask(const Tree& tree, Clock::time_point now, bool everyone);

 private:
  // A process of the first look: since when it has slept without a running
  // child (max while it has one), and whether it has been asked.
  struct Original {
    pid_t pid;
    Clock::time_point childless_since;
    bool asked;
  };
  bool looked_ = false;
  std::vector<Original> originals_;
};

}  // namespace platform::process_trees
