/*
 * Parses a pair of limits, picks the pair that belongs to a kind, and grades a run time against
 * it.
 */
#include "scenario_runner/time_limits.h"

#include "scenario_runner/options.h"

namespace scenario_runner {

std::optional<TimeThreshold> parse_time_threshold(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto warn = parse_u64(text.substr(0, comma));
  auto critical = parse_u64(text.substr(comma + 1));
  // Milliseconds beyond what a duration holds are no sensible limit.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 53;
  // Bounding the critical time bounds the warn time too, as it is not above it, so both casts
  // below keep their values.
  if (!warn || !critical || *warn > *critical || *critical > kMax) {
    return std::nullopt;
  }
  return TimeThreshold{
      std::chrono::milliseconds(static_cast<std::int64_t>(*warn)),
      std::chrono::milliseconds(static_cast<std::int64_t>(*critical))};
}

std::optional<TimeThreshold> TimeThresholds::for_kind(Kind kind) const {
  switch (kind) {
    case Kind::kUnit:
      return unit;
    case Kind::kIntegration:
      return integration;
    case Kind::kDocumentation:
      return documentation;
    case Kind::kUnknown:
      break;
  }
  return std::nullopt;
}

TimeLevel time_level(std::chrono::nanoseconds time,
                     const std::optional<TimeThreshold>& threshold) {
  if (!threshold) return TimeLevel::kNormal;
  // Tested first, since a time above critical is usually above warn as well. With limits of 50 and
  // 100 ms, exactly 100 ms gives kWarn and one nanosecond more gives kCritical.
  if (time > threshold->critical) return TimeLevel::kCritical;
  if (time > threshold->warn) return TimeLevel::kWarn;
  return TimeLevel::kNormal;
}

}  // namespace scenario_runner
