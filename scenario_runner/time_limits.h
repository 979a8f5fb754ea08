#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "scenario_runner/scenario_runner.h"

// The run-time thresholds of scenarios, per kind: above the warn time the
// time shown by `report-time` is yellow, above the critical time red, and
// under `ensure-time` a scenario over its critical time fails.
namespace scenario_runner {

struct TimeThreshold {
  std::chrono::milliseconds warn{0};
  std::chrono::milliseconds critical{0};
};

// Reads "WARN_MS,CRITICAL_MS": two unsigned decimal numbers of
// milliseconds (as parse_u64 reads them) around one comma, the warn time
// not above the critical time. Returns nothing for any other text.
std::optional<TimeThreshold> parse_time_threshold(std::string_view text);

struct TimeThresholds {
  TimeThreshold unit{std::chrono::milliseconds(50),
                     std::chrono::milliseconds(100)};
  TimeThreshold integration{std::chrono::milliseconds(500),
                            std::chrono::milliseconds(1000)};
  TimeThreshold documentation{std::chrono::milliseconds(500),
                              std::chrono::milliseconds(1000)};

  // The threshold of a scenario of `kind`; none for the unknown kind.
  std::optional<TimeThreshold> for_kind(Kind kind) const;
};

// How a run time compares with a threshold (strictly above each limit).
enum class TimeLevel { kNormal, kWarn, kCritical };
TimeLevel time_level(std::chrono::nanoseconds time,
                     const std::optional<TimeThreshold>& threshold);

}  // namespace scenario_runner
