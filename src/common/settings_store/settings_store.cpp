#include "settings_store/settings_store.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "settings_store/home.h"
#include "settings_store/sync_settings_json.h"

namespace settings_store {
namespace {

namespace fs = std::filesystem;

fs::path settings_path() { return zun_home_dir() / "settings.json"; }

// Numbered names tried for an unusable file after "<name>.bad".
constexpr int kNumberedBadNames = 1000;

// Keeps the unusable file `file` under the first free name of
// "<name>.bad", "<name>.bad.1", ".2", ... in its own directory. `file`
// itself stays in place, so the settings path never stands empty, and an
// older kept file is never replaced.
std::expected<void, platform::SystemError> keep_unusable(const fs::path& file) {
  fs::path bad = file;
  bad += ".bad";
  for (int n = 0; n <= kNumberedBadNames; ++n) {
    fs::path name = bad;
    if (n > 0) name += "." + std::to_string(n);
    auto kept = platform::keep_copy_without_replacing(file, name);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) return {};
  }
  return std::unexpected(
      platform::SystemError{"keep " + platform::path_to_utf8_lossy(file) +
                                " as " + platform::path_to_utf8_lossy(bad),
                            0, "every numbered name is taken"});
}

}  // namespace

fs::path zun_home_dir() {
  const std::string home = platform::kWindows
                               ? resolve_windows_home(real_home_system())
                               : resolve_posix_home(real_home_system());
  return platform::path_from_utf8(home);
}

std::expected<SyncSettings, platform::SystemError> read_sync_settings() {
  auto text = platform::read_file(settings_path());
  if (!text) {
    if (platform::is_not_found(text.error())) return SyncSettings{};
    return std::unexpected(std::move(text.error()));
  }
  return sync_settings_from_text(*text);
}

SyncSettings load_sync_settings() {
  return read_sync_settings().value_or(SyncSettings{});
}

std::expected<void, platform::SystemError> save_sync_settings(
    const SyncSettings& settings) {
  std::optional<std::string> text;
  bool unusable = false;
  {
    // The file a write would change: links are written through, and a
    // directory, a special file or a file this process may not write is
    // refused before anything is read or kept.
    const auto target = platform::replace_target(settings_path());
    if (!target) return std::unexpected(target.error());
    if (target->kind == platform::FileKind::kRegular) {
      auto stored = platform::read_file(target->path);
      if (stored) {
        text = settings_text_with_sync(*stored, settings);
        // Read in full and rejected: kept aside before it is replaced.
        unusable = !text.has_value();
      } else if (!platform::is_not_found(stored.error())) {
        // Bytes that could not be read were never judged: nothing changes.
        return std::unexpected(std::move(stored.error()));
      }
    }
    if (!text) text = settings_text_with_sync(std::nullopt, settings);
  }

  {
    const fs::path parent = settings_path().parent_path();
    std::error_code ignored;
    if (!parent.empty()) fs::create_directories(parent, ignored);
  }
  platform::BeforeReplace keep_aside;
  if (unusable) keep_aside = keep_unusable;
  return platform::replace_file_atomically(settings_path(), *text, keep_aside);
}

}  // namespace settings_store
