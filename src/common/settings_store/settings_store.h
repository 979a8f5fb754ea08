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

// The stored record, or the default record when nothing usable is stored.
// Raises only the fatal errors of zun_home_dir.
SyncSettings load_sync_settings();

// Stores `settings` as the member "sync" of settings.json, keeping every
// other member in place. On failure returns the I/O error; raises the fatal
// errors of zun_home_dir.
std::expected<void, platform::SystemError> save_sync_settings(
    const SyncSettings& settings);

}  // namespace settings_store
