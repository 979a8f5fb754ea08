#pragma once

#include <expected>
#include <filesystem>

#include "platform/error.h"
#include "settings_store/sync_settings.h"

// The product's persisted settings: the per-user product home and the
// document settings.json in it, whose member "sync" holds SyncSettings.
namespace settings_store {

// The product home directory, created when missing. Raises the fatal error
// when it can't be determined or created.
std::filesystem::path zun_home_dir();

// The stored record, or the default record when nothing usable is stored
// (no file, or one whose bytes were read and are no settings document or
// hold no valid "sync"). When the file could not be read (an I/O error, no
// permission, a directory or special file in its place) returns that error
// instead, so that a caller who changes and saves the record never
// overwrites settings it has not seen. Raises only the fatal errors of
// zun_home_dir.
std::expected<SyncSettings, platform::SystemError> read_sync_settings();

// The stored record, or the default record when nothing usable is stored or
// the file could not be read. Raises only the fatal errors of zun_home_dir.
SyncSettings load_sync_settings();

// Stores `settings` as the member "sync" of settings.json, keeping every
// other member in place; settings.json is replaced as a whole, so it holds
// the old document or the new one at every moment.
//
// A file whose bytes were read in full and are not a settings document (not
// UTF-8, not JSON, not an object at the top) is kept under the first free
// name of settings.json.bad, settings.json.bad.1, ... before the new
// document takes its place; an older kept file is never replaced. When the
// file can't be read, or the new document can't be written, synced, given
// the old file's owner and mode, or made durable by the directory sync,
// returns that I/O error; in all but the last case nothing has changed.
// Raises the fatal errors of zun_home_dir.
std::expected<void, platform::SystemError> save_sync_settings(
    const SyncSettings& settings);

}  // namespace settings_store
