// Windows only, for the console tests: started on a console of its own (a
// pseudo-console), it runs its arguments in order as steps, each a console
// program would take:
//   mode        writes "mode=H\n", the output mode of the console's screen
//               buffer in hexadecimal, as a program's start would find it
//   anything    a command line: runs it with the console as its standard
//   else        input, output and error, waits for it, then writes
//               "exit=N\n", its exit code
// It writes to the console itself (CONOUT$), with WriteConsoleW.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

HANDLE open_console(const wchar_t* name) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
}

void say(HANDLE console, const std::wstring& line) {
  DWORD wrote = 0;
  ::WriteConsoleW(console, line.data(), static_cast<DWORD>(line.size()), &wrote,
                  nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const HANDLE out = open_console(L"CONOUT$");
  const HANDLE in = open_console(L"CONIN$");
  if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return 2;
  for (int k = 1; k < argc; ++k) {
    if (std::wcscmp(argv[k], L"mode") == 0) {
      DWORD mode = 0;
      if (!::GetConsoleMode(out, &mode)) return 3;
      wchar_t text[32];
      std::swprintf(text, 32, L"mode=%lx\r\n", mode);
      say(out, text);
      continue;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION info{};
    std::wstring line = argv[k];
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                          nullptr, nullptr, &startup, &info)) {
      say(out, L"start failed\r\n");
      return 4;
    }
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    wchar_t text[32];
    std::swprintf(text, 32, L"exit=%lu\r\n", code);
    say(out, text);
  }
  return 0;
}
