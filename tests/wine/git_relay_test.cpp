// git_relay, the host side of the Windows tests' forwarding git.exe, run as
// scripts/test-windows runs it. Any local user can connect to its loopback
// port, and what it runs is git as the user running the tests, so it must
// serve its own forwarder alone: a connection has to present the token of
// the owner-only port file first, or it is dropped before git runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/loopback.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// A relay on a free port of 127.0.0.1, its port file in `dir`; waited for
// until the file is there, and stopped when this ends.
class Relay {
 public:
  explicit Relay(const fs::path& dir) : port_file_(dir / "git_relay.port") {
    platform::SpawnOptions options;
    options.stdout_mode = platform::OutputMode::kDiscard;
    options.stderr_mode = platform::OutputMode::kDiscard;
    const std::vector<std::string> args = {port_file_.string()};
    auto child = platform::Child::spawn(GIT_RELAY_PATH, args, options);
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_.emplace(std::move(*child));
    for (int k = 0; k < 200 && !fs::exists(port_file_); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    content_ = platform::read_file(port_file_).value_or("");
    static const std::regex form(R"((\d+) ([0-9a-f]+)\n)");
    std::smatch match;
    if (std::regex_match(content_, match, form)) {
      port_ = static_cast<std::uint16_t>(std::stoul(match[1]));
      token_ = match[2];
    }
  }
  ~Relay() {
    if (!child_) return;
    platform::terminate_process(child_->id());
    (void)child_->wait();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const fs::path& port_file() const { return port_file_; }
  const std::string& content() const { return content_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  fs::path port_file_;
  std::optional<platform::Child> child_;
  std::string content_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// A private scratch directory, removed with what it holds.
class Scratch {
 public:
  Scratch() {
    auto dir = platform::create_private_temp_directory("git_relay_test");
    EXPECT_TRUE(dir.has_value());
    if (dir) path_ = *dir;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void put_u32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// What the forwarder sends after the token: the request (working
// directory, no environment entries, the arguments) and the end of git's
// input.
std::string request(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> items = {cwd.string(), "0"};
  items.insert(items.end(), args.begin(), args.end());
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(items.size()));
  for (const std::string& item : items) {
    put_u32(out, static_cast<std::uint32_t>(item.size()));
    out += item;
  }
  out += 'i';
  put_u32(out, 0);
  return out;
}

struct Answer {
  std::string bytes;                  // everything received
  std::optional<std::uint32_t> code;  // git's exit code, when it came
};

// Sends `bytes` on a new connection and reads the answer: up to the exit
// code's frame, or until the relay closes the connection (or resets it).
Answer exchange(std::uint16_t port, const std::string& bytes) {
  Answer answer;
  auto socket = platform::LoopbackSocket::connect(port);
  EXPECT_TRUE(socket.has_value());
  if (!socket) return answer;
  // A refused connection may be closed while this is still sending.
  (void)socket->send_all(bytes);
  for (int reads = 0; reads < 10000; ++reads) {
    auto got = socket->receive(64 * 1024);
    if (!got || got->empty()) break;
    answer.bytes += *got;
    // Frames: a type byte, a u32 length, the data; 'X' carries the code.
    std::size_t at = 0;
    while (at + 5 <= answer.bytes.size()) {
      std::uint32_t size = 0;
      for (int k = 0; k < 4; ++k) {
        size |= static_cast<std::uint32_t>(
                    static_cast<unsigned char>(answer.bytes[at + 1 + k]))
                << (8 * k);
      }
      if (at + 5 + size > answer.bytes.size()) break;
      if (answer.bytes[at] == 'X' && size == 4) {
        std::uint32_t code = 0;
        for (int k = 0; k < 4; ++k) {
          code |= static_cast<std::uint32_t>(
                      static_cast<unsigned char>(answer.bytes[at + 5 + k]))
                  << (8 * k);
        }
        answer.code = code;
        return answer;
      }
      at += 5 + size;
    }
  }
  return answer;
}

TEST(GitRelay, PortFileHoldsARandomTokenForItsOwnerAlone) {
  Scratch scratch;
  Relay first(scratch.path());
  const fs::path other_dir = scratch.path() / "other";
  fs::create_directories(other_dir);
  Relay second(other_dir);
  for (const Relay* relay : {&first, &second}) {
    EXPECT_NE(relay->port(), 0) << relay->content();
    EXPECT_EQ(relay->token().size(), 64u) << relay->content();
    EXPECT_EQ(fs::status(relay->port_file()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_NE(first.token(), second.token());
}

TEST(GitRelay, RunsGitOnlyForAConnectionThatPresentsItsToken) {
  Scratch scratch;
  Relay relay(scratch.path());
  const fs::path other_dir = scratch.path() / "other";
  fs::create_directories(other_dir);
  Relay other(other_dir);
  ASSERT_EQ(relay.token().size(), 64u) << relay.content();
  ASSERT_EQ(other.token().size(), 64u) << other.content();

  std::string changed_last = relay.token();
  changed_last.back() = changed_last.back() == '0' ? '1' : '0';
  std::string every_changed = relay.token();
  for (char& c : every_changed) c = c == 'a' ? 'b' : 'a';
  struct Attempt {
    const char* label;
    std::string prefix;  // sent before the request
    bool served;
  };
  const Attempt attempts[] = {
      {"no token", "", false},
      {"another token of the same length", every_changed, false},
      {"the token with its last character changed", changed_last, false},
      {"half the token", relay.token().substr(0, 32), false},
      {"the token of another relay", other.token(), false},
      {"the token", relay.token(), true},
  };
  int k = 0;
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.label);
    // git init makes the directory only if git runs.
    const fs::path made = scratch.path() / ("repo-" + std::to_string(k++));
    const Answer answer = exchange(
        relay.port(), attempt.prefix + request(scratch.path(),
                                               {"init", "-q", made.string()}));
    if (attempt.served) {
      EXPECT_EQ(answer.code, std::optional<std::uint32_t>(0)) << answer.bytes;
      EXPECT_TRUE(fs::is_directory(made / ".git"));
    } else {
      EXPECT_EQ(answer.bytes, "");
      EXPECT_FALSE(answer.code.has_value());
      EXPECT_FALSE(fs::exists(made));
    }
  }
}

}  // namespace
