/*
 * Keeps a per-thread pointer to a slot owned elsewhere and stores a copy of the skip reason
 * through it.
 */
#include "scenario_runner/skip.h"

namespace scenario_runner {
namespace {

thread_local std::optional<std::string>* current_slot = nullptr;

}  // namespace

void mark_skipped(std::string_view reason) {
  if (current_slot != nullptr) *current_slot = std::string(reason);
}

void set_thread_skip_slot(std::optional<std::string>* slot) {
  current_slot = slot;
}

}  // namespace scenario_runner
