#pragma once
// Real git servers on 127.0.0.1 for the engine's tests: git daemon, git
// http-backend behind lighttpd (with a password-protected part), and the
// test programs that hang or die. Each starts on a free port, is waited for
// until it answers, and is stopped with every process it started when its
// handle ends. Every wait is bounded in count and time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "test_support.h"

namespace sync_test {

using namespace std::chrono_literals;

// Whether /proc shows the system's processes (Linux); the checks for
// processes left behind need it.
inline bool can_list_processes() { return fs::exists("/proc/self/stat"); }

// The processes whose command line holds `text` (Linux only: empty
// elsewhere). The caller's own process is never listed.
inline std::vector<platform::ProcessId> processes_mentioning(
    const std::string& text) {
  std::vector<platform::ProcessId> found;
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self", ec).string();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos ||
        name == self) {
      continue;
    }
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) {
      found.push_back(std::stoll(name));
    }
  }
  return found;
}

// The processes of session `session` (Linux only: empty elsewhere): a
// server started detached leads a session of its own, and every process it
// starts stays in it.
inline std::vector<platform::ProcessId> processes_in_session(
    platform::ProcessId session) {
  std::vector<platform::ProcessId> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid pgrp session ...; comm may hold anything, so
    // the fields are counted from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long long ppid = 0, pgrp = 0, sid = 0;
    fields >> state >> ppid >> pgrp >> sid;
    if (fields && sid == session && state != "Z") {
      found.push_back(std::stoll(name));
    }
  }
  return found;
}

// Waits until `check` holds, looking every 10 ms, for at most `limit`.
template <typename Check>
bool wait_until(Check&& check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A port of 127.0.0.1 that was free a moment ago; 0 when none could be had.
inline std::uint16_t free_port() {
  auto listener = platform::LoopbackSocket::listen(0);
  return listener ? listener->port() : 0;
}

// True once something accepts connections on `port`, within `limit`.
inline bool answers(std::uint16_t port, std::chrono::milliseconds limit) {
  return wait_until(
      [&] { return platform::LoopbackSocket::connect(port).has_value(); },
      limit);
}

// A program by name: on PATH, or in one of `also` (lighttpd lives in sbin,
// which a user's PATH may lack). None when it is nowhere.
inline std::optional<fs::path> find_program(
    const std::string& name, const std::vector<fs::path>& also = {}) {
  std::vector<fs::path> dirs;
  if (auto path = platform::get_env("PATH")) {
    std::istringstream entries(*path);
    for (std::string entry; std::getline(entries, entry, ':');) {
      if (!entry.empty()) dirs.emplace_back(entry);
    }
  }
  dirs.insert(dirs.end(), also.begin(), also.end());
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    const auto status = fs::status(dir / name, ec);
    if (!ec && fs::is_regular_file(status) &&
        (status.permissions() & fs::perms::owner_exec) != fs::perms::none) {
      return dir / name;
    }
  }
  return std::nullopt;
}

// A running server process. It is started detached, so that it leads a
// session of its own; stop() ends it and every process of that session.
class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { stop(); }

  // Starts `program` with `args`, output discarded. False when it can't.
  bool start(const std::string& program, const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.stdout_mode = platform::OutputMode::kDiscard;
    options.stderr_mode = platform::OutputMode::kDiscard;
    options.detach = true;
    auto child = platform::Child::spawn(program, args, options);
    if (!child) return false;
    child_.emplace(std::move(*child));
    return true;
  }

  platform::ProcessId id() const { return child_ ? child_->id() : 0; }

  // Ends the server and every process it started, and waits for them.
  void stop() {
    if (!child_) return;
    const platform::ProcessId session = child_->id();
    (void)platform::terminate_process(session);
    (void)child_->wait();
    child_.reset();
    // What the server started is reparented when it goes; end it as well.
    if (!can_list_processes()) return;
    EXPECT_TRUE(wait_until(
        [&] {
          const auto left = processes_in_session(session);
          for (platform::ProcessId id : left) {
            (void)platform::terminate_process(id);
          }
          return left.empty();
        },
        5s))
        << "processes of server " << session << " are left";
  }

 private:
  std::optional<platform::Child> child_;
};

// The port a test program wrote to `dir`/port once it listens; 0 when it
// did not within 10 seconds.
inline std::uint16_t port_written_to(const fs::path& dir) {
  std::uint16_t port = 0;
  wait_until(
      [&] {
        auto text = platform::read_file(dir / "port");
        if (!text || text->empty() || text->back() != '\n') return false;
        port = static_cast<std::uint16_t>(std::stoi(*text));
        return true;
      },
      10s);
  return port;
}

}  // namespace sync_test
