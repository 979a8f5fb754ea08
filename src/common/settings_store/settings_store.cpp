#include "settings_store/settings_store.h"

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/durable_files.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "settings_store/home.h"
#include "settings_store/sync_settings_json.h"

namespace settings_store {
namespace {

namespace fs = std::filesystem;

fs::path settings_path() { return zun_home_dir() / "settings.json"; }

// How long a document that would be kept aside is left to settle before it
// is read again.
// Longer than the granularity of file times (a clock tick of up to 10 ms)
// plus the moment an in-place rewrite leaves the file torn.
constexpr std::chrono::milliseconds kSettleDelay{25};
// Reads, kSettleDelay apart, that must find the same version before bytes
// are judged unusable.
constexpr int kSettledReads = 3;

// Numbered names tried for a kept file after "<name>.bad".
constexpr int kNumberedBadNames = 1000;

// The error for a read or save that ran out of memory.
platform::SystemError out_of_memory(const std::string& context) {
  return platform::from_error_code(
      context, std::make_error_code(std::errc::not_enough_memory));
}

// Writes `bytes`, the stored document as it was read, to the first free
// name of "<name>.bad", "<name>.bad.1", ".2", ... beside `file`, and syncs
// the directory, so that the kept copy is on the device before the new
// document takes the old one's place. An older kept file is never replaced.
std::expected<void, platform::SystemError> keep_read_bytes(
    const fs::path& file, std::string_view bytes) {
  fs::path bad = file;
  bad += ".bad";
  for (int n = 0; n <= kNumberedBadNames; ++n) {
    fs::path name = bad;
    if (n > 0) name += "." + std::to_string(n);
    auto kept = platform::write_new_file(name, bytes);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) return platform::sync_directory(file.parent_path());
  }
  return std::unexpected(
      platform::SystemError{"keep " + platform::path_to_utf8_lossy(file) +
                                " as " + platform::path_to_utf8_lossy(bad),
                            0, "every numbered name is taken"});
}

// The bytes of settings.json at `path`, none when there is no file.
std::expected<std::optional<std::string>, platform::SystemError> read_stored(
    const fs::path& path, platform::FileStamp* stamp = nullptr) {
  auto bytes = platform::read_consistent_file(
      path, {.max_bytes = kMaxSettingsBytes, .attempts = kSettingsReadAttempts},
      stamp);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (platform::is_not_found(bytes.error())) return std::nullopt;
  return std::unexpected(std::move(bytes.error()));
}

// The read, change and rewrite of settings.json, under the lock.
std::expected<void, platform::SystemError> read_change_write(
    const std::function<void(SyncSettings&)>& change) {
  const fs::path file = settings_path();
  fs::path lock_path = file;
  lock_path += ".lock";
  auto lock = platform::FileLock::acquire(lock_path, kSettingsLockWait);
  if (!lock) return std::unexpected(std::move(lock.error()));

  // The file a write would change: links are written through, and a
  // directory, a special file or a file this process may not write is
  // refused before anything is read or kept.
  const auto target = platform::replace_target(file);
  if (!target) return std::unexpected(target.error());
  std::optional<std::string> stored;
  platform::FileStamp stamp;
  if (target->kind == platform::FileKind::kRegular) {
    auto read = read_stored(target->path, &stamp);
    // Bytes that could not be read were never judged: nothing changes.
    if (!read) return std::unexpected(std::move(read.error()));
    stored = std::move(*read);
  }
  StoredSettings found;
  if (stored) found = read_settings_text(*stored);
  // Bytes that would be kept aside are read again a few times, a moment
  // apart: another program rewriting the file in place (truncated, then
  // written) shows a torn document between its calls, which holds still
  // for no more than a moment. Bytes that never hold still are never
  // judged.
  for (int attempt = 1, still = 0;
       stored && (!found.usable || found.sync_unreadable) &&
       still < kSettledReads;
       ++attempt) {
    std::this_thread::sleep_for(kSettleDelay);
    platform::FileStamp again_stamp;
    auto again = read_stored(target->path, &again_stamp);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again == stored && again_stamp == stamp) {
      ++still;
      continue;
    }
    still = 0;
    stamp = again_stamp;
    if (attempt >= kSettingsReadAttempts + kSettledReads) {
      return std::unexpected(platform::SystemError{
          "read " + platform::path_to_utf8_lossy(target->path), 0,
          "it kept changing while it was read"});
    }
    stored = std::move(*again);
    found = stored ? read_settings_text(*stored) : StoredSettings{};
  }
  SyncSettings record = found.record;
  change(record);

  std::optional<std::string> text;
  if (stored && found.usable) text = settings_text_with_sync(*stored, record);
  if (!text) text = settings_text_with_sync(std::nullopt, record);

  if (auto made = platform::create_directories_durably(file.parent_path());
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  platform::BeforeReplace keep_aside;
  if (stored && (!found.usable || found.sync_unreadable)) {
    keep_aside = [&stored](const fs::path& kept) {
      return keep_read_bytes(kept, *stored);
    };
  }
  return platform::replace_file_atomically(file, *text, keep_aside);
}

}  // namespace

fs::path zun_home_dir() {
  const std::string home = platform::kWindows
                               ? resolve_windows_home(real_home_system())
                               : resolve_posix_home(real_home_system());
  return platform::path_from_utf8(home);
}

std::expected<SyncSettings, platform::SystemError> read_sync_settings() {
  const fs::path file = settings_path();
  try {
    auto stored = read_stored(file);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return SyncSettings{};
    return sync_settings_from_text(**stored);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        out_of_memory("read " + platform::path_to_utf8_lossy(file)));
  } catch (const std::length_error&) {
    return std::unexpected(
        out_of_memory("read " + platform::path_to_utf8_lossy(file)));
  }
}

SyncSettings load_sync_settings() {
  return read_sync_settings().value_or(SyncSettings{});
}

std::expected<void, platform::SystemError> save_sync_settings(
    const SyncSettings& settings) {
  return update_sync_settings(
      [&settings](SyncSettings& record) { record = settings; });
}

std::expected<void, platform::SystemError> update_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
  try {
    return read_change_write(change);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory("save settings"));
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory("save settings"));
  }
}

}  // namespace settings_store
