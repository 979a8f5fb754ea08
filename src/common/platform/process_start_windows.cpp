// What CreateProcessW is given for a child (see process_start_windows.h).
#include "platform/process_start_windows.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/windows_support.h"

namespace platform::process_start {
namespace {

// Works out what a child process is started from: the executable's path, the command-line text and
// the environment block. The functions keep no state between calls; they read this process's
// environment and the file system afresh each time. The program search uses this process's own
// PATH, whatever environment the child is to get. A search without a match and an entry that can't
// be converted both come back as an empty optional.
bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extension of the file name at the end of `name`, from its last dot,
// in lower case (ASCII); empty when it has none.
std::wstring extension_of(std::wstring_view name) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
  // kept. Cutting the directory first keeps its dots out: "C:\v1.2\tool" has no extension.
  const auto last_part = name.substr(name.find_last_of(L"\\/:") + 1);
  const auto dot = last_part.rfind(L'.');
  if (dot == std::wstring_view::npos) return {};
  std::wstring extension(last_part.substr(dot));
  for (wchar_t& c : extension) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return extension;
}

// The name of an environment entry NAME=VALUE: it ends at the first '='
// after its first character ("=C:" names start with one).
std::wstring_view name_of(const std::wstring& entry) {
  // For "=C:=C:\dir" the search from index 1 stops at 3, giving "=C:"; an entry with no such '='
  // is its own name.
  return std::wstring_view(entry).substr(0, entry.find(L'=', 1));
}

// The entries of this process's own environment, as the system holds them.
std::vector<std::wstring> inherited_environment() {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // The block is a run of NUL-terminated strings closed by an empty one, so each step skips the
  // text and its NUL.
  for (const wchar_t* at = block; *at != L'\0';) {
    std::wstring entry(at);
    at += entry.size() + 1;
    entries.push_back(std::move(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace

bool is_batch_file(std::wstring_view program) {
  const std::wstring extension = extension_of(program);
  return extension == L".bat" || extension == L".cmd";
}

std::optional<std::wstring> find_program(const std::wstring& program) {
  // The colon counts too, so "C:tool" is never looked up in PATH.
  const bool has_directory =
      program.find_first_of(L"\\/:") != std::wstring::npos;
  const std::wstring extension = extension_of(program);
  const bool runnable = extension == L".exe" || extension == L".com";
  // "tool.exe" is tried only as it stands; "tool.v2" becomes "tool.v2.exe", then "tool.v2.com".
  // "build.bat" likewise needs a "build.bat.exe" to match.
  auto find_in = [&](const std::wstring& base) -> std::optional<std::wstring> {
    if (runnable) {
      if (is_file(base)) return base;
      return std::nullopt;
    }
    for (const wchar_t* suffix : {L".exe", L".com"}) {
      if (std::wstring name = base + suffix; is_file(name)) return name;
    }
    return std::nullopt;
  };
  if (has_directory) return find_in(program);
  std::vector<wchar_t> path(32 * 1024);
  const DWORD length = ::GetEnvironmentVariableW(
      L"PATH", path.data(), static_cast<DWORD>(path.size()));
  // Zero means unset or empty; when the buffer is too small, the call returns the size needed,
  // which is at least path.size().
  if (length == 0 || length >= path.size()) return std::nullopt;
  std::wstring_view entries(path.data(), length);
  while (!entries.empty()) {
    const auto end = entries.find(L';');
    std::wstring dir(entries.substr(0, end));
    // The last entry has no ';': there end + 1 would wrap to 0, remove nothing and loop forever.
    entries.remove_prefix(end == std::wstring_view::npos ? entries.size()
                                                         : end + 1);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    // "C:\dir" and "\\server\share\dir"; not "dir", ".", "\dir" (the
    // current drive's) or "C:dir" (the current directory of drive C:).
    if (!std::filesystem::path(dir).is_absolute()) continue;
    // back() is valid here because an empty entry isn't absolute and was skipped above.
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (auto found = find_in(dir + program)) return found;
  }
  return std::nullopt;
}

// Adds no space between arguments; the caller has to separate them.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() &&
      arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Length of the current run of backslashes, held back until what follows it is known.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // One backslash before a quotation mark becomes three: two read back as the backslash, the
      // third escapes the mark.
      line.append(2 * backslashes + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::optional<std::wstring> environment_block(const SpawnOptions& options) {
  std::vector<std::wstring> extra;
  for (const std::string& entry : options.extra_environment) {
    auto converted = to_wide(entry);
    if (!converted) return std::nullopt;
    extra.push_back(std::move(*converted));
  }
  std::vector<std::wstring> wide;
  // An environment that is given but empty still counts as given, so nothing is inherited.
  if (options.environment) {
    for (const std::string& entry : *options.environment) {
      auto converted = to_wide(entry);
      if (!converted) return std::nullopt;
      wide.push_back(std::move(*converted));
    }
  } else {
    wide = inherited_environment();
  }
  // The lengths are passed because a name is a view into its entry and has no NUL at its end.
  const auto same_name = [](std::wstring_view x, std::wstring_view y) {
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()),
                                  y.data(), static_cast<int>(y.size()),
                                  TRUE) == CSTR_EQUAL;
  };
  std::vector<std::wstring> removed;
  for (const std::string& name : options.removed_environment) {
    auto converted = to_wide(name + "=");
    if (!converted) return std::nullopt;
    removed.push_back(std::move(*converted));
  }
  // Runs before the extra entries are added, so a name both removed and extra ends up with the
  // extra value.
  std::erase_if(wide, [&](const std::wstring& entry) {
    const auto named = [&](const std::wstring& e) {
      return same_name(name_of(e), name_of(entry));
    };
    return std::any_of(extra.begin(), extra.end(), named) ||
           std::any_of(removed.begin(), removed.end(), named);
  });
  wide.insert(wide.end(), extra.begin(), extra.end());
  // A whole environment given without SYSTEMROOT gets this process's:
  // without it Winsock (and so git's network commands) fails to start.
  if (options.environment &&
      std::none_of(wide.begin(), wide.end(), [&](const std::wstring& entry) {
        return same_name(name_of(entry), L"SYSTEMROOT");
      })) {
    std::wstring root(MAX_PATH, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(
        L"SYSTEMROOT", root.data(), static_cast<DWORD>(root.size()));
    if (length > 0 && length < root.size()) {
      root.resize(length);
      wide.push_back(L"SYSTEMROOT=" + root);
    }
  }
  // Stable, so extra entries that share a name keep the order they were given in.
  std::stable_sort(wide.begin(), wide.end(),
                   [&](const std::wstring& a, const std::wstring& b) {
                     const auto x = name_of(a), y = name_of(b);
                     return ::CompareStringOrdinal(
                                x.data(), static_cast<int>(x.size()), y.data(),
                                static_cast<int>(y.size()),
                                TRUE) == CSTR_LESS_THAN;
                   });
  std::wstring block;
  for (const std::wstring& entry : wide) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  // With no entries the loop adds nothing, and an empty block still needs two NULs. The result
  // holds embedded NULs, so its size has to come from the string, not from a search for the first
  // NUL.
  if (wide.empty()) block += L'\0';
  return block;
}

}  // namespace platform::process_start
