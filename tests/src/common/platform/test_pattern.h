#pragma once

#include <cstddef>

namespace test_pattern {

// Byte `i` of the child's `pattern:N` output. It depends on its position, so
// bytes lost, repeated or moved anywhere in a capture show.
inline char byte_at(std::size_t i) {
  return static_cast<char>((i * 31 + i / 65521) % 251);
}

}  // namespace test_pattern
