#include "settings_store/settings_store.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"
#include "settings_store/home.h"
#include "settings_store/sync_settings_json.h"

namespace settings_store {
namespace {

namespace fs = std::filesystem;

fs::path settings_path() { return zun_home_dir() / "settings.json"; }

// Numbered names tried for an unusable file when its ".bad" name is taken
// by something that a rename can't replace.
constexpr int kNumberedBadNames = 1000;

// Moves the unusable file `file` aside, in its own directory: to
// "<name>.bad", replacing an older one, or, when that can't be replaced (a
// directory, say), to the first free name of "<name>.bad.1", ".2", ...
std::expected<void, platform::SystemError> keep_unusable(const fs::path& file) {
  fs::path bad = file;
  bad += ".bad";
  std::error_code ec;
  fs::rename(file, bad, ec);
  if (!ec) return {};
  for (int n = 1; n <= kNumberedBadNames; ++n) {
    fs::path numbered = bad;
    numbered += "." + std::to_string(n);
    auto moved = platform::rename_without_replacing(file, numbered);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return {};
  }
  return std::unexpected(
      platform::from_error_code("keep " + platform::path_to_utf8_lossy(file) +
                                    " as " + platform::path_to_utf8_lossy(bad),
                                ec));
}

}  // namespace

fs::path zun_home_dir() {
#ifdef _WIN32
  const std::string home = resolve_windows_home(real_home_system());
#else
  const std::string home = resolve_posix_home(real_home_system());
#endif
  return platform::path_from_utf8(home);
}

SyncSettings load_sync_settings() {
  const auto text = platform::read_file(settings_path());
  if (!text) return SyncSettings{};
  return sync_settings_from_text(*text);
}

std::expected<void, platform::SystemError> save_sync_settings(
    const SyncSettings& settings) {
  std::optional<std::string> text;
  {
    // The file a write would change: links are written through, and a
    // directory, a special file or a file this process may not write is
    // refused before anything is read or moved.
    const auto target = platform::replace_target(settings_path());
    if (!target) return std::unexpected(target.error());
    if (target->kind == platform::FileKind::kRegular) {
      if (auto stored = platform::read_file(target->path)) {
        text = settings_text_with_sync(*stored, settings);
      }
      if (!text) {
        // Whatever is there can't be used as a document: keep it aside
        // rather than overwrite it, then start from an empty one.
        if (auto kept = keep_unusable(target->path); !kept) {
          return std::unexpected(kept.error());
        }
      }
    }
    if (!text) text = settings_text_with_sync(std::nullopt, settings);
  }

  {
    const fs::path parent = settings_path().parent_path();
    std::error_code ignored;
    if (!parent.empty()) fs::create_directories(parent, ignored);
  }
  return platform::replace_file_atomically(settings_path(), *text);
}

}  // namespace settings_store
