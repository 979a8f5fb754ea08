// git.exe for the Windows tests under Wine (test-only). Wine starts a Linux
// program such as /usr/bin/git detached, with no process handle, exit code
// or pipes, so the Windows tests can't run git directly. This stand-in
// hands its call to git_relay, a Linux program that scripts/test-windows
// starts on a loopback port. GIT_RELAY_FILE names the relay's port file,
// which holds "PORT TOKEN" and only this user may read:
//   token      the TOKEN's hex text, before anything else (without it the
//              relay drops the connection)
//   request    u32 count, then `count` strings (u32 length, bytes): the
//              working directory, the number of environment entries, the
//              entries (NAME=VALUE), then the arguments; Windows paths
//              (C:\... or Z:/...) are turned into host paths first
//   to relay   frames of a type byte, u32 length and data: 'I' standard
//              input, 'i' its end
//   from relay 'O' standard output, 'E' standard error, 'X' the exit code
//              (u32), always last
// Both output streams are relayed as they come. When this process ends
// before the exit code has come (for instance because it was terminated),
// the connection drops and the relay kills the host git.
// The environment entries sent are the GIT_* variables (but GIT_RELAY_FILE)
// and HOME and XDG_CONFIG_HOME (without HOME, the one Git for Windows
// would compute); the relay removes every other GIT_* variable of its own.
// Winsock first: <windows.h> would bring in the older <winsock.h>.
#include <winsock2.h>
// Then the rest of the system's headers.
#include <windows.h>
#include <ws2tcpip.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"

namespace {

constexpr int kFailure = 128;

int fail(const std::string& message) {
  std::fprintf(stderr, "git.exe (forwarding): %s\n", message.c_str());
  std::fflush(stderr);
  return kFailure;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        out.data(), n, nullptr, nullptr);
  return out;
}

// Wine's own conversion from a Windows path to the host's.
using UnixName = char*(__cdecl*)(const wchar_t*);
std::optional<std::string> host_path(const std::string& windows_path) {
  static const UnixName convert = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        ::GetProcAddress(kernel, "wine_get_unix_file_name")));
  }();
  if (convert == nullptr) return std::nullopt;
  if (char* unix_name = convert(widen(windows_path).c_str())) {
    std::string out(unix_name);
    ::HeapFree(::GetProcessHeap(), 0, unix_name);
    return out;
  }
  // Wine converts a path only while at most its last part is missing (git
  // init and clone name directories still to be made): the parent is
  // converted and the missing part joined to it.
  const auto separator = windows_path.find_last_of("\\/");
  if (separator == std::string::npos || separator < 3) return std::nullopt;
  auto parent = host_path(windows_path.substr(0, separator));
  if (!parent) return std::nullopt;
  return *parent + "/" + windows_path.substr(separator + 1);
}

bool is_windows_path(const std::string& s, std::size_t at) {
  return s.size() >= at + 3 &&
         std::isalpha(static_cast<unsigned char>(s[at])) && s[at + 1] == ':' &&
         (s[at + 2] == '\\' || s[at + 2] == '/');
}

// An argument or value with a Windows path at its start or after its
// first '=' (as in --git-dir=C:\x), with that path turned into the host's.
std::string convert_paths(const std::string& text) {
  std::size_t at = 0;
  if (!is_windows_path(text, 0)) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || !is_windows_path(text, equals + 1)) {
      return text;
    }
    at = equals + 1;
  }
  auto converted = host_path(text.substr(at));
  return converted ? text.substr(0, at) + *converted : text;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

