// A child on POSIX: its start with posix_spawnp (pipes, process group,
// signals, environment), the loop that reads its output, its input and its
// wait. The trees the children run in, the registry a kill and a stop go
// through, and the processes by id are in process_tree_posix.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error_posix.h"
#include "platform/interrupt.h"
#include "platform/interrupt_common.h"
#include "platform/process.h"
#include "platform/process_tree_posix.h"
#include "platform/shared.h"

extern char** environ;

namespace platform {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kLargestRead = 1024 * 1024;

// The whole pages inside [at, at + length).
struct PageRange {
  void* first;
  std::size_t length;
};
PageRange whole_pages(char* at, std::size_t length, std::uintptr_t page) {
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + length) & ~(page - 1);
  if (last <= first) return {nullptr, 0};
  return {reinterpret_cast<void*>(first), last - first};
}

// Asks for transparent huge pages over a large capture buffer before data is
// copied into it, so filling fresh memory takes one page fault per 2 MiB
// rather than per 4 KiB where the system offers them. A refusal changes
// nothing.
void advise_huge_pages(std::string& buffer) {
  constexpr std::size_t kHuge = 2u << 20;
  if (buffer.capacity() < 4 * kHuge) return;
  const PageRange range = whole_pages(buffer.data(), buffer.capacity(), kHuge);
  if (range.length > 0) ::madvise(range.first, range.length, MADV_HUGEPAGE);
}

// Makes the fresh pages that the next read will fill resident beforehand.
// A read from a pipe copies while it holds the pipe's lock; pages touched
// for the first time are allocated and cleared inside that copy, and the
// writing child waits for all of it. Populated here, outside the lock, that
// work overlaps the child's next writes. Small reads are left alone; a
// system without this advice (before Linux 5.14) just refuses it.
void populate_for_read(char* at, std::size_t length) {
  constexpr std::size_t kPage = 4096;
  const PageRange range = whole_pages(at, length, kPage);
  if (range.length >= 16 * kPage) {
    ::madvise(range.first, range.length, MADV_POPULATE_WRITE);
  }
}

