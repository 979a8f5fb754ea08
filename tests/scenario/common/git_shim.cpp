// A stand-in for git in tests: put first on PATH under the name `git`, it
// forwards every call to the real git named by SHIM_REAL_GIT, except where a
// rule given through the environment matches the call.
//
// Rules are numbered from 0 (up to 9); the first whose SHIM_MATCH_<n> occurs
// in the call's arguments (joined by single spaces, with a space in front)
// applies:
//   SHIM_ACTION_<n>=fail         write SHIM_TEXT_<n> to standard error and
//                                exit with SHIM_EXIT_<n> (default 1)
//   SHIM_ACTION_<n>=print        write SHIM_TEXT_<n> to standard output and
//                                exit with 0, without running git
//   SHIM_ACTION_<n>=write-after  forward, then write SHIM_TEXT_<n> to the
//                                file SHIM_FILE_<n> inside the -C directory
//   SHIM_ACTION_<n>=hang         a git that hangs: start a copy of the shim
//                                that holds standard output and standard
//                                error, then sleep; both sleep for
//                                SHIM_TEXT_<n> milliseconds (10 minutes
//                                when empty). When SHIM_PIDS is set, the
//                                ids of both are appended to that file, one
//                                a line, once the copy has started.
//   SHIM_ACTION_<n>=write-on     as hang, and while it sleeps it keeps
//                                writing new files shim-write-* (and
//                                removing old ones) in the directory
//                                ZUN_HOME names, made again whenever it is
//                                gone, and so does the copy: a git still
//                                writing into the run's temporary directory
// When SHIM_LOG is set, every call appends one line to that file: ZUN_HOME
// as the call saw it ("-" when unset), a tab, then the arguments separated
// by tabs.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

// A variable as UTF-8, or, when it is not Unicode, in the raw form that
// set_env takes back (bytes on POSIX, WTF-8 on Windows), never through the
// C runtime's narrow copy, which Windows converts to its code page.
std::optional<std::string> env(const std::string& name) {
  auto value = platform::get_env(name);
  if (value) return *value;
  if (value.error().kind == platform::EnvLookupError::Kind::kNotUnicode) {
    return value.error().raw;
  }
  return std::nullopt;
}

void log_call(const std::vector<std::string>& args) {
  const auto path = env("SHIM_LOG");
  if (!path) return;
  std::ofstream log(*path, std::ios::app | std::ios::binary);
  log << env("ZUN_HOME").value_or("-");
  for (const std::string& arg : args) log << '\t' << arg;
  log << '\n';
}

int forward(const std::vector<std::string>& args) {
  const auto real = env("SHIM_REAL_GIT");
  if (!real) {
    std::cerr << "git shim: SHIM_REAL_GIT is not set\n";
    return 127;
  }
  platform::SpawnOptions options;
  options.stdin_mode = platform::StdinMode::kInherit;
  // The real git is part of the tree that its caller may end.
  options.own_tree = false;
  auto child = platform::Child::spawn(*real, args, options);
  if (!child) {
    std::cerr << "git shim: " << child.error().message() << '\n';
    return 127;
  }
  auto output = child->read_to_end();
  auto code = child->wait();
  if (!output || !code) {
    std::cerr << "git shim: lost the real git's output\n";
    return 127;
  }
  std::cout << output->out << std::flush;
  std::cerr << output->err << std::flush;
  return static_cast<int>(*code);
}

// The copy of the shim that `hang` starts: the first argument of its call.
constexpr const char* kSleeperArgument = "--shim-sleeper";

void sleep_ms(const std::string& ms) {
  const long long n = ms.empty() ? 600000 : std::atoll(ms.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(n));
}

// Writes new files named shim-write-<tag>-<n> into `dir`, one after
// another without a pause, until `ms` (as sleep_ms reads it) have passed,
// keeping the last 256; `dir` is made again whenever it is gone.
void write_on(const std::filesystem::path& dir, const std::string& ms,
              const std::string& tag) {
  const long long n = ms.empty() ? 600000 : std::atoll(ms.c_str());
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(n);
  const auto name = [&](unsigned long long k) {
    return dir / ("shim-write-" + tag + "-" + std::to_string(k));
  };
  for (unsigned long long k = 0; std::chrono::steady_clock::now() < end; ++k) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    (void)platform::write_file(name(k), "written\n");
    if (k >= 256) std::filesystem::remove(name(k - 256), ec);
  }
}

// The `hang` action: starts the sleeping copy (through PATH, as git would
// start a helper; in this process's tree), records both ids, then sleeps.
// With `writing_into` both write on instead, as write_on does: the copy,
// and this process on two threads.
int hang(const std::string& ms,
         const std::optional<std::string>& writing_into = std::nullopt) {
  std::vector<std::string> args = {kSleeperArgument, ms};
  if (writing_into) args.push_back(*writing_into);
  platform::SpawnOptions options;
  options.stdout_mode = platform::OutputMode::kInherit;
  options.stderr_mode = platform::OutputMode::kInherit;
  options.own_tree = false;
  auto child = platform::Child::spawn("git", args, options);
  if (!child) {
    std::cerr << "git shim: " << child.error().message() << '\n';
    return 127;
  }
  if (const auto pids = env("SHIM_PIDS")) {
    std::ofstream out(*pids, std::ios::app | std::ios::binary);
    out << platform::current_process_id() << '\n' << child->id() << '\n';
  }
  if (writing_into) {
    std::thread other([&] { write_on(*writing_into, ms, "git-1"); });
    write_on(*writing_into, ms, "git-0");
    other.join();
  } else {
    sleep_ms(ms);
  }
  return 0;
}

std::filesystem::path c_directory(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-C") return args[i + 1];
  }
  return ".";
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_standard_streams();  // output bytes as written
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == kSleeperArgument) {
    sleep_ms(args[1]);
    return 0;
  }
  if (args.size() == 3 && args[0] == kSleeperArgument) {
    write_on(args[2], args[1], "helper");
    return 0;
  }
  log_call(args);
  std::string joined;
  for (const std::string& arg : args) joined += " " + arg;

  for (int n = 0; n < 10; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    const auto match = env("SHIM_MATCH" + suffix);
    if (!match) continue;
    if (joined.find(*match) == std::string::npos) continue;
    const std::string action = env("SHIM_ACTION" + suffix).value_or("");
    const std::string text = env("SHIM_TEXT" + suffix).value_or("");
    if (action == "fail") {
      std::cerr << text << std::flush;
      return std::atoi(env("SHIM_EXIT" + suffix).value_or("1").c_str());
    }
    if (action == "print") {
      std::cout << text << std::flush;
      return 0;
    }
    if (action == "hang") return hang(text);
    if (action == "write-on") {
      const auto home = env("ZUN_HOME");
      if (!home) {
        std::cerr << "git shim: write-on needs ZUN_HOME\n";
        return 127;
      }
      return hang(text, *home);
    }
    if (action == "write-after") {
      const int code = forward(args);
      const auto file =
          c_directory(args) / env("SHIM_FILE" + suffix).value_or("");
      if (!platform::write_file(file, text)) {
        std::cerr << "git shim: could not write " << file << '\n';
        return 127;
      }
      return code;
    }
    std::cerr << "git shim: unknown action " << action << '\n';
    return 127;
  }
  return forward(args);
}
