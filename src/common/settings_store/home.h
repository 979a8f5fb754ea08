#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/error.h"

// The rules that find the product home, written over texts and a small view
// of the system so that every platform's rule can run anywhere.
namespace settings_store {

// What resolving the home needs from the system.
struct HomeSystem {
  // A variable of the environment as text, or why it has none.
  std::function<std::expected<std::string, platform::EnvLookupError>(
      std::string_view name)>
      get_env;
  // True when the metadata of the entry at `path` can be read (it exists,
  // whatever its kind).
  std::function<bool(const std::string& path)> entry_exists;
  // Creates the directory `path` and its missing parents; succeeds when it
  // exists already. On failure returns the system's error.
  std::function<std::expected<void, platform::SystemError>(
      const std::string& path)>
      create_directories;
};

// The real environment and file system of this process.
HomeSystem real_home_system();

// The Windows rule. ZUN_HOME when set, Unicode and not empty (created with
// its parents when no entry is there; an existing entry of any kind is
// accepted as is); otherwise LOCALAPPDATA\zun when LOCALAPPDATA is set,
// Unicode and not empty; otherwise USERPROFILE\AppData\Local\zun, also for
// an empty USERPROFILE. The fallback home is created when no entry is there.
// On success returns the home path as text, exactly as built from the
// variables. On failure raises the fatal error "Failed to create ZUN_HOME
// directory", "LOCALAPPDATA or USERPROFILE must be set on Windows" or
// "Failed to create zun home directory", each followed by ": " and the cause
// (the system error's debug form, "NotPresent", or "NotUnicode(raw)").
std::string resolve_windows_home(const HomeSystem& system);

// The rule of other systems: ZUN_HOME as on Windows; otherwise
// $XDG_DATA_HOME/zun when XDG_DATA_HOME is set, Unicode and an absolute path;
// otherwise $HOME/.local/share/zun, also for an empty HOME. The fallback home
// is created when no entry is there. On success returns the home path as
// text. On failure raises the fatal error "Failed to create ZUN_HOME
// directory", "XDG_DATA_HOME or HOME must be set" or "Failed to create zun
// home directory", each followed by ": " and the cause as above.
std::string resolve_posix_home(const HomeSystem& system);

// `base` followed by `component`, with `separator` between them unless
// `base` is empty or already ends with a separator ("/" always counts as
// one; on Windows "\" does too).
std::string join_path(std::string_view base, std::string_view component,
                      char separator);

}  // namespace settings_store
