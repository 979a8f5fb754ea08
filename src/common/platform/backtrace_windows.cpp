#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/backtrace.h"
#include "platform/shared.h"
#include "platform/windows_support.h"

// The MinGW build carries DWARF debug data, which the system's symbol
// services can't read; frames are shown as module and offset, which
// `addr2line -e MODULE OFFSET+IMAGEBASE` turns into a position.
namespace platform {
namespace {

std::string describe(void* address) {
  HMODULE module = nullptr;
  char text[64];
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) ||
      module == nullptr) {
    std::snprintf(
        text, sizeof text, "0x%jx",
        static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(address)));
    return text;
  }
  wchar_t name[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(module, name, MAX_PATH);
  std::wstring_view full(name, length);
  const auto slash = full.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) full.remove_prefix(slash + 1);
  std::snprintf(
      text, sizeof text, "+0x%jx",
      static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(address) -
                                  reinterpret_cast<std::uintptr_t>(module)));
  return to_utf8_lossy(full) + text;
}

}  // namespace

std::string capture_backtrace(int skip) {
  void* frames[128];
  const USHORT count = ::RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1),
                                                  128, frames, nullptr);
  std::string out;
  for (USHORT k = 0; k < count; ++k) {
    shared::append_frame_line(out, k, describe(frames[k]));
  }
  return out;
}

}  // namespace platform
