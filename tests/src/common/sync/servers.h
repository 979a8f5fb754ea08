#pragma once
// Real git servers on 127.0.0.1 for the engine's tests: git daemon, git
// http-backend behind lighttpd (with a password-protected part), and the
// test programs that hang or die. Each starts on a free port, is waited for
// until it answers, and is stopped with every process it started when its
// handle ends. Every wait is bounded in count and time.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "sync/run_git.h"

namespace sync_test {

namespace fs = std::filesystem;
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
    // A process that ends while it is looked at fails the read (ESRCH),
    // which the stream buffer throws: such a process is gone, not listed.
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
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
  // False when some of them could not be ended within 5 seconds.
  bool stop() {
    if (!child_) return true;
    const platform::ProcessId session = child_->id();
    (void)platform::terminate_process(session);
    (void)child_->wait();
    child_.reset();
    // What the server started is reparented when it goes; end it as well.
    if (!can_list_processes()) return true;
    return wait_until(
        [&] {
          const auto left = processes_in_session(session);
          for (platform::ProcessId id : left) {
            (void)platform::terminate_process(id);
          }
          return left.empty();
        },
        5s);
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

// Whether git's own programs include the daemon.
inline bool has_git_daemon() {
  auto exec_path = zun::sync::run_git(std::vector<std::string>{"--exec-path"},
                                      std::nullopt, std::chrono::seconds(30));
  return exec_path && (fs::exists(fs::path(*exec_path) / "git-daemon") ||
                       fs::exists(fs::path(*exec_path) / "git-daemon.exe"));
}

// git daemon serving `root` on a free port, pushes allowed.
inline bool start_daemon(Server& server, const fs::path& root,
                         std::uint16_t& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    if (port == 0) continue;
    if (!server.start("git", {"daemon", "--reuseaddr", "--listen=127.0.0.1",
                              "--port=" + std::to_string(port),
                              "--base-path=" + root.string(), "--export-all",
                              "--enable=receive-pack", root.string()})) {
      return false;
    }
    if (answers(port, 10s)) return true;
    server.stop();
  }
  return false;
}

// lighttpd running git http-backend for the repositories of `root`: under
// /git/ for everyone, under /private/ only with a password. Its
// configuration, documents and log live in `dir`.
inline bool start_lighttpd(Server& server, const fs::path& lighttpd,
                           const fs::path& backend, const fs::path& root,
                           const fs::path& dir, std::uint16_t& port) {
  fs::create_directories(dir / "htdocs");
  if (!platform::write_file(dir / "users", "user:secret\n")) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    if (port == 0) continue;
    const std::string b = backend.string();
    const std::string conf =
        "server.document-root = \"" + (dir / "htdocs").string() +
        "\"\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = " +
        std::to_string(port) +
        "\n"
        "server.errorlog = \"" +
        (dir / "error.log").string() +
        "\"\n"
        "server.modules = (\"mod_alias\", \"mod_setenv\", "
        "\"mod_auth\", \"mod_authn_file\", \"mod_cgi\")\n"
        "alias.url = (\"/git\" => \"" +
        b + "\", \"/private\" => \"" + b +
        "\")\n"
        "cgi.assign = (\"\" => \"\")\n"
        "setenv.add-environment = (\"GIT_PROJECT_ROOT\" => \"" +
        root.string() +
        "\", \"GIT_HTTP_EXPORT_ALL\" => \"\")\n"
        "auth.backend = \"plain\"\n"
        "auth.backend.plain.userfile = \"" +
        (dir / "users").string() +
        "\"\n"
        "$HTTP[\"url\"] =~ \"^/private/\" {\n"
        "  auth.require = (\"/\" => (\"method\" => \"basic\", "
        "\"realm\" => \"git\", \"require\" => \"valid-user\"))\n"
        "}\n";
    if (!platform::write_file(dir / "lighttpd.conf", conf)) return false;
    if (!server.start(lighttpd.string(),
                      {"-D", "-f", (dir / "lighttpd.conf").string()})) {
      return false;
    }
    if (answers(port, 10s)) return true;
    server.stop();
  }
  return false;
}

// lighttpd, on PATH or in the system's sbin; none when not installed.
inline std::optional<fs::path> lighttpd_program() {
  return find_program("lighttpd", {"/usr/sbin", "/sbin"});
}

// git's http-backend; none when this git has none.
inline std::optional<fs::path> http_backend() {
  auto exec_path = zun::sync::run_git(std::vector<std::string>{"--exec-path"},
                                      std::nullopt, std::chrono::seconds(30));
  if (!exec_path) return std::nullopt;
  const fs::path backend = fs::path(*exec_path) / "git-http-backend";
  if (fs::exists(backend)) return backend;
  return std::nullopt;
}

}  // namespace sync_test
