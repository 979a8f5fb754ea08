#pragma once

#include <span>

#include "scenario_runner/scenario_runner.h"

namespace sync_pull_push {

// The scenario entry: holds the process-wide serialisation lock of key ""
// while the round trip runs, and returns success whenever the body returns.
// A failing check leaves it by the fatal error, the lock released.
scenario_runner::EntryResult round_trip_entry();

// The program's scenario table: the round trip alone.
std::span<const scenario_runner::Descriptor> scenario_table();

}  // namespace sync_pull_push
