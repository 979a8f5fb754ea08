#include "platform/environment.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "fatal/fatal.h"
#include "git_process.h"
#include "platform/files.h"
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

}  // namespace

TempDir::TempDir() {
  auto made = platform::create_private_temp_directory("sync_pull_push-");
  if (!made) fatal::raise(detail::unexpected_io_error(made.error()));
  path_ = std::move(*made);
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  remove_tree(path_);
}

HomeEnvGuard::HomeEnvGuard(const std::filesystem::path& dir) {
  auto current = platform::get_env(kHomeVariable);
  if (current) {
    previous_ = std::move(*current);
  } else if (current.error().kind ==
             platform::EnvLookupError::Kind::kNotUnicode) {
    // Kept as the bytes the system held, so release gives the caller's
    // value back instead of dropping it.
    previous_ = std::move(current.error().raw);
  }
  if (auto set = platform::set_env(kHomeVariable, dir.string()); !set) {
    fatal::raise(set.error().message());
  }
}

HomeEnvGuard::~HomeEnvGuard() {
  if (previous_) {
    (void)platform::set_env(kHomeVariable, *previous_);
  } else {
    (void)platform::unset_env(kHomeVariable);
  }
}

}  // namespace sync_fixtures
