#include "settings_store/settings_store.h"

#include <algorithm>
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

// The text that settings.json at `path` becomes with `record` stored in
// `stored` (none: a fresh document), in the settings layout; when that
// would be larger than kMaxSettingsBytes, which no read accepts, the same
// document on one line. The text is read back before it is returned: a
// save never writes what it could not read.
std::expected<std::string, platform::SystemError> new_settings_text(
    const fs::path& path, std::optional<std::string_view> stored,
    const SyncSettings& record) {
  std::optional<std::string> text = settings_text_with_sync(stored, record);
  if (!text) text = settings_text_with_sync(std::nullopt, record);
  if (text->size() > kMaxSettingsBytes) {
    text = settings_text_with_sync(stored, record, /*compact=*/true);
    if (!text) text = settings_text_with_sync(std::nullopt, record, true);
  }
  const std::string context = "write " + platform::path_to_utf8_lossy(path);
  if (text->size() > kMaxSettingsBytes) {
    return std::unexpected(platform::SystemError{
        context, 0,
        "the new document would hold " + std::to_string(text->size()) +
            " bytes, more than the limit of " +
            std::to_string(kMaxSettingsBytes) + " bytes"});
  }
  // What a load of the new text gives back: the record as its JSON form
  // holds it (a text that is no UTF-8 is stored with U+FFFD in its place).
  const auto expected = sync_settings_from_json(sync_settings_to_json(record));
  const StoredSettings back = read_settings_text(*text);
  if (!back.usable || back.sync_unreadable || back.record != expected) {
    return std::unexpected(platform::SystemError{
        context, 0, "the new document would not read back as saved"});
  }
  return *std::move(text);
}

// Looks a link in front of settings.json up this many times in all when it
// is found changed once its lock is held.
constexpr int kTargetLookups = 3;

// The file a write through `file` would change, and the settings lock
// beside it, held: every path that reaches one settings.json (links from
// several homes included) takes one lock. The target is looked up again
// once the lock is held, so that a link changed meanwhile is not written
// through under another file's lock.
struct LockedTarget {
  platform::ReplaceTarget target;
  platform::FileLock lock;
};

std::expected<LockedTarget, platform::SystemError> lock_target(
    const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + kSettingsLockWait;
  for (int lookup = 1;; ++lookup) {
    // Links are written through, and a directory, a special file or a file
    // this process may not write is refused before anything is read or
    // kept.
    // Looked up before the lock, the target may be caught half-way through
    // another writer's replace (on Windows the old file is moved aside
    // first, and a look at it finds nothing): the lock is then taken beside
    // the path itself, and the lookup under it tells where it belongs.
    auto target = platform::replace_target(file);
    if (!target) {
      if (!platform::is_not_found(target.error())) {
        return std::unexpected(std::move(target.error()));
      }
      target = platform::ReplaceTarget{file, platform::FileKind::kMissing};
    }
    fs::path lock_path = target->path;
    lock_path += ".lock";
    const auto left =
        lookup == 1
            ? kSettingsLockWait
            : std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now()),
                       std::chrono::milliseconds{0});
    auto lock = platform::FileLock::acquire(lock_path, left);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // What a replace that could not finish left (on Windows: the old
    // document under a backup name and none in place) is put right before
    // anything is read: the next document starts from the last complete
    // one.
    if (auto finished = platform::finish_interrupted_replace(target->path);
        !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    auto again = platform::replace_target(file);
    if (!again) return std::unexpected(std::move(again.error()));
    if (again->path == target->path) {
      return LockedTarget{*std::move(again), *std::move(lock)};
    }
    if (lookup == kTargetLookups) {
      return std::unexpected(
          platform::SystemError{"write " + platform::path_to_utf8_lossy(file),
                                0, "the link in front of it kept changing"});
    }
  }
}

// How often a read, change and rewrite is made in all when its lock file
// is found removed or replaced before the new document takes its place.
constexpr int kLockLostAttempts = 3;

// The read, change and rewrite of settings.json, under the lock; sets
// `lock_lost` when it gave up because the lock file was removed or
// replaced while it was held.
std::expected<void, platform::SystemError> read_change_write_once(
    const std::function<void(SyncSettings&)>& change, bool& lock_lost) {
  const fs::path file = settings_path();
  auto locked = lock_target(file);
  if (!locked) return std::unexpected(std::move(locked.error()));
  const platform::ReplaceTarget* const target = &locked->target;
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

  auto text = new_settings_text(target->path,
                                stored && found.usable
                                    ? std::optional<std::string_view>(*stored)
                                    : std::nullopt,
                                record);
  if (!text) return std::unexpected(std::move(text.error()));

  if (auto made = platform::create_directories_durably(file.parent_path());
      !made) {
    return std::unexpected(std::move(made.error()));
  }
  // Just before the new document takes the old one's place: the lock file
  // must still be the one at its path (a user may have removed it, and a
  // writer who came since locks the new one), else the whole read, change
  // and write is done again under the lock at the path.
  const bool keep = stored && (!found.usable || found.sync_unreadable);
  const platform::BeforeReplace before_replace =
      [&](const fs::path& kept) -> std::expected<void, platform::SystemError> {
    if (!locked->lock.still_at_path()) {
      lock_lost = true;
      return std::unexpected(platform::SystemError{
          "write " + platform::path_to_utf8_lossy(file), 0,
          "its lock file was removed or replaced while it was held"});
    }
    if (keep) return keep_read_bytes(kept, *stored);
    return {};
  };
  return platform::replace_file_atomically(file, *text, before_replace);
}

// Reads, changes and rewrites settings.json under the lock, again (with
// the record read again) when its lock file was removed or replaced while
// it was held, a few times at most.
std::expected<void, platform::SystemError> read_change_write(
    const std::function<void(SyncSettings&)>& change) {
  for (int attempt = 1;; ++attempt) {
    bool lock_lost = false;
    auto done = read_change_write_once(change, lock_lost);
    if (done || !lock_lost || attempt == kLockLostAttempts) return done;
  }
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
    if (!*stored) {
      // No file: unless a replace that could not finish left the last
      // complete document under a backup name, which the next writer puts
      // back.
      const auto target = platform::replace_target(file);
      const auto backup =
          target ? platform::interrupted_replace_backup(target->path)
                 : std::nullopt;
      if (backup) stored = read_stored(*backup);
      if (!stored) return std::unexpected(std::move(stored.error()));
    }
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
