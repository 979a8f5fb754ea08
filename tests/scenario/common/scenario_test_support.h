#pragma once
// Helpers shared by the tests of the scenario and its fixtures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fatal/fatal.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace scenario_test {

// A variable's state as the system holds it: unset, or its bytes (which
// need not be UTF-8).
inline std::optional<std::string> raw_env(std::string_view name) {
  auto value = platform::get_env(name);
  if (value) return *value;
  if (value.error().kind == platform::EnvLookupError::Kind::kNotUnicode) {
    return value.error().raw;
  }
  return std::nullopt;
}

inline void set_raw_env(std::string_view name,
                        const std::optional<std::string>& value) {
  if (value) {
    ASSERT_TRUE(platform::set_env(name, *value));
  } else {
    ASSERT_TRUE(platform::unset_env(name));
  }
}

// Puts variables back as they were when first touched through it.
class EnvRestore {
 public:
  EnvRestore() = default;
  EnvRestore(const EnvRestore&) = delete;
  EnvRestore& operator=(const EnvRestore&) = delete;
  ~EnvRestore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      set_raw_env(it->first, it->second);
    }
  }
  void set(std::string_view name, const std::optional<std::string>& value) {
    remember(name);
    set_raw_env(name, value);
  }
  void remember(std::string_view name) {
    for (const auto& entry : saved_) {
      if (entry.first == name) return;
    }
    saved_.emplace_back(std::string(name), raw_env(name));
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points the git that a test runs itself (to make a remote, clones and
// commits before the code under test runs) away from the configuration of
// the user and of the machine: an empty global file in `dir` and no system
// file, so that a developer's own settings (signed commits, hooks, another
// default branch) don't reach it.
inline void ignore_users_git_config(EnvRestore& env,
                                    const std::filesystem::path& dir) {
  const std::filesystem::path empty = dir / "empty-gitconfig";
  std::ofstream(empty, std::ios::binary).flush();
  env.set("GIT_CONFIG_GLOBAL", empty.string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
}

// A private directory for one test, removed with its contents at the end.
using ScratchDir = test_support::TempDir;

// The first executable named git on PATH, if any.
inline std::optional<std::filesystem::path> find_real_git() {
  auto path = platform::get_env("PATH");
  if (!path) return std::nullopt;
  std::stringstream entries(*path);
  std::string entry;
  while (std::getline(entries, entry, test_support::kPathListSeparator)) {
    if (entry.empty()) continue;
    std::filesystem::path candidate =
        std::filesystem::path(entry) /
        (std::string("git") + test_support::kExecutableSuffix);
    std::error_code ec;
    const auto status = std::filesystem::status(candidate, ec);
    if (!ec && std::filesystem::is_regular_file(status) &&
        (status.permissions() & std::filesystem::perms::owner_exec) !=
            std::filesystem::perms::none) {
      return std::filesystem::absolute(candidate);
    }
  }
  return std::nullopt;
}

// The system's description of a missing program ("No such file or
// directory" on POSIX; Windows words it its own way), as a failed start
// reports it.
inline std::string not_found_text() {
  auto child = platform::Child::spawn("no-such-program-zz9", {}, {});
  return child ? std::string("?") : child.error().description;
}

// A path as failure messages show it: quoted, with '"' and '\\' escaped.
inline std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The names of the entries of `dir` (empty when it can't be read).
inline std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The file's bytes, or "<missing>" when it can't be read.
inline std::string contents_of(const std::filesystem::path& file) {
  auto bytes = platform::read_file(file);
  return bytes ? *bytes : std::string("<missing>");
}

// The lines of the shim's call log, each split into its tab-separated
// fields: ZUN_HOME as the call saw it, then the arguments.
inline std::vector<std::vector<std::string>> shim_calls(
    const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> calls;
  auto bytes = platform::read_file(log);
  if (!bytes) return calls;
  std::stringstream lines(*bytes);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    calls.push_back(std::move(fields));
  }
  return calls;
}

// The test-only git first on PATH (a symlink named git to the shim in a
// directory of `scratch`), forwarding to the real git. Rules and the call
// log are set through the environment; everything is put back at the end.
class Shim {
 public:
  Shim(const std::filesystem::path& scratch,
       const std::filesystem::path& real_git)
      : bin_(scratch / "shim-bin"), log_(scratch / "shim.log") {
    std::filesystem::create_directories(bin_);
    test_support::install_program(GIT_SHIM_PATH, bin_, "git");
    const auto path = raw_env("PATH");
    env_.set("PATH",
             bin_.string() + (path ? test_support::kPathListSeparator + *path
                                   : std::string()));
    env_.set("SHIM_REAL_GIT", real_git.string());
    env_.set("SHIM_LOG", log_.string());
    for (int n = 0; n < 10; ++n) {
      env_.set("SHIM_MATCH_" + std::to_string(n), std::nullopt);
    }
  }
  // Rule `n`: see the shim's own description of the actions.
  void rule(int n, std::string_view match, std::string_view action,
            std::string_view text = "", std::string_view file = "") {
    const std::string suffix = "_" + std::to_string(n);
    // Matches write the paths they name with '/'; the arguments hold the
    // platform's separator.
    std::string native_match(match);
    for (char& c : native_match) {
      if (c == '/')
        c = static_cast<char>(std::filesystem::path::preferred_separator);
    }
    env_.set("SHIM_MATCH" + suffix, native_match);
    env_.set("SHIM_ACTION" + suffix, std::string(action));
    env_.set("SHIM_TEXT" + suffix, std::string(text));
    env_.set("SHIM_FILE" + suffix, std::string(file));
  }
  const std::filesystem::path& bin() const { return bin_; }
  std::vector<std::vector<std::string>> calls() const {
    return shim_calls(log_);
  }

 private:
  EnvRestore env_;
  std::filesystem::path bin_;
  std::filesystem::path log_;
};

// The environment a child started now inherits: every entry, sorted, as
// the system holds it ("<failed>" when the dump could not be run).
inline std::string environment_dump() {
  auto child = platform::Child::spawn(ENV_DUMP_PATH, {}, {});
  if (!child) return "<failed>";
  auto output = child->read_to_end();
  auto code = child->wait();
  if (!output || !code || *code != 0) return "<failed>";
  return output->out;
}

// Every file and directory below `dir` (paths relative to it), each file
// with what it holds: what a run must leave unchanged.
inline std::vector<std::string> tree_of(const std::filesystem::path& dir) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    std::string entry = it->path().lexically_relative(dir).string();
    if (it->is_regular_file()) {
      // Small files by their contents, larger ones by size and a checksum,
      // so that a failure report stays readable.
      const std::string bytes = contents_of(it->path());
      if (bytes.size() <= 80) {
        entry += " = " + bytes;
      } else {
        std::uint64_t sum = 14695981039346656037ull;  // FNV-1a
        for (unsigned char byte : bytes) sum = (sum ^ byte) * 1099511628211ull;
        entry += " = " + std::to_string(bytes.size()) + " bytes, FNV-1a " +
                 std::to_string(sum);
      }
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Runs `body` and returns the message of the fatal error it raised; a test
// failure when it raised none.
template <typename Body>
std::string fatal_message(Body&& body) {
  try {
    body();
  } catch (const fatal::Error& error) {
    return std::string(error.message());
  }
  ADD_FAILURE() << "expected a fatal error";
  return {};
}

}  // namespace scenario_test
