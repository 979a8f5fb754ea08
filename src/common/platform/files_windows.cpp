#include <random>
#include <string>

#include "platform/files.h"
#include "platform/windows_support.h"
// After <windows.h>, which it needs.
#include <sddl.h>

// Files are opened with the Win32 calls on their UTF-16 paths. A file that
// another process holds open without sharing gives the system's error
// (ERROR_SHARING_VIOLATION), like any other failed open.
namespace platform {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now and reports the outcome.
  bool close() {
    const BOOL ok = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE handle_;
};

std::wstring random_suffix() {
  static constexpr wchar_t kAlphabet[] =
      L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<int> pick(
      0, static_cast<int>(sizeof kAlphabet / sizeof kAlphabet[0]) - 2);
  std::wstring out(12, L' ');
  for (wchar_t& c : out) c = kAlphabet[pick(engine)];
  return out;
}

bool write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    constexpr std::size_t kLargestWrite = 1u << 30;
    const DWORD want = static_cast<DWORD>(
        data.size() < kLargestWrite ? data.size() : kLargestWrite);
    DWORD wrote = 0;
    if (!::WriteFile(file, data.data(), want, &wrote, nullptr)) return false;
    data.remove_prefix(wrote);
  }
  return true;
}

}  // namespace

std::expected<std::string, SystemError> read_file(
    const std::filesystem::path& path) {
  const std::string context = "read " + path.string();
  Handle file(
      ::CreateFileW(path.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(last_windows_error(context));
  std::string data;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    data.reserve(static_cast<std::size_t>(size.QuadPart) + 1);
  }
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return std::unexpected(last_windows_error(context));
    }
    if (got == 0) break;
    data.append(buffer, got);
  }
  return data;
}

std::expected<void, SystemError> write_file(const std::filesystem::path& path,
                                            std::string_view contents) {
  const std::string context = "write " + path.string();
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  if (!file.valid()) return std::unexpected(last_windows_error(context));
  if (!write_all(file.get(), contents)) {
    return std::unexpected(last_windows_error(context));
  }
  if (!file.close()) return std::unexpected(last_windows_error(context));
  return {};
}

std::expected<void, SystemError> replace_file_atomically(
    const std::filesystem::path& path, std::string_view contents) {
  const std::string context = "write " + path.string();
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  // A new file beside the target, so the move stays within one volume.
  std::filesystem::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE;
       ++attempt) {
    temp =
        dir / (L"." + path.filename().wstring() + L".tmp-" + random_suffix());
    raw = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      return std::unexpected(last_windows_error(context));
    }
  }
  if (raw == INVALID_HANDLE_VALUE) {
    return std::unexpected(windows_error(context, ERROR_FILE_EXISTS));
  }
  Handle file(raw);
  auto fail = [&](DWORD code) {
    if (file.valid()) file.close();
    ::DeleteFileW(temp.c_str());
    return std::unexpected(windows_error(context, code));
  };
  if (!write_all(file.get(), contents)) return fail(::GetLastError());
  if (!::FlushFileBuffers(file.get())) return fail(::GetLastError());
  if (!file.close()) return fail(::GetLastError());
  // Replaces the old file in one step; WRITE_THROUGH returns only once the
  // move is on the device.
  if (!::MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(::GetLastError());
  }
  return {};
}

std::expected<std::filesystem::path, SystemError> create_private_temp_directory(
    std::string_view prefix) {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) {
    return std::unexpected(last_windows_error("find temporary directory"));
  }
  const std::filesystem::path base_path(std::wstring(base, length));
  const auto wide_prefix = to_wide(prefix);
  if (!wide_prefix) {
    return std::unexpected(windows_error("create temporary directory",
                                         ERROR_NO_UNICODE_TRANSLATION));
  }
  // Full control for the directory's owner and nobody else, inherited by
  // what is made inside it.
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr)) {
    security.lpSecurityDescriptor = descriptor;
  }
  std::expected<std::filesystem::path, SystemError> result = std::unexpected(
      windows_error("create temporary directory in " + base_path.string(),
                    ERROR_ALREADY_EXISTS));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate =
        base_path / (*wide_prefix + random_suffix());
    if (::CreateDirectoryW(candidate.c_str(), &security)) {
      result = std::filesystem::absolute(candidate);
      break;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      result = std::unexpected(last_windows_error(
          "create temporary directory in " + base_path.string()));
      break;
    }
  }
  if (descriptor != nullptr) ::LocalFree(descriptor);
  return result;
}

}  // namespace platform
