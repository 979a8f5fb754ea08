// The lock on a shared file: threads of one process and holders the system
// knows of (here a second name of the same lock file, which takes the
// system's lock on a descriptor of its own, as another process does).
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FileLockTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::create_private_temp_directory("file-lock-test-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    lock_ = dir_ / "settings.json.lock";
    // The same file under another name: the threads of this process queue
    // by name, so this one meets only the system's lock.
    other_name_ = dir_ / "." / "settings.json.lock";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path lock_;
  fs::path other_name_;
};

TEST_F(FileLockTest, AHeldLockIsWaitedForABoundedTimeThenAnError) {
  struct Case {
    const char* name;
    bool through_the_system;  // the waiter meets the system's lock
  };
  for (const Case c : {Case{"AnotherThread", false},
                       Case{"AnotherHolderOfTheSystemsLock", true}}) {
    SCOPED_TRACE(c.name);
    auto held = platform::FileLock::acquire(lock_, milliseconds(1000));
    ASSERT_TRUE(held.has_value()) << held.error().message();
    const fs::path waiter_name = c.through_the_system ? other_name_ : lock_;
    std::optional<std::expected<platform::FileLock, platform::SystemError>>
        waited;
    std::thread([&] {
      waited = platform::FileLock::acquire(waiter_name, milliseconds(200));
    }).join();
    ASSERT_TRUE(waited.has_value());
    ASSERT_FALSE(waited->has_value());
    const platform::SystemError& error = waited->error();
    EXPECT_TRUE(platform::is_lock_timeout(error));
    EXPECT_NE(error.message().find("settings.json.lock"), std::string::npos)
        << error.message();
    EXPECT_NE(error.message().find("held it for longer than 200 ms"),
              std::string::npos)
        << error.message();
  }
  // The lock file is never removed.
  EXPECT_TRUE(fs::exists(lock_));
}

TEST_F(FileLockTest, AWaiterGetsTheLockOnceTheHolderLetsGo) {
  for (const bool through_the_system : {false, true}) {
    SCOPED_TRACE(through_the_system ? "AnotherHolderOfTheSystemsLock"
                                    : "AnotherThread");
    auto taken = platform::FileLock::acquire(lock_, milliseconds(1000));
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    std::optional<platform::FileLock> held(std::move(*taken));
    std::atomic<bool> released{false};
    bool got = false, got_after_release = false;
    std::thread waiter([&] {
      auto lock = platform::FileLock::acquire(
          through_the_system ? other_name_ : lock_, milliseconds(20000));
      got = lock.has_value();
      got_after_release = released.load();
    });
    std::this_thread::sleep_for(milliseconds(50));
    released = true;
    held.reset();  // lets go
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(got_after_release);
  }
}

// A waiter that gave up at its deadline while the system's lock was held
// lets go of it as soon as the system hands it over: it never keeps it.
TEST_F(FileLockTest, AWaiterThatGaveUpNeverKeepsTheLock) {
  auto taken = platform::FileLock::acquire(lock_, milliseconds(1000));
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  std::optional<platform::FileLock> held(std::move(*taken));
  for (int i = 0; i < 3; ++i) {
    auto given_up = platform::FileLock::acquire(other_name_, milliseconds(50));
    ASSERT_FALSE(given_up.has_value());
    EXPECT_TRUE(platform::is_lock_timeout(given_up.error()));
  }
  held.reset();
  // The waiters given up are handed the lock and let go of it; one that
  // kept it would hold it for good, longer than even a busy machine needs.
  std::this_thread::sleep_for(milliseconds(200));
  for (const fs::path& name : {lock_, other_name_}) {
    auto again = platform::FileLock::acquire(name, milliseconds(20000));
    EXPECT_TRUE(again.has_value()) << again.error().message();
  }
}

// The threads of one process exclude each other: a count raised by many
// threads under the lock, each raise a read and a write apart, loses none.
// Half of them take the lock by a second name, so they meet the others in
// the system's lock alone. Who gets the system's lock next is the system's
// choice (Wine hands it to whoever asks at the right moment, so under load
// a thread can be passed over for longer than one wait), so a wait that
// runs out is tried again: what is checked is that no two threads are ever
// inside at once and that every raise is made.
TEST_F(FileLockTest, ThreadsOfOneProcessExcludeEachOther) {
  constexpr int kThreads = 6, kEach = 200;
  // A bound on the whole test, far past what even a busy machine needs, so
  // that a lock that is never handed over ends it instead of hanging it.
  const auto give_up_at =
      std::chrono::steady_clock::now() + std::chrono::minutes(4);
  // Read and written in two steps, so that two raises at once lose one.
  std::atomic<int> count{0};
  std::atomic<int> inside{0}, most_inside{0}, errors{0}, never_taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const fs::path& name = t % 2 == 0 ? lock_ : other_name_;
      for (int i = 0; i < kEach; ++i) {
        std::expected<platform::FileLock, platform::SystemError> lock =
            platform::FileLock::acquire(name, milliseconds(20000));
        while (!lock && platform::is_lock_timeout(lock.error()) &&
               std::chrono::steady_clock::now() < give_up_at) {
          lock = platform::FileLock::acquire(name, milliseconds(20000));
        }
        if (!lock) {
          ++(platform::is_lock_timeout(lock.error()) ? never_taken : errors);
          continue;
        }
        const int now = ++inside;
        int most = most_inside.load();
        while (now > most && !most_inside.compare_exchange_weak(most, now)) {
        }
        const int seen = count.load(std::memory_order_relaxed);
        std::this_thread::yield();
        count.store(seen + 1, std::memory_order_relaxed);
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(never_taken.load(), 0);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(count.load(), kThreads * kEach);
}

}  // namespace
