#pragma once

#include <optional>
#include <string>
#include <string_view>

// A scenario that could check nothing (a tool it needs is missing) still
// passes: the console formats and the exit status show a pass. It tells
// the runner why it checked nothing, and the JUnit report marks its case
// skipped with that reason, so that CI can tell such a run from a real pass.
namespace scenario_runner {

// Marks the calling scenario as having checked nothing, for `reason` (the
// last mark counts). Kept only when the scenario then passes. Outside a
// scenario the runner runs (no slot chosen on this thread) it does nothing.
void mark_skipped(std::string_view reason);

// For the runner: where the calling thread's mark goes (nullptr: nowhere).
// The slot must outlive the choice.
void set_thread_skip_slot(std::optional<std::string>* slot);

}  // namespace scenario_runner
