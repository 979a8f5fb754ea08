// The host side of the forwarding git.exe (see git_forward.cpp): a Linux
// program that scripts/test-windows builds and starts before the Windows
// tests. It listens on a free port of 127.0.0.1, writes the port number to
// the file named by its argument, and serves each connection in a process
// of its own: it starts the host git with the request's arguments, working
// directory and GIT_* environment, relays its input and both output streams
// as they come and sends its exit code last. When the connection drops
// before that, git (with everything it started) is killed.
//
// Only its own forwarder is served. Any local user can connect to a
// loopback port, and the relay runs git, with arguments and configuration
// that can run any command, as the user running the tests. So the relay
// draws a token of kTokenBytes random bytes from the system's random source
// and writes it, as hex after the port number ("PORT TOKEN\n"), to the port
// file, which only its owner may read. Each connection must present the
// token's hex first, within kTokenWait; a connection that doesn't is
// dropped before anything of it is read or run.
//
// The relay never closes a connection with the caller's bytes unread: a
// socket closed so ends with a reset, and a reset can reach the caller
// before it has read the exit code. So the caller's frames are read until
// it hangs up, also after git has ended, and git's input is written without
// blocking (a git that stops reading its input can't stall the relay).
//
// An optional second argument names a directory that git's search for the
// repository must never reach (added to GIT_CEILING_DIRECTORIES): the Wine
// prefix's drive, whose host folder lies inside this source tree, so that a
// Windows temporary directory is never taken for part of the source's own
// repository.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string ceiling;  // the second argument, or empty

constexpr std::size_t kTokenBytes = 32;
constexpr int kTokenWaitMs = 10000;
std::string token_hex;  // what each connection must present first

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool read_u32(int fd, std::uint32_t& value) {
  unsigned char bytes[4];
  if (!read_all(fd, reinterpret_cast<char*>(bytes), 4)) return false;
  value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
          static_cast<std::uint32_t>(bytes[3]) << 24;
  return true;
}

bool send_frame(int fd, char type, const char* data, std::uint32_t size) {
  char head[5] = {type, static_cast<char>(size & 0xFF),
                  static_cast<char>((size >> 8) & 0xFF),
                  static_cast<char>((size >> 16) & 0xFF),
                  static_cast<char>((size >> 24) & 0xFF)};
  return write_all(fd, head, 5) && (size == 0 || write_all(fd, data, size));
}

