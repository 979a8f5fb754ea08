#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "settings_store/settings_store.h"
#include "support/test_support.h"
#include "sync/sync.h"

namespace sync_test {

namespace fs = std::filesystem;

using test_support::ScopedEnv;
using test_support::TempDir;

// A directory holding only the test stand-in for git, under the name `git`.
inline fs::path make_fake_git_dir(const fs::path& where) {
  const fs::path dir = where / "fake bin";
  fs::create_directories(dir);
  test_support::install_program(FAKE_GIT_PATH, dir, "git");
  return dir;
}

// The product home pointed at a directory of its own for the test's length.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& dir)
      : env_("ZUN_HOME", dir.string()), dir_(dir) {}
  fs::path settings_file() const { return dir_ / "settings.json"; }

 private:
  ScopedEnv env_;
  fs::path dir_;
};

// Runs real git with a generous limit; throws with the error's debug form
// when it fails, which fails the test.
inline std::string git(const std::vector<std::string>& args) {
  auto result =
      zun::sync::run_git(args, std::nullopt, std::chrono::seconds(120));
  if (!result) {
    std::string command = "git";
    for (const auto& arg : args) command += " " + arg;
    throw std::runtime_error(command + ": " +
                             zun::sync::debug_string(result.error()));
  }
  return *result;
}

inline void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  if (!platform::replace_file_atomically(path, contents)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

inline std::string read_file(const fs::path& path) {
  auto contents = platform::read_file(path);
  if (!contents) throw std::runtime_error("cannot read " + path.string());
  return *contents;
}

// Reads a timestamp text of the form YYYY-MM-DDTHH:MM:SSZ.
inline std::optional<std::chrono::sys_seconds> parse_ts(const std::string& ts) {
  if (ts.size() != 20 || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' ||
      ts[13] != ':' || ts[16] != ':' || ts[19] != 'Z') {
    return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    return std::stoi(ts.substr(at, n));
  };
  const std::chrono::year_month_day date{
      std::chrono::year{num(0, 4)},
      std::chrono::month{static_cast<unsigned>(num(5, 2))},
      std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{num(11, 2)} +
         std::chrono::minutes{num(14, 2)} + std::chrono::seconds{num(17, 2)};
}

}  // namespace sync_test
