#include "scenario_runner/capture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/console.h"

namespace scenario_runner {
namespace {

thread_local std::string* current_capture = nullptr;

// The handler that was in place before the capture's own.
std::atomic<std::terminate_handler> chained_terminate{nullptr};

// Sends each write to the calling thread's capture buffer, or to the
// stream's original buffer when the thread has none. It keeps no buffer of
// its own, so threads never share state through it.
class CapturingBuf : public std::streambuf {
 public:
  explicit CapturingBuf(std::streambuf* original) : original_(original) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
      return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    if (std::string* capture = current_capture) {
      capture->push_back(c);
      return ch;
    }
    return original_->sputc(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (std::string* capture = current_capture) {
      capture->append(s, static_cast<std::size_t>(n));
      return n;
    }
    return original_->sputn(s, n);
  }

  int sync() override {
    if (current_capture != nullptr) return 0;
    return original_->pubsync();
  }

 private:
  std::streambuf* original_;
};

[[noreturn]] void terminate_with_capture() {
  if (const std::string* capture = current_capture) {
    (void)platform::write_standard(platform::StandardStream::kOutput, *capture);
  }
  if (std::terminate_handler next = chained_terminate.load()) next();
  std::abort();
}

}  // namespace

void set_thread_capture(std::string* buffer) { current_capture = buffer; }

std::string* thread_capture() { return current_capture; }

CaptureScope::CaptureScope() {
  std::ostream* streams[] = {&std::cout, &std::cerr, &std::clog};
  for (std::size_t k = 0; k < 3; ++k) {
    streams[k]->flush();
    originals_[k] = streams[k]->rdbuf();
    capturing_[k] = std::make_unique<CapturingBuf>(originals_[k]);
    streams[k]->rdbuf(capturing_[k].get());
  }
  previous_terminate_ = std::set_terminate(&terminate_with_capture);
  chained_terminate.store(previous_terminate_);
}

CaptureScope::~CaptureScope() {
  std::set_terminate(previous_terminate_);
  chained_terminate.store(nullptr);
  std::ostream* streams[] = {&std::cout, &std::cerr, &std::clog};
  for (std::size_t k = 0; k < 3; ++k) {
    streams[k]->flush();
    streams[k]->rdbuf(originals_[k]);
  }
}

}  // namespace scenario_runner