// Reads `size` bytes from `fd` within `budget_ms` in all; false when they
// don't come in time or the peer hangs up first.
bool read_within(int fd, char* data, std::size_t size, int budget_ms) {
  while (size > 0 && budget_ms > 0) {
    pollfd p = {fd, POLLIN, 0};
    constexpr int kStepMs = 100;
    const int ready = ::poll(&p, 1, kStepMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      budget_ms -= kStepMs;
      continue;
    }
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return size == 0;
}

// Whether the connection presents the token first; compared in time that
// does not depend on where the bytes differ.
bool presents_token(int conn) {
  std::string given(token_hex.size(), '\0');
  if (!read_within(conn, given.data(), given.size(), kTokenWaitMs)) {
    return false;
  }
  unsigned char differ = 0;
  for (std::size_t k = 0; k < given.size(); ++k) {
    differ |= static_cast<unsigned char>(given[k] ^ token_hex[k]);
  }
  return differ == 0;
}

[[noreturn]] void serve(int conn) {
  if (!presents_token(conn)) {
    ::close(conn);
    _exit(1);
  }
  std::uint32_t count = 0;
  if (!read_u32(conn, count) || count < 2 || count > 100000) _exit(1);
  std::vector<std::string> items(count);
  for (std::string& item : items) {
    std::uint32_t size = 0;
    if (!read_u32(conn, size) || size > (64u << 20)) _exit(1);
    item.resize(size);
    if (size > 0 && !read_all(conn, item.data(), size)) _exit(1);
  }
  const std::string cwd = items[0];
  const std::size_t env_count = std::stoul(items[1]);
  if (2 + env_count > items.size()) _exit(1);

  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) _exit(1);
  const pid_t git = ::fork();
  if (git < 0) _exit(1);
  if (git == 0) {
    ::setpgid(0, 0);
    // Only the caller's GIT_* variables count.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "GIT_", 4) == 0) {
        const char* equals = std::strchr(*e, '=');
        if (equals != nullptr) {
          names.emplace_back(*e, static_cast<std::size_t>(equals - *e));
        }
      }
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
    for (std::size_t k = 0; k < env_count; ++k) {
      const std::string& entry = items[2 + k];
      const auto equals = entry.find('=');
      if (equals == std::string::npos) continue;
      ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    if (!ceiling.empty()) {
      const char* given = std::getenv("GIT_CEILING_DIRECTORIES");
      std::string all = ceiling;
      if (given != nullptr && *given != '\0')
        all = std::string(given) + ":" + all;
      ::setenv("GIT_CEILING_DIRECTORIES", all.c_str(), 1);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], conn}) {
      ::close(fd);
    }
    if (::chdir(cwd.c_str()) != 0) {
      std::fprintf(stderr, "git relay: cannot enter %s: %s\n", cwd.c_str(),
                   std::strerror(errno));
      _exit(128);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("git"));
    for (std::size_t k = 2 + env_count; k < items.size(); ++k) {
      argv.push_back(items[k].data());
    }
    argv.push_back(nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp("git", argv.data());
    std::fprintf(stderr, "git relay: cannot run git: %s\n",
                 std::strerror(errno));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  int in_fd = in[1];
  int out_fd = out[0];
  int err_fd = err[0];
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  auto kill_git = [&] {
    ::kill(-git, SIGKILL);
    ::kill(git, SIGKILL);
    _exit(1);
  };

  // Reads one frame of the caller's; false when the caller hung up.
  auto read_frame = [&](char& type, std::string& data) {
    char head[5];
    if (!read_all(conn, head, 5)) return false;
    const std::uint32_t size =
        static_cast<unsigned char>(head[1]) |
        static_cast<unsigned char>(head[2]) << 8 |
        static_cast<unsigned char>(head[3]) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(head[4])) << 24;
    if (size > (64u << 20)) return false;
    type = head[0];
    data.assign(size, '\0');
    return size == 0 || read_all(conn, data.data(), size);
  };

  // git's input not yet written, and whether the caller has ended it.
  std::string pending;
  bool input_ended = false;
  auto close_input = [&] {
    if (in_fd >= 0) ::close(in_fd);
    in_fd = -1;
    pending.clear();
  };

  char buffer[64 * 1024];
  constexpr std::size_t kMaxPending = 1 << 20;
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[4];
    int n = 0;
    const bool take_frames = pending.size() < kMaxPending;
    if (take_frames) fds[n++] = {conn, POLLIN, 0};
    if (in_fd >= 0 && !pending.empty()) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      kill_git();
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == conn) {
        char type = 0;
        std::string data;
        if (!read_frame(type, data)) kill_git();  // the caller went away
        if (type == 'I' && in_fd >= 0) pending += data;
        if (type == 'i') input_ended = true;
      } else if (fds[k].fd == in_fd) {
        const ssize_t w = ::write(in_fd, pending.data(), pending.size());
        if (w > 0) {
          pending.erase(0, static_cast<std::size_t>(w));
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          close_input();  // git stopped reading its input
        }
      } else {
        int& fd = fds[k].fd == out_fd ? out_fd : err_fd;
        const char type = &fd == &out_fd ? 'O' : 'E';
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          ::close(fd);
          fd = -1;
          continue;
        }
        if (!send_frame(conn, type, buffer, static_cast<std::uint32_t>(got))) {
          kill_git();
        }
      }
    }
    if (input_ended && pending.empty() && in_fd >= 0) close_input();
  }
  close_input();
  int status = 0;
  while (::waitpid(git, &status, 0) < 0 && errno == EINTR) {
  }
  std::uint32_t code = 1;
  if (WIFEXITED(status)) code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  const char bytes[4] = {static_cast<char>(code & 0xFF),
                         static_cast<char>((code >> 8) & 0xFF),
                         static_cast<char>((code >> 16) & 0xFF),
                         static_cast<char>((code >> 24) & 0xFF)};
  send_frame(conn, 'X', bytes, 4);
  // The caller hangs up once it has the exit code; until then its frames
  // are read and dropped, so that the close below is an orderly one.
  ::shutdown(conn, SHUT_WR);
  for (int waited_ms = 0; waited_ms < 60000;) {
    pollfd fd = {conn, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      waited_ms += 100;
      continue;
    }
    if (::read(conn, buffer, sizeof buffer) <= 0) break;
  }
  ::close(conn);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: git_relay PORT_FILE [CEILING]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_IGN);  // served connections are reaped at once
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    std::perror("git_relay: listen on 127.0.0.1");
    return 1;
  }
  unsigned char token[kTokenBytes];
  for (std::size_t have = 0; have < sizeof token;) {
    const ssize_t got = ::getrandom(token + have, sizeof token - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::perror("git_relay: getrandom");
      return 1;
    }
    have += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char byte : token) {
    token_hex += kHex[byte >> 4];
    token_hex += kHex[byte & 0xF];
  }
  // The port file appears whole: written aside, then renamed. It is made
  // for the owner alone (O_EXCL: never through a name planted before), as
  // it holds the token.
  const std::string port_file = argv[1];
  if (argc > 2) ceiling = argv[2];
  const std::string temp = port_file + ".tmp";
  ::unlink(temp.c_str());
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
             S_IRUSR | S_IWUSR);
  const std::string content =
      std::to_string(ntohs(address.sin_port)) + " " + token_hex + "\n";
  if (fd < 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0 ||
      ::write(fd, content.data(), content.size()) !=
          static_cast<ssize_t>(content.size()) ||
      ::close(fd) != 0 || std::rename(temp.c_str(), port_file.c_str()) != 0) {
    std::perror("git_relay: write the port file");
    return 1;
  }
  for (;;) {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    const pid_t server = ::fork();
    if (server == 0) {
      ::close(listener);
      ::signal(SIGCHLD, SIG_DFL);  // this process waits for its git
      serve(conn);
    }
    ::close(conn);
  }
}
