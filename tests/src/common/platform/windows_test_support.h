#pragma once
// Windows only: what the Windows tests of the platform layer share. They
// look at what only Win32 calls show (consoles, security descriptors,
// resources), so they include <windows.h> themselves.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "support/test_support.h"

namespace windows_test {

// True under Wine, whose ntdll has a function of its own for its version.
inline bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// UTF-8 text (a program's path from the build, say) as UTF-16.
inline std::wstring wide(const std::string& utf8) {
  const int length = ::MultiByteToWideChar(
      CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), length);
  return out;
}

// One argument of a command line, quoted so that CommandLineToArgvW reads
// back exactly `arg`.
inline std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

// What a pseudo-console showed.
struct ConsoleRun {
  std::string raw;     // what it sent: UTF-8 text with control sequences
  std::string text;    // `raw` without escape sequences and "\r"
  bool ended = false;  // the launcher ended within the time limit
};

// `raw` without its escape sequences (CSI, OSC and two-character ones) and
// carriage returns, but with a cursor move forward as the blanks it stands
// for.
inline std::string without_sequences(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') continue;
    if (c != '\x1b') {
      out += c;
      continue;
    }
    if (i + 1 >= raw.size()) break;
    const char kind = raw[++i];
    if (kind == '[') {
      const std::size_t start = i + 1;
      while (i + 1 < raw.size() &&
             !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7E)) {
        ++i;
      }
      ++i;  // the final byte
      // A console sends blanks written on a line as cursor moves forward.
      if (i < raw.size() && raw[i] == 'C') {
        const std::string count = raw.substr(start, i - start);
        out.append(count.empty() ? 1 : std::stoul(count), ' ');
      }
    } else if (kind == ']') {
      while (i + 1 < raw.size() && raw[i + 1] != '\a' && raw[i + 1] != '\x1b') {
        ++i;
      }
      ++i;  // BEL, or ESC of the ending ESC '\'
      if (i < raw.size() && raw[i] == '\x1b') ++i;
    }
  }
  return out;
}

// The parameters of every colour sequence (SGR, "ESC [ ... m") in `raw`.
inline std::vector<std::string> colour_parameters(const std::string& raw) {
  std::vector<std::string> out;
  for (std::size_t at = raw.find("\x1b["); at != std::string::npos;
       at = raw.find("\x1b[", at + 2)) {
    const std::size_t end = raw.find_first_not_of("0123456789;", at + 2);
    if (end == std::string::npos || raw[end] != 'm') continue;
    std::string params = raw.substr(at + 2, end - at - 2);
    std::size_t start = 0;
    for (;;) {
      const std::size_t semicolon = params.find(';', start);
      out.push_back(params.substr(start, semicolon - start));
      if (semicolon == std::string::npos) break;
      start = semicolon + 1;
    }
  }
  return out;
}

// Starts console_launcher with `steps` on a pseudo-console of its own, as
// a program started from cmd or Windows Terminal runs, and returns what
// the console showed once the launcher has ended (60 seconds at most).
inline ConsoleRun run_on_console(const std::vector<std::wstring>& steps) {
  ConsoleRun run;
  HANDLE input_read = nullptr, input_write = nullptr;
  HANDLE output_read = nullptr, output_write = nullptr;
  if (!::CreatePipe(&input_read, &input_write, nullptr, 0) ||
      !::CreatePipe(&output_read, &output_write, nullptr, 0)) {
    ADD_FAILURE() << "CreatePipe: " << ::GetLastError();
    return run;
  }
  HPCON console = nullptr;
  const HRESULT made = ::CreatePseudoConsole(COORD{250, 50}, input_read,
                                             output_write, 0, &console);
  if (FAILED(made)) {
    ADD_FAILURE() << "CreatePseudoConsole: " << made;
    return run;
  }
  std::thread reader([&] {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(output_read, buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
      run.raw.append(buffer, got);
    }
  });

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ::InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  ::UpdateProcThreadAttribute(attributes, 0,
                              PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                              sizeof console, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = attributes;
  std::wstring line = quoted(wide(CONSOLE_LAUNCHER));
  for (const std::wstring& step : steps) line += L" " + quoted(step);
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                       EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                       &startup.StartupInfo, &info)) {
    run.ended = ::WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0;
    if (!run.ended) ::TerminateProcess(info.hProcess, 1);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  } else {
    ADD_FAILURE() << "CreateProcessW: " << ::GetLastError();
  }
  ::DeleteProcThreadAttributeList(attributes);
  // The pseudo-console sends what it still has, then ends its output.
  ::ClosePseudoConsole(console);
  ::CloseHandle(output_write);
  ::CloseHandle(input_read);
  reader.join();
  ::CloseHandle(output_read);
  ::CloseHandle(input_write);
  run.text = without_sequences(run.raw);
  return run;
}

}  // namespace windows_test
