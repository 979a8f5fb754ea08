#pragma once
// Private to this library: the part of the stop handling that does not
// depend on the system, for the handlers of interrupt_posix.cpp and
// interrupt_windows.cpp.

#include <chrono>

namespace platform::detail {

// The work of a stop, done once, off the signal handler: marks the stop as
// begun, ends every child's tree and waits for them (end_all_children),
// then removes every directory registered with RemovedOnStop. Returns when
// that is done; the caller then ends the program.
//
// A directory that can't be removed at once (a process ended a moment ago,
// or a virus scanner, still holds a file in it) is tried again: five times
// 10 ms apart, and with `removal_until` for as long as that time has not
// come, so a stop that the system gives a fixed time can spend what is
// left of it there.
void run_stop();
void run_stop(std::chrono::steady_clock::time_point removal_until);

// POSIX (process_tree_posix.cpp): for a request that ends the program at once,
// ends the tree of every Child not yet reaped as kill_tree does, without
// waiting and without a lock. Safe in a signal handler.
void end_all_trees_at_once();

}  // namespace platform::detail
