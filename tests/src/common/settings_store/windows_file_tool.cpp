// What the Windows tests of the settings file do to a file from outside,
// as another program (a virus scanner, an indexer, a user) would:
//   windows_file_tool hold PATH MS    opens PATH without FILE_SHARE_DELETE,
//                                     creates PATH.held, keeps the file open
//                                     for MS milliseconds
//   windows_file_tool hide PATH       sets the hidden attribute
//   windows_file_tool attributes PATH prints "hidden" or "plain"
//   windows_file_tool deny-write PATH gives PATH a DACL that denies writing
//                                     to everyone
//   windows_file_tool can-write PATH  prints "yes" or "no": may PATH be
//                                     opened for writing its data
//   windows_file_tool wine -          prints "yes" under Wine, else "no"
// Exits with 0, or 1 with a message on standard error.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After <windows.h>, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "%s failed: error %lu\n", what, ::GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: windows_file_tool COMMAND PATH [MS]\n");
    return 2;
  }
  const std::wstring command = argv[1];
  const std::wstring path = argv[2];
  if (command == L"hold" && argc == 4) {
    const HANDLE file = ::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail("open");
    const HANDLE mark =
        ::CreateFileW((path + L".held").c_str(), GENERIC_WRITE, 0, nullptr,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark == INVALID_HANDLE_VALUE) return fail("mark");
    ::CloseHandle(mark);
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    ::CloseHandle(file);
    return 0;
  }
  if (command == L"hide") {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail("attributes");
    if (!::SetFileAttributesW(path.c_str(),
                              attributes | FILE_ATTRIBUTE_HIDDEN)) {
      return fail("hide");
    }
    return 0;
  }
  if (command == L"attributes") {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail("attributes");
    std::printf("%s",
                (attributes & FILE_ATTRIBUTE_HIDDEN) ? "hidden" : "plain");
    return 0;
  }
  if (command == L"deny-write") {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(D;;FW;;;WD)(A;;FA;;;WD)", SDDL_REVISION_1, &descriptor,
            nullptr)) {
      return fail("descriptor");
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    const DWORD rc = ::SetNamedSecurityInfoW(
        const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    if (rc != ERROR_SUCCESS) {
      ::SetLastError(rc);
      return fail("set DACL");
    }
    return 0;
  }
  if (command == L"can-write") {
    const HANDLE file =
        ::CreateFileW(path.c_str(), FILE_WRITE_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::printf("%s", file == INVALID_HANDLE_VALUE ? "no" : "yes");
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    return 0;
  }
  if (command == L"wine") {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const bool wine = ntdll != nullptr &&
                      ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    std::printf("%s", wine ? "yes" : "no");
    return 0;
  }
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
