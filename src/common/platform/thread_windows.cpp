#include <string>

#include "platform/thread.h"
#include "platform/windows_support.h"

namespace platform {
namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on and is missing from
// the MinGW headers: looked up once; without it threads stay unnamed.
SetDescription set_description() {
  static const SetDescription function = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return SetDescription{};
    return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(kernel, "SetThreadDescription")));
  }();
  return function;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  // Windows allows long names; a name that is not UTF-8 is left unset.
  const SetDescription set = set_description();
  if (set == nullptr) return;
  if (auto wide = to_wide(name)) set(::GetCurrentThread(), wide->c_str());
}

std::uint64_t current_thread_id() {
  return static_cast<std::uint64_t>(::GetCurrentThreadId());
}

}  // namespace platform
