#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The order of a shuffled run, a fixed function of the seed and the number
// of scenarios.
namespace scenario_runner {

// SplitMix64: the state advances by 0x9E3779B97F4A7C15 and each value is
// the advanced state mixed (xor-shift 30, multiply 0xBF58476D1CE4E5B9,
// xor-shift 27, multiply 0x94D049BB133111EB, xor-shift 31).
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();

 private:
  std::uint64_t state_;
};

// The positions 0..count-1 in shuffled order: a Fisher-Yates shuffle from
// the last position down, position i swapped with position
// next() % (i + 1) of a SplitMix64 started at `seed`.
std::vector<std::size_t> shuffled_order(std::size_t count, std::uint64_t seed);

}  // namespace scenario_runner
