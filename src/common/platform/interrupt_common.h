#pragma once
// Private to this library: the part of the stop handling that does not
// depend on the system, for the handlers of interrupt_posix.cpp and
// interrupt_windows.cpp.

namespace platform::detail {

// The work of a stop, done once, off the signal handler: marks the stop as
// begun, ends every child's tree and waits for them (end_all_children),
// then removes every directory registered with RemovedOnStop. Returns when
// that is done; the caller then ends the program.
void run_stop();

// POSIX (process_posix.cpp): for a request that ends the program at once,
// ends the tree of every Child not yet reaped as kill_tree does, without
// waiting and without a lock. Safe in a signal handler.
void end_all_trees_at_once();

}  // namespace platform::detail
