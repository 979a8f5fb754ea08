#include "sync_pull_push/scenario_table.h"

#include <array>
#include <string_view>

#include "platform/system.h"
#include "scenario_runner/serial_lock.h"
#include "sync_pull_push/round_trip.h"

namespace sync_pull_push {
namespace {

// The body's source file, relative to the project root, with the
// platform's separator.
constexpr std::string_view kRoundTripSource =
    platform::kWindows ? "scenario\\sync_pull_push\\round_trip.cpp"
                       : "scenario/sync_pull_push/round_trip.cpp";

// Where round_trip.cpp declares the body: the span of its name, lines and
// columns counted from 1, the end column just past the name.
constexpr scenario_runner::Descriptor kRoundTrip{
    .name = "sync_pull_push_round_trip",
    .ignored = false,
    .ignore_message = std::nullopt,
    .source_path = kRoundTripSource,
    .start_line = 30,
    .start_column = 6,
    .end_line = 30,
    .end_column = 31,
    .expected_failure = {},
    .kind = scenario_runner::Kind::kIntegration,
    .compile_fail = false,
    .no_run = false,
    .entry = &round_trip_entry,
};

constexpr std::array kTable{kRoundTrip};

}  // namespace

scenario_runner::EntryResult round_trip_entry() {
  const scenario_runner::SerialGuard lock{""};
  sync_pull_push_round_trip();
  return {};
}

std::span<const scenario_runner::Descriptor> scenario_table() { return kTable; }

}  // namespace sync_pull_push