void put_string(std::string& out, const std::string& s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

bool send_all(SOCKET s, const char* data, std::size_t size) {
  while (size > 0) {
    const int sent = ::send(s, data, static_cast<int>(size), 0);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool recv_all(SOCKET s, char* data, std::size_t size) {
  while (size > 0) {
    const int got = ::recv(s, data, static_cast<int>(size), 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool send_frame(SOCKET s, char type, const char* data, std::uint32_t size) {
  std::string head(1, type);
  put_u32(head, size);
  return send_all(s, head.data(), head.size()) &&
         (size == 0 || send_all(s, data, size));
}

// Forwards this process's standard input when it is a pipe or a file; the
// null device and a console give an empty input.
void forward_input(SOCKET s) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  const DWORD type = in == nullptr || in == INVALID_HANDLE_VALUE
                         ? FILE_TYPE_UNKNOWN
                         : ::GetFileType(in);
  if (type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()),
                      &got, nullptr) ||
          got == 0) {
        break;
      }
      if (!send_frame(s, 'I', buffer.data(), got)) return;
    }
  }
  send_frame(s, 'i', nullptr, 0);
}

std::optional<std::string> env_value(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return std::nullopt;
  return narrow(std::wstring(buffer, n));
}

std::vector<std::string> forwarded_environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p != nullptr && *p != L'\0';
       p += std::wcslen(p) + 1) {
    const std::string entry = narrow(p);
    const auto equals = entry.find('=', 1);
    if (equals == std::string::npos) continue;
    std::string name = entry.substr(0, equals);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    if (upper == "GIT_RELAY_FILE") continue;
    if (upper.starts_with("GIT_") || upper == "HOME" ||
        upper == "XDG_CONFIG_HOME") {
      entries.push_back(upper.starts_with("GIT_") ? name : upper);
      entries.back() += "=" + convert_paths(entry.substr(equals + 1));
    }
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  // Git for Windows' HOME when none is set: HOMEDRIVE+HOMEPATH when that is
  // a directory, else USERPROFILE; the relayed git reads its global
  // configuration from there, as Git for Windows would.
  if (!env_value(L"HOME")) {
    std::optional<std::string> home;
    const auto drive = env_value(L"HOMEDRIVE");
    const auto path = env_value(L"HOMEPATH");
    if (drive && path) {
      const DWORD attributes =
          ::GetFileAttributesW(widen(*drive + *path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        home = *drive + *path;
      }
    }
    if (!home) home = env_value(L"USERPROFILE");
    if (home) entries.push_back("HOME=" + convert_paths(*home));
  }
  return entries;
}

// The relay's port and token from its port file ("PORT TOKEN\n").
struct RelayAddress {
  int port = 0;
  std::string token;
};
std::optional<RelayAddress> read_relay_file(const std::string& path) {
  const HANDLE file =
      ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  char buffer[256];
  DWORD got = 0;
  const bool read = ::ReadFile(file, buffer, sizeof buffer, &got, nullptr);
  ::CloseHandle(file);
  if (!read) return std::nullopt;
  const std::string text(buffer, got);
  const auto space = text.find(' ');
  const auto end = text.find('\n');
  if (space == std::string::npos || end == std::string::npos || end < space) {
    return std::nullopt;
  }
  RelayAddress address;
  address.port = std::atoi(text.substr(0, space).c_str());
  address.token = text.substr(space + 1, end - space - 1);
  if (address.port <= 0 || address.token.empty()) return std::nullopt;
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_standard_streams();
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  const auto relay_file = env_value(L"GIT_RELAY_FILE");
  if (!relay_file)
    return fail("GIT_RELAY_FILE is not set (see scripts/test-windows)");
  const auto relay = read_relay_file(*relay_file);
  if (!relay) return fail("cannot read the relay's file " + *relay_file);
  const std::string port = std::to_string(relay->port);

  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("no Winsock");
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(relay->port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    return fail("no relay on 127.0.0.1:" + port);
  }

  wchar_t cwd[32768];
  const DWORD cwd_length = ::GetCurrentDirectoryW(32768, cwd);
  const std::string windows_cwd = narrow(std::wstring(cwd, cwd_length));
  const std::string host_cwd = host_path(windows_cwd).value_or(windows_cwd);
  const std::vector<std::string> env = forwarded_environment();

  // The token first: the relay reads nothing else before it.
  std::string request = relay->token;
  put_u32(request, static_cast<std::uint32_t>(
                       2 + env.size() + (args.empty() ? 0 : args.size() - 1)));
  put_string(request, host_cwd);
  put_string(request, std::to_string(env.size()));
  for (const std::string& entry : env) put_string(request, entry);
  for (std::size_t k = 1; k < args.size(); ++k) {
    put_string(request, convert_paths(args[k]));
  }
  if (!send_all(s, request.data(), request.size())) return fail("relay lost");
  std::thread input(forward_input, s);
  input.detach();  // ends with the process; a blocked read must not hold it

  for (;;) {
    char head[5];
    if (!recv_all(s, head, 5)) return fail("relay lost before the exit code");
    std::uint32_t size = 0;
    for (int k = 0; k < 4; ++k) {
      size |=
          static_cast<std::uint32_t>(static_cast<unsigned char>(head[1 + k]))
          << (8 * k);
    }
    std::string data(size, '\0');
    if (size > 0 && !recv_all(s, data.data(), size)) {
      return fail("relay lost in the output");
    }
    if (head[0] == 'O' || head[0] == 'E') {
      std::FILE* stream = head[0] == 'O' ? stdout : stderr;
      std::fwrite(data.data(), 1, data.size(), stream);
      std::fflush(stream);
    } else if (head[0] == 'X' && size == 4) {
      std::uint32_t code = 0;
      for (int k = 0; k < 4; ++k) {
        code |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]))
                << (8 * k);
      }
      std::fflush(nullptr);
      ::ExitProcess(code);  // the input thread may still be blocked
    } else {
      return fail("relay sent an unknown frame");
    }
  }
}
