/*
 * Decides whether the platform layer's next system call runs as usual, fails with a planned error
 * or moves a single byte. The plan is found through a thread-local pointer that Armed sets and
 * clears, so calls on other threads are neither counted nor failed.
 */
#include "platform/file_faults.h"

namespace platform::file_faults {
namespace {
thread_local Armed* t_armed = nullptr;
}  // namespace

// Stands outside the unnamed namespace because the friend declaration in Armed names the Hook of
// this namespace.
struct Hook {
  static detail::Decision decide(Armed& armed, const char* name,
                                 std::string_view subject) {
    armed.calls_.emplace_back(name);
    armed.subjects_.emplace_back(subject);
    const Plan& plan = armed.plan_;
    const int number = static_cast<int>(armed.calls_.size());
    if (plan.before_call) plan.before_call(name, number);
    const std::string_view call(name);
    // Tested before `fail_at`, so this error wins when both name the same call.
    if (plan.also_at != 0 &&
        (number == plan.also_at ||
         (plan.also_lasting && number > plan.also_at &&
          call == armed.calls_[static_cast<std::size_t>(plan.also_at) - 1]))) {
      armed.injected_.emplace_back(name);
      return {.error = plan.also_error};
    }
    if (plan.fail_at == 0 || number < plan.fail_at) return {};
    if (number > plan.fail_at && !plan.persistent) return {};
    // With `fail_at` 3 on a "write", a "rename" at 4 runs and a "write" at 5 fails.
    if (number > plan.fail_at && plan.same_name &&
        call != armed.calls_[static_cast<std::size_t>(plan.fail_at) - 1]) {
      return {};
    }
    if (plan.short_count) {
      if (call != "read" && call != "write" && call != "ReadFile" &&
          call != "WriteFile") {
        return {};
      }
      armed.injected_.emplace_back(name);
      return {.short_count = true};
    }
    armed.injected_.emplace_back(name);
    return {.error = plan.error};
  }
};

Armed::Armed(Plan plan) : plan_(plan) { t_armed = this; }
Armed::~Armed() { t_armed = nullptr; }

namespace detail {
Decision next_call(const char* name, std::string_view subject) {
  if (t_armed == nullptr) return {};
  return Hook::decide(*t_armed, name, subject);
}
}  // namespace detail

}  // namespace platform::file_faults