// Gives `buffer` room for at least `needed` bytes (shared::grown_capacity).
// The new room is advised before the old bytes are copied in.
void grow(std::string& buffer, std::size_t needed) {
  std::string bigger;
  bigger.reserve(shared::grown_capacity(buffer.capacity(), needed));
  advise_huge_pages(bigger);
  bigger.append(buffer);
  buffer.swap(bigger);
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

using process_trees::become_subreaper;
using process_trees::kill_tree_of;
using process_trees::LeavesFirst;
using process_trees::register_tree;
using process_trees::Registry;
using process_trees::registry;
using process_trees::Tree;
using process_trees::unregister_tree;
using process_trees::wait_group_gone;

// Owns the spawn attribute objects for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  bool reaped = false;
  int end_signal = 0;
  Tree tree;
  // Under the registry's lock: whether `tree` is in it.
  bool registered = false;

  // Waits for the child to exit (parking the thread when a stop has begun
  // meanwhile), takes it out of the registry, reaps it and, when its tree
  // was killed, waits for the rest of the tree to go. Returns waitpid's
  // status, or the errno of a failed wait.
  std::expected<int, int> reap() {
    siginfo_t info{};
    int wait_error = 0;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) !=
           0) {
      if (errno != EINTR) {
        wait_error = errno;
        break;
      }
    }
    park_if_stopping();
    if (wait_error != 0) return std::unexpected(wait_error);
    Registry& all = registry();
    bool was_killed = false;
    {
      std::unique_lock<std::mutex> lock(all.mutex);
      if (stop_begun()) {
        lock.unlock();
        park_if_stopping();
      }
      was_killed = tree.killed;
      if (registered) {
        unregister_tree(all, tree);
        registered = false;
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(errno);
    }
    reaped = true;
    if (was_killed && tree.group) {
      wait_group_gone(
          pid, std::chrono::steady_clock::now() + shared::kTreeGoneLimit);
    }
    return status;
  }

  ~Impl() {
    close_fd(in_fd);
    close_fd(out_fd);
    close_fd(err_fd);
    if (pid > 0 && !reaped) (void)reap();
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

ProcessId Child::id() const { return impl_->pid; }

std::expected<Child, SystemError> Child::spawn(
    std::string_view program, std::span<const std::string> args,
    const SpawnOptions& options) {
  park_if_stopping();
  const std::string program_text(program);
  const std::string context = "start " + program_text;
  SpawnSetup setup;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto fail = [&](int error_number) {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1],
                    &err_pipe[0], &err_pipe[1]}) {
      close_fd(*fd);
    }
    return std::unexpected(posix_error(context, error_number));
  };

  if (options.stdin_mode == StdinMode::kNull) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY,
                                     0);
  } else if (options.stdin_mode == StdinMode::kPipe) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
    posix_spawn_file_actions_adddup2(&setup.actions, in_pipe[0], 0);
  }
  auto route = [&](OutputMode mode, int target, int(&pipe_fds)[2]) -> int {
    if (mode == OutputMode::kInherit) return 0;
    if (mode == OutputMode::kDiscard) {
      return posix_spawn_file_actions_addopen(&setup.actions, target,
                                              "/dev/null", O_WRONLY, 0);
    }
    // O_CLOEXEC keeps these ends out of every other child, including ones
    // started at the same moment by other threads; dup2 in the child clears
    // the flag on the copy it makes.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
    // A larger pipe lets a fast writer run ahead between our reads; where
    // the system refuses, the default size serves.
    (void)::fcntl(pipe_fds[0], F_SETPIPE_SZ, shared::kPipeBytes);
    return posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1],
                                            target);
  };
  if (int rc = route(options.stdout_mode, 1, out_pipe); rc != 0) {
    return fail(rc);
  }
  if (int rc = route(options.stderr_mode, 2, err_pipe); rc != 0) {
    return fail(rc);
  }

  // The child starts with no signal blocked and with SIGPIPE and the stop
  // signals at their defaults, whatever this process does with them. With
  // a tree of its own it leads a process group of its own (with `detach`,
  // the new session's), which its descendants join: kill_tree ends the
  // group.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.detach) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.own_tree) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&defaults, signal_number);
  }
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, flags);

  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return fail(EINVAL);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  // The child's environment: the given one or this process's, without the
  // variables that an extra entry replaces or that are removed, then the
  // extra entries.
  const bool own_environment = options.environment ||
                               !options.extra_environment.empty() ||
                               !options.removed_environment.empty();
  std::vector<char*> envp;
  if (own_environment) {
    const auto name_of = [](std::string_view entry) {
      return entry.substr(0, entry.find('='));
    };
    const auto replaced = [&](std::string_view entry) {
      return std::any_of(options.extra_environment.begin(),
                         options.extra_environment.end(),
                         [&](const std::string& extra) {
                           return name_of(extra) == name_of(entry);
                         }) ||
             std::any_of(options.removed_environment.begin(),
                         options.removed_environment.end(),
                         [&](const std::string& removed) {
                           return removed == name_of(entry);
                         });
    };
    const auto keep = [&](const char* entry) {
      if (!replaced(entry)) envp.push_back(const_cast<char*>(entry));
    };
    if (options.environment) {
      for (const std::string& entry : *options.environment) {
        keep(entry.c_str());
      }
    } else {
      for (char** entry = environ; *entry != nullptr; ++entry) keep(*entry);
    }
    for (const std::string& extra : options.extra_environment) {
      envp.push_back(const_cast<char*>(extra.c_str()));
    }
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, program_text.c_str(), &setup.actions, &setup.attr,
                     argv.data(), own_environment ? envp.data() : environ);
  if (rc != 0) return fail(rc);

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  // Without a tree of its own the child is ended alone, also where `detach`
  // made it lead a group of its own: that group is not a tree of its own.
  impl->tree = Tree{pid, options.own_tree};
  if (impl->tree.group) become_subreaper();
  close_fd(in_pipe[0]);
  impl->in_fd = in_pipe[1];
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  impl->out_fd = out_pipe[0];
  impl->err_fd = err_pipe[0];
  {
    Registry& all = registry();
    std::unique_lock<std::mutex> lock(all.mutex);
    if (stop_begun()) {
      // Started while a stop ends every tree: this one goes too.
      kill_tree_of(impl->tree);
      lock.unlock();
      park_if_stopping();
    }
    register_tree(all, impl->tree);
    impl->registered = true;
  }
  return Child(std::move(impl));
}

std::expected<void, SystemError> Child::write_input(std::string_view input) {
  if (impl_->in_fd < 0) return {};
  // SIGPIPE is blocked on this thread for the write; one raised by it is
  // taken off the pending set before the old mask comes back.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending_before;
  sigpending(&pending_before);
  const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);

  int error_number = 0;
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t wrote =
        ::write(impl_->in_fd, input.data() + done, input.size() - done);
    if (wrote >= 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (errno != EINTR) {
      error_number = errno;
      break;
    }
  }
  if (error_number == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 &&
           errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close_fd(impl_->in_fd);
  if (error_number != 0) {
    return std::unexpected(posix_error("write child input", error_number));
  }
  return {};
}

