// A stand-in for git in the runner's tests, put first on PATH under the name
// `git`. Its arguments are commands, done in order:
//   out HEX / err HEX     write the bytes given in hexadecimal to stdout/stderr
//   outtext T / errtext T write the text T to stdout/stderr
//   both N                write N bytes to stdout and N to stderr, alternating
//                         in chunks of 8 KiB ('o' and 'e' bytes)
//   repeat N HEX          write the bytes given in hexadecimal N times to
//                         stdout, in writes of 4099 bytes, which split
//                         multi-byte characters between writes
//   echo                  write the number of arguments, then each argument,
//                         each on a line of its own, to stdout
//   stdin                 copy standard input to stdout
//   env NAME              write NAME's value and a line end to stdout, or
//                         "<unset>" and a line end
//   sleep MS              sleep MS milliseconds
//   holding WHICH MS      start `git sleep MS outtext +late` holding this
//                         process's stdout, stderr, both or none (WHICH is
//                         out, err, both or none; a stream it does not hold
//                         is a pipe to this process, as a helper's is to
//                         git), and leave it running, in this process's
//                         tree as an ordinary program's child is
//   grandchild MS         holding both MS
//   exit CODE             end with exit code CODE
// Without an exit command the exit code is 0.
// When FAKE_GIT_COMMANDS is set, its fields (separated by '|') are the
// commands instead of the arguments, so callers that choose the arguments
// themselves can still be scripted. When FAKE_GIT_LOG names a file, each run
// first appends a line to it: its arguments, separated by '|'. When
// FAKE_GIT_PIDS names a file, each run appends its process id to it, on a
// line of its own, and so does `holding` for the process it started.
// When FAKE_GIT_GIT_DIR is set, a run whose arguments, after leading
// "-C DIR" options, are `rev-parse --absolute-git-dir` writes its value
// (UTF-8) and a line end to stdout and exits with 0, whatever the commands
// are: the git directory that git would name.
// When FAKE_GIT_CONFIG_BY names a program (a real git), a run whose command,
// after leading "-C DIR" options, is `config` runs that program instead,
// with the same arguments and streams, and ends with its exit code: the
// configuration is then read by git itself.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace {

// A started grandchild, reachable until the end so that nothing waits for it
// and leak checkers don't count it.
platform::Child* g_left_running = nullptr;

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

void put(std::FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    fields.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Appends `id` on a line of its own to the file FAKE_GIT_PIDS names.
void record_pid(platform::ProcessId id) {
  const char* file_name = std::getenv("FAKE_GIT_PIDS");
  if (file_name == nullptr) return;
  if (std::FILE* file = std::fopen(file_name, "ab")) {
    put(file, std::to_string(id) + "\n");
    std::fclose(file);
  }
}

// Starts `git sleep MS outtext +late` with the given streams and leaves it
// running; false when it could not start.
bool start_holding(const std::string& which, const std::string& ms) {
  const std::vector<std::string> child_args = {"sleep", ms, "outtext", "+late"};
  const auto mode = [&](const char* stream) {
    return which == "both" || which == stream ? platform::OutputMode::kInherit
                                              : platform::OutputMode::kPipe;
  };
  platform::SpawnOptions options;
  options.stdout_mode = mode("out");
  options.stderr_mode = mode("err");
  options.own_tree = false;
  auto child = platform::Child::spawn("git", child_args, options);
  if (!child) return false;
  record_pid(child->id());
  // Left running on purpose: the Child is never destroyed, so nothing
  // waits for it.
  g_left_running = new platform::Child(std::move(*child));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_standard_streams();  // output bytes as written
  std::vector<std::string> args(argv + 1, argv + argc);
  record_pid(platform::current_process_id());
  if (const char* log = std::getenv("FAKE_GIT_LOG")) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
      line += (i == 0 ? "" : "|") + args[i];
    }
    line += "\n";
    if (std::FILE* file = std::fopen(log, "ab")) {
      put(file, line);
      std::fclose(file);
    }
  }
  if (const auto git_dir = platform::get_env("FAKE_GIT_GIT_DIR")) {
    std::size_t at = 0;
    while (at + 1 < args.size() && args[at] == "-C") at += 2;
    if (args.size() == at + 2 && args[at] == "rev-parse" &&
        args[at + 1] == "--absolute-git-dir") {
      put(stdout, *git_dir + "\n");
      return 0;
    }
  }
  if (const char* real = std::getenv("FAKE_GIT_CONFIG_BY")) {
    std::size_t at = 0;
    while (at + 1 < args.size() && args[at] == "-C") at += 2;
    if (at < args.size() && args[at] == "config") {
      platform::SpawnOptions options;
      options.stdout_mode = platform::OutputMode::kInherit;
      options.stderr_mode = platform::OutputMode::kInherit;
      options.own_tree = false;
      auto child = platform::Child::spawn(real, args, options);
      if (!child) return 98;
      auto code = child->wait();
      std::fflush(nullptr);
      std::_Exit(code ? static_cast<int>(*code) : 97);
    }
  }
  if (const char* script = std::getenv("FAKE_GIT_COMMANDS")) {
    args = split(script, '|');
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& command = args[i];
    const std::string value = i + 1 < args.size() ? args[i + 1] : "";
    if (command == "out") {
      put(stdout, from_hex(value));
      ++i;
    } else if (command == "err") {
      put(stderr, from_hex(value));
      ++i;
    } else if (command == "outtext") {
      put(stdout, value);
      ++i;
    } else if (command == "errtext") {
      put(stderr, value);
      ++i;
    } else if (command == "both") {
      std::size_t left = std::stoull(value);
      const std::size_t chunk = 8192;
      while (left > 0) {
        const std::size_t n = left < chunk ? left : chunk;
        put(stdout, std::string(n, 'o'));
        put(stderr, std::string(n, 'e'));
        left -= n;
      }
      ++i;
    } else if (command == "repeat") {
      const std::string unit = from_hex(i + 2 < args.size() ? args[i + 2] : "");
      std::string all;
      all.reserve(unit.size() * std::stoull(value));
      for (std::size_t n = std::stoull(value); n > 0; --n) all += unit;
      for (std::size_t at = 0; at < all.size(); at += 4099) {
        put(stdout, all.substr(at, 4099));
      }
      i += 2;
    } else if (command == "echo") {
      std::string listing = std::to_string(args.size()) + "\n";
      for (const std::string& arg : args) listing += arg + "\n";
      put(stdout, listing);
    } else if (command == "env") {
      const char* found = std::getenv(value.c_str());
      put(stdout, std::string(found != nullptr ? found : "<unset>") + "\n");
      ++i;
    } else if (command == "stdin") {
      std::string all{std::istreambuf_iterator<char>(std::cin), {}};
      put(stdout, all);
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(value)));
      ++i;
    } else if (command == "grandchild") {
      if (!start_holding("both", value)) return 99;
      ++i;
    } else if (command == "holding") {
      const std::string ms = i + 2 < args.size() ? args[i + 2] : "";
      if (!start_holding(value, ms)) return 99;
      i += 2;
    } else if (command == "exit") {
      std::fflush(nullptr);
      std::_Exit(std::stoi(value));
    }
  }
  return 0;
}
