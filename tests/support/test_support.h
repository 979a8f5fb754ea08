#pragma once
// Helpers shared by the test programs.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/environment.h"
#include "platform/files.h"

namespace test_support {

// Sets an environment variable (or removes it, for none) and restores the
// earlier value when it ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (auto old = platform::get_env(name_)) old_ = *old;
    if (value) {
      EXPECT_TRUE(platform::set_env(name_, *value).has_value());
    } else {
      EXPECT_TRUE(platform::unset_env(name_).has_value());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      (void)platform::set_env(name_, *old_);
    } else {
      (void)platform::unset_env(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh private directory (its canonical path), removed with everything
// in it at the end.
class TempDir {
 public:
  TempDir() {
    auto dir = platform::create_private_temp_directory("test-");
    if (!dir) throw std::runtime_error("no temporary directory");
    path_ = std::filesystem::canonical(*dir);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
