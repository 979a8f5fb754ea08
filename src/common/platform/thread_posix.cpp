/*
 * Names and identifies the calling thread through Linux calls.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/thread.h"

namespace platform {

void set_current_thread_name(std::string_view name) {
  // Linux rejects longer names outright; the copy also adds the closing NUL.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::uint64_t current_thread_id() {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

}  // namespace platform
