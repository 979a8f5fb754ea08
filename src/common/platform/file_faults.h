#pragma once

#include <string>
#include <string_view>
#include <vector>

// A seam for tests of failing file-system calls, in the manner of a
// fault-injecting environment. Armed on a thread, the functions of files.h
// called on that thread count the system calls they make and fail the
// chosen one as the plan says; the code under test sees exactly what the
// system would have returned. Unarmed (always, outside tests) it costs one
// thread-local load per system call and changes nothing.
//
// On Windows the seam is not wired in: arming it there injects nothing.
namespace platform::file_faults {

struct Plan {
  // The 1-based number of the call to fail, counted from arming; 0 fails
  // none (to count the calls of an operation).
  int fail_at = 0;
  // The error number the call fails with (EINTR included).
  int error = 0;
  // For a read or write at `fail_at`: move one byte instead of failing.
  // Other calls at that number run normally.
  bool short_count = false;
  // Every call from `fail_at` on fails, not that one only.
  bool persistent = false;
};

// Arms `plan` on the calling thread for its lifetime. Not nestable.
class Armed {
 public:
  explicit Armed(Plan plan);
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  ~Armed();

  // The names of the system calls made so far, in order ("open", "read",
  // "rename", ...).
  const std::vector<std::string>& calls() const { return calls_; }
  // What each of those calls worked on, at the same places: the path of
  // an open (marked "+" when it may create the file, "!" when it must),
  // mkdir, unlink or fsync, "<from>\n<to>" for a rename or link; empty
  // for a call that works on a descriptor the open before named.
  const std::vector<std::string>& subjects() const { return subjects_; }
  // The names of the calls that were made to fail or fall short.
  const std::vector<std::string>& injected() const { return injected_; }

 private:
  friend struct Hook;
  Plan plan_;
  std::vector<std::string> calls_;
  std::vector<std::string> subjects_;
  std::vector<std::string> injected_;
};

namespace detail {

// What the seam decides for the next system call.
struct Decision {
  int error = 0;             // fail with this error number
  bool short_count = false;  // move one byte only
};

// Called by the platform layer before each system call it makes, with
// what the call works on (see Armed::subjects).
Decision next_call(const char* name, std::string_view subject = {});

}  // namespace detail
}  // namespace platform::file_faults
