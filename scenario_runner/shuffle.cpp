/*
 * Turns a seed into a repeatable permutation, a 64-bit generator driving the swaps over a list of
 * positions.
 */
#include "scenario_runner/shuffle.h"

#include <numeric>
#include <utility>

namespace scenario_runner {

std::uint64_t SplitMix64::next() {
  state_ += 0x9E3779B97F4A7C15u;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

std::vector<std::size_t> shuffled_order(std::size_t count, std::uint64_t seed) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  SplitMix64 random(seed);
  // Ends at 1, where the position left could only swap with itself; counts 0 and 1 draw nothing.
  for (std::size_t i = count; i > 1; --i) {
    const std::size_t j = static_cast<std::size_t>(random.next() % i);
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

}  // namespace scenario_runner
