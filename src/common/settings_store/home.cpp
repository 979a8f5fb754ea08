#include "settings_store/home.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "fatal/fatal.h"
#include "platform/durable_files.h"
#include "platform/paths.h"
#include "text/text.h"

namespace settings_store {
namespace {

namespace fs = std::filesystem;

// The value of a variable that is set, Unicode and not empty.
std::optional<std::string> usable_value(const HomeSystem& system,
                                        std::string_view name) {
  auto value = system.get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return std::move(*value);
}

std::string lookup_cause(const platform::EnvLookupError& error) {
  if (error.kind == platform::EnvLookupError::Kind::kNotPresent) {
    return "NotPresent";
  }
  return "NotUnicode(" + text::debug_bytes(error.raw) + ")";
}

// Returns `path` after creating it when no entry is there; raises `message`
// when the creation fails.
std::string ensure_exists(const HomeSystem& system, std::string path,
                          std::string_view message) {
  if (system.entry_exists(path)) return path;
  if (auto created = system.create_directories(path); !created) {
    fatal::raise(std::string(message) + ": " + created.error().debug());
  }
  return path;
}

// Step shared by every platform: a usable ZUN_HOME is the home.
std::optional<std::string> home_from_override(const HomeSystem& system) {
  auto value = usable_value(system, "ZUN_HOME");
  if (!value) return std::nullopt;
  return ensure_exists(system, std::move(*value),
                       "Failed to create ZUN_HOME directory");
}

}  // namespace

HomeSystem real_home_system() {
  return HomeSystem{
      .get_env = [](std::string_view name) { return platform::get_env(name); },
      .entry_exists =
          [](const std::string& path) {
            std::error_code ec;
            const auto status = fs::status(platform::path_from_utf8(path), ec);
            return !ec && status.type() != fs::file_type::not_found;
          },
      .create_directories = [](const std::string& path)
          -> std::expected<void, platform::SystemError> {
        // Each directory made is synced into its parent: a settings.json
        // saved into it must not vanish with the home in a power cut.
        return platform::create_directories_durably(
            platform::path_from_utf8(path));
      },
  };
}

std::string join_path(std::string_view base, std::string_view component,
                      char separator) {
  std::string out(base);
  if (!out.empty() && out.back() != '/' && out.back() != separator) {
    out += separator;
  }
  out += component;
  return out;
}

std::string resolve_windows_home(const HomeSystem& system) {
  if (auto home = home_from_override(system)) return std::move(*home);
  std::string candidate;
  if (auto local = usable_value(system, "LOCALAPPDATA")) {
    candidate = join_path(*local, "zun", '\\');
  } else {
    auto profile = system.get_env("USERPROFILE");
    if (!profile) {
      fatal::raise("LOCALAPPDATA or USERPROFILE must be set on Windows: " +
                   lookup_cause(profile.error()));
    }
    candidate = join_path(
        join_path(join_path(*profile, "AppData", '\\'), "Local", '\\'), "zun",
        '\\');
  }
  return ensure_exists(system, std::move(candidate),
                       "Failed to create zun home directory");
}

std::string resolve_posix_home(const HomeSystem& system) {
  if (auto home = home_from_override(system)) return std::move(*home);
  std::string candidate;
  // Relative values are not valid data directories and are passed over.
  if (auto data = usable_value(system, "XDG_DATA_HOME");
      data && data->front() == '/') {
    candidate = join_path(*data, "zun", '/');
  } else {
    auto home = system.get_env("HOME");
    if (!home) {
      fatal::raise("XDG_DATA_HOME or HOME must be set: " +
                   lookup_cause(home.error()));
    }
    candidate = join_path(join_path(*home, ".local/share", '/'), "zun", '/');
  }
  return ensure_exists(system, std::move(candidate),
                       "Failed to create zun home directory");
}

}  // namespace settings_store
