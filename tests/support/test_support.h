#pragma once
// Helpers shared by the test programs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "platform/environment.h"
#include "platform/files.h"

namespace test_support {

// What differs between the systems the tests run on.
#ifdef _WIN32
// Separates the directories of PATH.
inline constexpr char kPathListSeparator = ';';
// The file name of a program called `name`.
inline constexpr const char* kExecutableSuffix = ".exe";
// An environment value that is not Unicode text: UTF-16 with an unpaired
// surrogate, set through its three-byte form (get_env gives it back so).
inline constexpr const char* kNotUnicodeValue = "\xED\xA0\x80";
// Whether the host is a POSIX system, with its file kinds, modes, users
// and tools (/dev/full, script, xmllint, setpriv).
inline constexpr bool kPosixHost = false;
#else
inline constexpr bool kPosixHost = true;
inline constexpr char kPathListSeparator = ':';
inline constexpr const char* kExecutableSuffix = "";
inline constexpr const char* kNotUnicodeValue = "\xff\xfe";
#endif

// How long a machine whose processors are busy with other work (two cores
// shared with other builds and tests, as CI may have) can hold a test's
// processes back. A bound that is part of a promise ("within the limit
// plus its grace") is checked with this much added: it still fails a call
// that waits for what it should not (a process that sleeps for 30 s or
// more), never a machine that is merely slow. Under Wine each program's
// start alone can take seconds on such a machine.
#ifdef _WIN32
inline constexpr std::chrono::seconds kLoadedMachineSlack{10};
#else
inline constexpr std::chrono::seconds kLoadedMachineSlack{5};
#endif

// `path` (written with '/') with the platform's separator, as the failure
// reports name source files.
inline std::string native_separators(std::string path) {
  std::replace(path.begin(), path.end(), '/',
               static_cast<char>(std::filesystem::path::preferred_separator));
  return path;
}

// Points the platform's temporary directory at `dir` through `env` (an
// object with set(name, value)): TMPDIR on POSIX; TMP and TEMP, which
// Windows reads first, there.
template <typename Env>
void set_temp_directory(Env& env, const std::filesystem::path& dir) {
  env.set("TMPDIR", dir.string());
#ifdef _WIN32
  env.set("TMP", dir.string());
  env.set("TEMP", dir.string());
#endif
}

// Makes `program` startable as `name` from the directory `dir`: a
// symbolic link on POSIX, a copy named `name`.exe on Windows (where links
// need a privilege that tests don't have).
inline void install_program(const std::filesystem::path& program,
                            const std::filesystem::path& dir,
                            const std::string& name) {
#ifdef _WIN32
  std::filesystem::copy_file(program, dir / (name + kExecutableSuffix),
                             std::filesystem::copy_options::overwrite_existing);
#else
  std::filesystem::create_symlink(program, dir / name);
#endif
}

// Sets an environment variable (or removes it, for none) and restores the
// earlier value when it ends, as the system held it (a value that is not
// Unicode included).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(platform::get_env_native(name_)) {
    EXPECT_TRUE(value ? platform::set_env(name_, *value).has_value()
                      : platform::unset_env(name_).has_value())
        << name_;
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      (void)platform::set_env_native(name_, *old_);
    } else {
      (void)platform::unset_env(name_);
    }
  }

 private:
  std::string name_;
  std::optional<platform::NativeEnvValue> old_;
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
    if (std::filesystem::remove_all(path_, ec) !=
            static_cast<std::uintmax_t>(-1) &&
        !std::filesystem::exists(path_, ec)) {
      return;
    }
    // Windows refuses to delete read-only files (git writes its objects so).
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
      std::filesystem::permissions(it->path(),
                                   std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// True when `written` (a path as git wrote it) names the directory `dir`.
// Under Wine the relayed git runs on the host and writes host paths, which
// Wine shows on drive Z:, a volume other than the temporary directory's, so
// identity is checked with a file put into `dir` and looked for there.
inline bool names_directory(std::string written,
                            const std::filesystem::path& dir) {
#ifdef _WIN32
  if (written.starts_with("/")) written = "Z:" + written;
#endif
  const std::filesystem::path path(written);
  std::error_code ec;
  if (std::filesystem::equivalent(path, dir, ec)) return true;
  const std::filesystem::path mark = dir / ".same-directory-mark";
  std::ofstream(mark, std::ios::binary) << dir.string();
  std::ifstream seen(path / ".same-directory-mark", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(seen)),
                   std::istreambuf_iterator<char>());
  seen.close();
  std::filesystem::remove(mark, ec);
  return text == dir.string();
}

}  // namespace test_support