std::expected<CapturedOutput, SystemError> Child::read_to_end(
    const std::atomic<bool>* stop_after_exit,
    const std::function<void(const CapturedOutput&)>& on_read,
    std::optional<std::chrono::milliseconds> exit_grace) {
  using Clock = std::chrono::steady_clock;
  const auto exited_now = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  };
  const auto check_interval =
      std::chrono::milliseconds(shared::kStopCheckIntervalMs);
  // With a grace: when the child's exit was last looked for, and the end of
  // the grace once it has been seen.
  Clock::time_point next_exit_check = Clock::now() + check_interval;
  std::optional<Clock::time_point> grace_end;
  CapturedOutput captured;
  struct Stream {
    int* fd;
    std::string* sink;
  };
  Stream streams[2] = {{&impl_->out_fd, &captured.out},
                       {&impl_->err_fd, &captured.err}};
  // Closes both pipes; also on the way out of an exception (from `on_read`,
  // or a failed allocation).
  struct CloseAll {
    Impl& impl;
    void operator()() {
      close_fd(impl.out_fd);
      close_fd(impl.err_fd);
    }
    ~CloseAll() { (*this)(); }
  } close_all{*impl_};
  char scratch[kReadChunk];

  for (;;) {
    pollfd fds[2];
    Stream* owners[2];
    nfds_t count = 0;
    for (Stream& s : streams) {
      if (*s.fd >= 0) {
        fds[count] = pollfd{*s.fd, POLLIN, 0};
        owners[count] = &s;
        ++count;
      }
    }
    if (count == 0) break;

    int timeout = stop_after_exit != nullptr || exit_grace
                      ? shared::kStopCheckIntervalMs
                      : -1;
    if (grace_end) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *grace_end - Clock::now());
      timeout =
          static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, timeout));
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      close_all();
      park_if_stopping();
      return std::unexpected(posix_error("poll child output", error_number));
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      std::string& sink = *owners[k]->sink;
      const std::size_t old_size = sink.size();
      ssize_t got = 0;
      const std::size_t spare = sink.capacity() - old_size;
      if (spare > 0) {
        // Straight into the spare room, up to a pipe's worth at a time,
        // without growing the buffer; it grows only once it is full.
        const std::size_t want = std::min(spare, kLargestRead);
        sink.resize_and_overwrite(
            old_size + want, [&](char* data, std::size_t) {
              populate_for_read(data + old_size, want);
              got = ::read(fds[k].fd, data + old_size, want);
              return old_size + (got > 0 ? static_cast<std::size_t>(got) : 0);
            });
      } else {
        // Through a scratch buffer, so the buffer grows only for bytes that
        // arrived: the read that finds the end never grows it.
        got = ::read(fds[k].fd, scratch, kReadChunk);
        if (got > 0) {
          grow(sink, sink.size() + static_cast<std::size_t>(got));
          sink.append(scratch, static_cast<std::size_t>(got));
        }
      }
      if (got > 0) {
        if (on_read) on_read(captured);
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) {
        const int error_number = errno;
        close_all();
        park_if_stopping();
        return std::unexpected(posix_error("read child output", error_number));
      }
      close_fd(*owners[k]->fd);  // end of this stream
    }
    if (stop_after_exit != nullptr &&
        stop_after_exit->load(std::memory_order_acquire) && exited_now()) {
      break;  // the child is gone; whoever still holds the pipes is not
    }
    if (exit_grace) {
      // Looked for at most once per interval, however fast output comes.
      const auto now = Clock::now();
      if (!grace_end && now >= next_exit_check) {
        next_exit_check = now + check_interval;
        if (exited_now()) grace_end = now + *exit_grace;
      }
      if (grace_end && now >= *grace_end) break;  // the child's grace is over
    }
  }
  close_all();
  park_if_stopping();
  return captured;
}

std::expected<void, SystemError> Child::wait_exited() {
  if (impl_->reaped) return {};
  siginfo_t info{};
  int wait_error = 0;
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info,
                  WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      wait_error = errno;
      break;
    }
  }
  park_if_stopping();
  if (wait_error != 0) return std::unexpected(posix_error("wait", wait_error));
  return {};
}

std::expected<std::uint32_t, SystemError> Child::wait() {
  if (impl_->reaped) return std::unexpected(posix_error("wait", ECHILD));
  const auto status = impl_->reap();
  if (!status) return std::unexpected(posix_error("wait", status.error()));
  if (WIFEXITED(*status)) {
    return static_cast<std::uint32_t>(WEXITSTATUS(*status));
  }
  if (WIFSIGNALED(*status)) {
    impl_->end_signal = WTERMSIG(*status);
    return static_cast<std::uint32_t>(128 + WTERMSIG(*status));
  }
  return 1u;
}

int Child::end_signal() const { return impl_->end_signal; }

void Child::kill_tree() {
  Registry& all = registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  // Once a stop has begun, every tree has been ended, and the stop may have
  // reaped the child already.
  if (!impl_->registered || stop_begun()) return;
  kill_tree_of(impl_->tree);
  impl_->tree.killed = true;
}

std::optional<SystemError> Child::tree_error() const { return std::nullopt; }

void Child::terminate_tree(std::chrono::milliseconds grace) {
  // The leaves are asked first, then those left without a running child;
  // at half the grace, the rest of those that ran then (LeavesFirst).
  const auto start = std::chrono::steady_clock::now();
  const auto everyone_from = start + grace / 2;
  const auto deadline = start + grace;
  Registry& all = registry();
  LeavesFirst asking;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    {
      // Under the lock, as for a kill: while the child is registered, it is
      // not reaped, so its id and its group's name this tree alone.
      std::lock_guard<std::mutex> lock(all.mutex);
      if (!impl_->registered || stop_begun()) return;
      if (!asking.ask(impl_->tree, now, now >= everyone_from)) break;
    }
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill_tree();
}

ProcessId current_process_id() { return ::getpid(); }

void refuse_jobs_for_testing(bool) {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::uint64_t peak_resident_bytes() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB on Linux
}

}  // namespace platform
