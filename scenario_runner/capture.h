#pragma once

#include <array>
#include <exception>
#include <memory>
#include <streambuf>
#include <string>

// Per-thread output capture for scenarios: while installed, what a thread
// writes through std::cout, std::cerr and std::clog goes to the buffer that
// thread has chosen, in write order; threads without a buffer write to the
// console as before.
namespace scenario_runner {

// Chooses the calling thread's capture buffer (nullptr: none). The buffer
// must outlive the choice.
void set_thread_capture(std::string* buffer);
std::string* thread_capture();

// Installs the capturing buffers on std::cout, std::cerr and std::clog for
// its lifetime, and a terminate handler that first writes the failing
// thread's captured output to standard output (flushed) and then hands over
// to the handler that was in place before. Both are put back when it ends.
// Create and destroy it only while no other thread writes to the streams.
class CaptureScope {
 public:
  CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
  ~CaptureScope();

 private:
  std::array<std::streambuf*, 3> originals_{};
  std::array<std::unique_ptr<std::streambuf>, 3> capturing_;
  std::terminate_handler previous_terminate_ = nullptr;
};

}  // namespace scenario_runner
