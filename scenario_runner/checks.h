#pragma once

#include <concepts>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "fatal/fatal.h"
#include "scenario_runner/skip.h"
#include "text/text.h"

// Checks for scenario code. A failed check raises the fatal error with its
// message and the check's own source position; the runner reports both.
// A scenario that can check nothing says so with mark_skipped (skip.h).
namespace scenario_runner {

// The debug form of a value in an equality failure: texts quoted and
// escaped, counts in plain decimal digits.
inline std::string debug_string(std::string_view s) {
  return text::debug_quoted(s);
}
inline std::string debug_string(const std::string& s) {
  return text::debug_quoted(s);
}
inline std::string debug_string(const char* s) { return text::debug_quoted(s); }
template <std::integral T>
std::string debug_string(T value) {
  return std::to_string(value);
}

// Fails with `message` as it stands.
[[noreturn]] inline void fail(
    std::string message,
    std::source_location where = std::source_location::current()) {
  fatal::raise(std::move(message), where);
}

// Fails with `message` unless `condition` holds.
inline void check(
    bool condition, std::string_view message,
    std::source_location where = std::source_location::current()) {
  if (!condition) fatal::raise(std::string(message), where);
}

// Equality: "assertion `left == right` failed: {text}\n  left: {actual}\n
// right: {expected}", each value in its debug form.
template <typename A, typename E>
void check_eq(const A& actual, const E& expected, std::string_view text,
              std::source_location where = std::source_location::current()) {
  if (actual == expected) return;
  std::string message = "assertion `left == right` failed: ";
  message += text;
  message += "\n  left: ";
  message += debug_string(actual);
  message += "\n right: ";
  message += debug_string(expected);
  fatal::raise(std::move(message), where);
}

// Expectation: returns the value of `result`, or fails with
// "{text}: {debug form of the error}". The error type provides its debug
// form as a free function `debug_string`, found by argument lookup.
template <typename T, typename E>
T expect_ok(std::expected<T, E> result, std::string_view text,
            std::source_location where = std::source_location::current()) {
  if (!result) {
    std::string message(text);
    message += ": ";
    message += debug_string(result.error());
    fatal::raise(std::move(message), where);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace scenario_runner
