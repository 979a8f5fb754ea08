#include "settings_store/settings_store.h"

#include <optional>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "settings_store/home.h"
#include "settings_store/sync_settings_json.h"

namespace settings_store {
namespace {

namespace fs = std::filesystem;

fs::path settings_path() { return zun_home_dir() / "settings.json"; }

}  // namespace

fs::path zun_home_dir() {
#ifdef _WIN32
  const std::string home = resolve_windows_home(real_home_system());
#else
  const std::string home = resolve_posix_home(real_home_system());
#endif
  return fs::path(std::u8string(home.begin(), home.end()));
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
    const fs::path path = settings_path();
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found ||
        status.type() == fs::file_type::directory) {
      // No file yet: start from an empty document. A directory is left to
      // the write below, which refuses to replace it.
      text = settings_text_with_sync(std::nullopt, settings);
    } else {
      if (auto stored = platform::read_file(path)) {
        text = settings_text_with_sync(*stored, settings);
      }
      if (!text) {
        // Whatever is there can't be used as a document: keep it aside
        // rather than overwrite it, then start from an empty one.
        fs::path bad = path;
        bad += ".bad";
        fs::rename(path, bad, ec);
        if (ec) {
          return std::unexpected(platform::from_error_code(
              "keep " + path.string() + " as " + bad.string(), ec));
        }
        text = settings_text_with_sync(std::nullopt, settings);
      }
    }
  }

  {
    const fs::path parent = settings_path().parent_path();
    std::error_code ignored;
    if (!parent.empty()) fs::create_directories(parent, ignored);
  }
  return platform::replace_file_atomically(settings_path(), *text);
}

}  // namespace settings_store
