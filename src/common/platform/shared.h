#pragma once
// Private to this library: what the POSIX and the Windows halves of its
// facilities share, written once (shared.cpp). Nothing here includes a
// system header.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::shared {

// environment: a name that no system accepts for a variable: empty, or
// holding '=' or NUL.
bool is_valid_env_name(std::string_view name);

// files: a random suffix of 12 letters and digits for a new file's name,
// from a generator seeded once per thread by the system's random source.
std::string random_name_suffix();

// console: writes `text` to the C stream `file` and flushes it; the C
// library's error (errno) when either fails.
std::expected<void, SystemError> write_c_stream(std::FILE* file,
                                                std::string_view text);

// files: writes all of `data` through `write_some(bytes, count)`, which
// writes a part of the `count` bytes and returns how many it wrote, or a
// negative number when it fails. Each call is asked for at most 1 GiB,
// which every system's single write takes. False on the first failure,
// whose error the system keeps (errno, GetLastError).
template <typename WriteSome>
bool write_all(std::string_view data, WriteSome write_some) {
  constexpr std::size_t kLargestWrite = std::size_t{1} << 30;
  while (!data.empty()) {
    const auto wrote =
        write_some(data.data(), std::min(data.size(), kLargestWrite));
    if (wrote < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// files: the context of the error for a path that names a special file (a
// pipe, a socket, a device, a console) where a regular file is needed.
std::string not_regular_context(const std::string& context);

// loopback: "{what} 127.0.0.1:{port}", the context of a socket error.
std::string with_loopback_port(const char* what, std::uint16_t port);

// process: how often read_to_end looks at `stop_after_exit` while the
// pipes stay quiet.
inline constexpr int kStopCheckIntervalMs = 20;

// process: the size asked for each output pipe, so that a fast writer can
// run ahead between two reads.
inline constexpr int kPipeBytes = 1024 * 1024;

// process: how long a wait for the processes of a killed tree lasts at
// most.
inline constexpr auto kTreeGoneLimit = std::chrono::seconds(2);

// process: the trees of the children a kill or a stop must reach, `Tree`
// being each half's record of one child's tree. Entries are added and
// removed under `mutex`, which a kill through the list holds throughout.
// Never destroyed: a stop may come while static objects are destroyed.
template <typename Tree>
struct TreeRegistry {
  std::mutex mutex;
  std::vector<Tree*> trees;

  static TreeRegistry& instance() {
    static TreeRegistry* const all = new TreeRegistry;
    return *all;
  }
};

// process: the capacity for a capture buffer of `capacity` that must hold
// `needed` bytes. Room grows fourfold, which copies a third of what
// doubling would, to a power of two, so the sizes do not depend on how the
// reads happened to split the output; room never written costs no memory.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed);

// backtrace: appends the line of frame `index`, "  {index}: {where}\n".
void append_frame_line(std::string& out, int index, std::string_view where);

}  // namespace platform::shared
