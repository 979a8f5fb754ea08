/*
 * Checks that a SerialGuard holds every key in its list until its scope ends, whether by return or
 * by exception. One guard is taken on the test's thread, and a second thread then tries for a key
 * and reports through a future. A short wait that times out shows the key is held; the ten-second
 * waits only bound a failure.
 */
#include "scenario_runner/serial_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace scenario_runner {
namespace {

using namespace std::chrono_literals;

// Takes `key` on another thread; the future becomes ready once it has.
std::future<void> take_elsewhere(std::string_view key) {
  return std::async(std::launch::async, [key] { SerialGuard guard({key}); });
}

TEST(SerialGuard, SameThreadMayTakeALockAgain) {
  SerialGuard outer({"reentrant"});
  // Covers re-entry across guards and a duplicate within one list.
  SerialGuard inner({"reentrant", "reentrant"});
  SUCCEED();  // reaching here without blocking is the test
}

TEST(SerialGuard, AnotherThreadWaitsUntilRelease) {
  // Declared outside the block because a std::async future's destructor waits for its task, which
  // needs the guard gone first.
  std::future<void> other;
  {
    SerialGuard guard({"waits"});
    other = take_elsewhere("waits");
    EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
  }
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
}

TEST(SerialGuard, DifferentNamesDoNotBlockEachOther) {
  SerialGuard guard({"name_a"});
  std::future<void> other = take_elsewhere("name_b");
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
}

TEST(SerialGuard, EveryKeyOfTheListIsHeld) {
  std::future<void> first;
  std::future<void> second;
  {
    SerialGuard guard({"", "second_key"});
    first = take_elsewhere("");
    second = take_elsewhere("second_key");
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
    // Both tasks already had the 100ms above.
    EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  }
  EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
}

TEST(SerialGuard, ReleasedWhenAnExceptionUnwinds) {
  EXPECT_THROW(
      {
        SerialGuard guard({"unwound"});
        throw std::runtime_error("failure");
      },
      std::runtime_error);
  // Another thread must ask, since this one could retake a lock it still held.
  EXPECT_EQ(take_elsewhere("unwound").wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace scenario_runner
