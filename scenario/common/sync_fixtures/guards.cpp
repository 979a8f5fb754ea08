// The scenario's guards: the temporary directory it works in, and the
// guards of the environment variables it changes (ZUN_HOME, git's own).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "fatal/fatal.h"
#include "git_process.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "sync_fixtures/sync_fixtures.h"

namespace sync_fixtures {
namespace {

constexpr std::string_view kHomeVariable = "ZUN_HOME";

// Removes `dir` with everything in it. Windows refuses to delete read-only
// files (git writes its objects so); where the first attempt fails, every
// entry is made writable and the removal tried once more.
void remove_tree(const std::filesystem::path& dir) {
  std::error_code ignored;
  if (std::filesystem::remove_all(dir, ignored) !=
          static_cast<std::uintmax_t>(-1) &&
      !std::filesystem::exists(dir, ignored)) {
    return;
  }
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
       it != std::filesystem::recursive_directory_iterator();
       it.increment(ignored)) {
    std::filesystem::permissions(it->path(),
                                 std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(dir, ignored);
}

// SCENARIO_KEEP_TEMP is set to anything but "0" (a value that is not
// Unicode counts as set).
bool keep_after_failure() {
  auto value = platform::get_env(kKeepTempVariable);
  if (value) return *value != "0";
  return value.error().kind == platform::EnvLookupError::Kind::kNotUnicode;
}

}  // namespace

TempDir::TempDir() : uncaught_at_start_(std::uncaught_exceptions()) {
  auto made = platform::create_private_temp_directory("sync_pull_push-");
  if (!made) fatal::raise(detail::unexpected_io_error(made.error()));
  path_ = std::move(*made);
  removed_on_stop_ = std::make_unique<platform::RemovedOnStop>(path_);
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      removed_on_stop_(std::move(other.removed_on_stop_)),
      uncaught_at_start_(other.uncaught_at_start_) {}

// The directory is removed before the stop handling forgets it, so a stop
// that comes meanwhile still removes whatever is left. A failure unwinds
// through here with one more exception in flight than when it was made.
TempDir::~TempDir() {
  if (path_.empty()) return;
  if (std::uncaught_exceptions() > uncaught_at_start_ && keep_after_failure()) {
    std::cerr << "note: " << kKeepTempVariable
              << " is set: the temporary directory is kept at "
              << platform::path_to_utf8_lossy(path_) << "\n";
    std::cerr.flush();
    return;
  }
  remove_tree(path_);
}

SavedEnv::~SavedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      (void)platform::set_env_native(it->first, *it->second);
    } else {
      (void)platform::unset_env(it->first);
    }
  }
}

void SavedEnv::remember(std::string_view name) {
  const bool known =
      std::any_of(saved_.begin(), saved_.end(),
                  [&](const auto& s) { return s.first == name; });
  if (!known) saved_.emplace_back(name, platform::get_env_native(name));
}

void SavedEnv::set(std::string_view name,
                   const std::optional<std::string>& value) {
  remember(name);
  auto changed =
      value ? platform::set_env(name, *value) : platform::unset_env(name);
  if (!changed) fatal::raise(changed.error().message());
}

void SavedEnv::set_path(std::string_view name,
                        const std::filesystem::path& path) {
  remember(name);
  auto changed = platform::set_env_native(name, path.native());
  if (!changed) fatal::raise(changed.error().message());
}

HomeEnvGuard::HomeEnvGuard(const std::filesystem::path& dir) {
  saved_.set_path(kHomeVariable, dir);
}

std::filesystem::path GitEnvGuard::global_config(
    const std::filesystem::path& dir) {
  return dir / "git-global-config";
}

GitEnvGuard::GitEnvGuard(const std::filesystem::path& dir) {
  const std::filesystem::path config = global_config(dir);
  if (auto written = platform::write_file(config, ""); !written) {
    fatal::raise(detail::unexpected_io_error(written.error()));
  }
  for (std::string_view name : kIsolatedGitVariables) {
    saved_.set(name, std::nullopt);
  }
  // git reads the pairs 0 to GIT_CONFIG_COUNT - 1 and fails on a missing
  // one, so a gap ends what it could have read. The environment is finite,
  // so this ends too.
  for (std::size_t n = 0;; ++n) {
    const std::string key = "GIT_CONFIG_KEY_" + std::to_string(n);
    const std::string value = "GIT_CONFIG_VALUE_" + std::to_string(n);
    if (!platform::get_env_native(key) && !platform::get_env_native(value)) {
      break;
    }
    saved_.set(key, std::nullopt);
    saved_.set(value, std::nullopt);
  }
  saved_.set("GIT_CONFIG_NOSYSTEM", "1");
  saved_.set("GIT_ATTR_NOSYSTEM", "1");
  saved_.set_path("GIT_CONFIG_GLOBAL", config);
  saved_.set_path("HOME", dir);
}

}  // namespace sync_fixtures
