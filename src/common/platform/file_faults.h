#pragma once

#include <functional>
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
// The calls are those of each half: on POSIX the system calls ("open",
// "read", "rename", ...) and error numbers from errno; on Windows the Win32
// file calls ("CreateFileW", "WriteFile", "ReplaceFileW", ...) and Win32
// error codes. A ReplaceFileW failed with ERROR_UNABLE_TO_MOVE_REPLACEMENT_2
// leaves the files in the state the system documents for it (the old file
// under the backup name); see files_windows.cpp.
namespace platform::file_faults {

struct Plan {
  // The 1-based number of the call to fail, counted from arming; 0 fails
  // none (to count the calls of an operation).
  int fail_at = 0;
  // The error number the call fails with (EINTR included); on Windows a
  // Win32 error code.
  int error = 0;
  // For a read or write at `fail_at` (ReadFile or WriteFile on Windows):
  // move one byte instead of failing. Other calls at that number run
  // normally.
  bool short_count = false;
  // Every call from `fail_at` on fails, not that one only.
  bool persistent = false;
  // With `persistent`: only the later calls of the same name as the one at
  // `fail_at` fail (a call that keeps failing while the others work).
  bool same_name = false;
  // A second call to fail, counted as `fail_at` is (0: none), with an error
  // of its own: a call of what the code does about the first fault.
  int also_at = 0;
  int also_error = 0;
  // With `also_at`: the later calls of the same name as that one fail too.
  bool also_lasting = false;
  // When set, runs before each call, with its name and 1-based number,
  // before the call is made (or failed): a test changes a file from outside
  // there, at a chosen moment of an operation. It must not call the
  // functions of files.h itself.
  std::function<void(std::string_view name, int number)> before_call = nullptr;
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
