#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "platform/error.h"
#include "settings_store/sync_settings.h"

// The product's persisted settings: the per-user product home and the
// document settings.json in it, whose member "sync" holds SyncSettings.
//
// Every read, change and rewrite of settings.json (a save, an update) holds
// the settings lock, the lock file settings.json.lock beside it (see
// platform/file_lock.h), from the read to the rename, so that no two
// writers, in this process or in others, lose each other's changes. A load
// takes no lock: every writer replaces the file whole, by rename.
namespace settings_store {

// The most bytes settings.json may hold, far above any real document. A
// larger file counts as one that can't be read (its error says so).
inline constexpr std::uint64_t kMaxSettingsBytes = std::uint64_t{64} << 20;

// How long a save or an update waits for another holder of the settings
// lock before it fails.
inline constexpr std::chrono::milliseconds kSettingsLockWait{5000};

// How often a settings.json that changes while it is read (another program
// rewriting it in place) is read in all before the read fails.
inline constexpr int kSettingsReadAttempts = 5;

// The product home directory, created when missing; each directory made is
// synced into its parent, so the home survives a power cut. Raises the
// fatal error when it can't be determined or created.
std::filesystem::path zun_home_dir();

// The stored record, or the default record when nothing usable is stored
// (no file, or one whose bytes were read and are no settings document or
// hold no valid "sync"). When the file could not be read (an I/O error, no
// permission, a directory or special file in its place, more than
// kMaxSettingsBytes, or changing at every read) returns that error instead,
// so that a caller who changes and saves the record never overwrites
// settings it has not seen. Raises only the fatal errors of zun_home_dir.
std::expected<SyncSettings, platform::SystemError> read_sync_settings();

// The stored record, or the default record when nothing usable is stored or
// the file could not be read. Raises only the fatal errors of zun_home_dir.
SyncSettings load_sync_settings();

// Stores `settings` as the member "sync" of settings.json, keeping every
// other member in place and as it was read (see rewrite_settings_text);
// settings.json is replaced as a whole, so it holds the old document or the
// new one at every moment, and once this returns success the new one
// survives a power cut.
//
// The stored document is kept under the first free name of
// settings.json.bad, settings.json.bad.1, ... (the bytes that were read,
// flushed to the device and the directory synced) before the new document
// takes its place when it was read in full and is no settings document
// (not UTF-8, not JSON, not an object at the top), or when its "sync"
// member is no record this version can read (a newer version's, say); an
// older kept file is never replaced.
//
// Fails, changing nothing, when the settings lock stays held for
// kSettingsLockWait (an error naming the lock file), or when the file
// can't be read (see read_sync_settings). Otherwise returns the I/O error
// when the new document can't be written, synced, given the old file's
// owner and mode, or made durable by the directory sync; in all but the
// last case nothing has changed. Raises the fatal errors of zun_home_dir.
std::expected<void, platform::SystemError> save_sync_settings(
    const SyncSettings& settings);

// Reads the stored record, lets `change` change it and stores it, all under
// the settings lock, so that changes made at the same time by other
// processes and threads all count. The record `change` gets is the stored
// one, or the default record when nothing usable is stored; when the file
// can't be read nothing is changed and `change` is not called. Otherwise
// as save_sync_settings, whose errors it returns. An exception from
// `change` leaves the file as it was. When the lock file is found removed
// or replaced just before the new document would take the old one's place
// (a user clearing what looks like a stale lock), the record is read again
// under the lock at the path and `change` is called again on it, so that
// no writer who came meanwhile loses its change.
std::expected<void, platform::SystemError> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

}  // namespace settings_store
