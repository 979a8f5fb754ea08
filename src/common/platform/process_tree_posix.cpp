// The trees of the children (see process_tree_posix.h), and what ends
// processes: a kill or a stop through the registry, the stop's copy for a
// signal handler, reading a process's state from /proc, asking a tree to
// end from its leaves up, and the processes by id.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "platform/interrupt_common.h"
#include "platform/process.h"
#include "platform/process_tree_posix.h"
#include "platform/shared.h"

namespace platform {
namespace process_trees {
namespace {

// The registry again, for a signal handler, which can take no lock: each
// slot holds the id of a registered child, negated when it has no group of
// its own, or 0. Written under the registry's lock, as the registry
// changes; a slot is cleared before its child is reaped. (A handler that
// read an id a moment before could still signal it after the reap; only
// an id taken again in that moment would be reached wrongly.) Trees beyond
// the slots are ended by the stop thread alone.
constexpr std::size_t kAtOnceSlots = 1024;
std::atomic<pid_t> g_at_once_slots[kAtOnceSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free,
              "used from a signal handler");

// The state letter, the parent and the process group of process `pid` (its
// decimal text) from /proc; false when it can't be read, for instance
// because it is gone.
bool read_process_stat(const char* pid_text, char& state, pid_t& parent,
                       pid_t& group) {
  char path[64];
  const int length =
      std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
    return false;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return false;
  // "pid (name) state ppid pgrp ...": the name may hold anything, so the
  // fields are counted from the last ')'.
  const std::string_view stat(buffer, static_cast<std::size_t>(got));
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  long ppid = 0;
  long pgrp = 0;
  buffer[got] = '\0';
  if (std::sscanf(buffer + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) !=
      3) {
    return false;
  }
  parent = static_cast<pid_t>(ppid);
  group = static_cast<pid_t>(pgrp);
  return true;
}

// The same without the parent.
bool read_process_state(const char* pid_text, char& state, pid_t& group) {
  pid_t parent = 0;
  return read_process_stat(pid_text, state, parent, group);
}

bool has_ended(char state) { return state == 'Z' || state == 'X'; }

// A process of a tree that still runs, its parent, and its state letter
// ('S' while it sleeps, waiting for something; 'R' while it runs or waits
// for a processor; 'D' while it waits for the disk).
struct Member {
  pid_t pid;
  pid_t parent;
  char state;
};

// The processes of `tree` that still run (one that has exited and waits to
// be reaped has ended): the child, and with a group of its own every
// process of the group, read from /proc. Nothing when /proc can't be read.
std::vector<Member> running_members(const Tree& tree) {
  std::vector<Member> members;
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  const std::string child_text = std::to_string(tree.pid);
  if (!tree.group) {
    if (read_process_stat(child_text.c_str(), state, parent, group) &&
        !has_ended(state)) {
      members.push_back({tree.pid, parent, state});
    }
    return members;
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (!read_process_stat(entry->d_name, state, parent, group) ||
        has_ended(state)) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (group == tree.pid || pid == tree.pid) {
      members.push_back({pid, parent, state});
    }
  }
  ::closedir(proc);
  return members;
}

// Waits, up to `deadline`, for child `pid` to end, and reaps it.
void reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got > 0 || (got < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

void register_tree(Registry& all, Tree& tree) {
  all.trees.push_back(&tree);
  for (std::size_t k = 0; k < kAtOnceSlots; ++k) {
    if (g_at_once_slots[k].load(std::memory_order_relaxed) == 0) {
      g_at_once_slots[k].store(tree.group ? tree.pid : -tree.pid);
      tree.slot = static_cast<int>(k);
      break;
    }
  }
}

void unregister_tree(Registry& all, Tree& tree) {
  std::erase(all.trees, &tree);
  if (tree.slot >= 0) g_at_once_slots[tree.slot].store(0);
  tree.slot = -1;
}

void kill_tree_of(const Tree& tree) {
  if (tree.group) ::kill(-tree.pid, SIGKILL);
  ::kill(tree.pid, SIGKILL);
}

void become_subreaper() {
#ifdef __linux__
  static std::once_flag once;
  std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1); });
#endif
}

void wait_group_gone(pid_t group,
                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-group, 0) != 0) return;  // none left
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool LeavesFirst::ask(const Tree& tree, Clock::time_point now, bool everyone) {
  const bool first = !looked_;
  looked_ = true;
  if (::access("/proc/self/stat", R_OK) != 0) {
    if (first) {
      if (tree.group) ::kill(-tree.pid, SIGTERM);
      ::kill(tree.pid, SIGTERM);
    }
    return ::kill(tree.group ? -tree.pid : tree.pid, 0) == 0;
  }
  const std::vector<Member> members = running_members(tree);
  for (const Member& m : members) {
    const bool has_child =
        std::any_of(members.begin(), members.end(),
                    [&](const Member& other) { return other.parent == m.pid; });
    Original* original = nullptr;
    if (first) {
      originals_.push_back(
          {m.pid, has_child ? Clock::time_point::max() : now, false});
      original = &originals_.back();
    } else {
      const auto found =
          std::find_if(originals_.begin(), originals_.end(),
                       [&](const Original& o) { return o.pid == m.pid; });
      if (found == originals_.end()) continue;
      original = &*found;
      if (has_child) {
        original->childless_since = Clock::time_point::max();
      } else if (m.state != 'S' ||
                 original->childless_since == Clock::time_point::max()) {
        // Only time asleep counts: one that works (its clean-up, on a
        // loaded machine perhaps waiting for a processor) is not idle.
        original->childless_since = now;
      }
    }
    if (original->asked) continue;
    const bool due =
        everyone ||
        (!has_child && (first || now - original->childless_since >= kSettle));
    if (!due) continue;
    ::kill(m.pid, SIGTERM);
    original->asked = true;
  }
  return !members.empty();
}

}  // namespace process_trees

using process_trees::g_at_once_slots;
using process_trees::has_ended;
using process_trees::kill_tree_of;
using process_trees::read_process_state;
using process_trees::reap_by;
using process_trees::Registry;
using process_trees::registry;
using process_trees::Tree;
using process_trees::wait_group_gone;

bool terminate_process(ProcessId id) {
  if (id <= 0) return false;
  return ::kill(static_cast<pid_t>(id), SIGKILL) == 0;
}

bool process_running(ProcessId id) {
  if (id <= 0) return false;
  const std::string text = std::to_string(id);
  char state = 0;
  pid_t group = 0;
  if (read_process_state(text.c_str(), state, group)) return !has_ended(state);
  // No /proc entry: gone, unless there is no /proc to look in.
  if (::access("/proc/self/stat", R_OK) == 0) return false;
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

void end_all_children() {
  Registry& all = registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  for (Tree* tree : all.trees) {
    kill_tree_of(*tree);
    tree->killed = true;
  }
  // Outside a stop, the threads that own these children reap them and wait
  // for their trees. Once a stop has begun they reap none of them (they are
  // parked), so they are reaped here, each before its group is waited for.
  if (!stop_begun()) return;
  const auto deadline =
      std::chrono::steady_clock::now() + shared::kTreeGoneLimit;
  for (const Tree* tree : all.trees) {
    reap_by(tree->pid, deadline);
    if (tree->group) wait_group_gone(tree->pid, deadline);
  }
}

namespace detail {

void end_all_trees_at_once() {
  for (const std::atomic<pid_t>& slot : g_at_once_slots) {
    const pid_t id = slot.load();
    if (id > 0) {
      kill_tree_of(Tree{id, true});
    } else if (id < 0) {
      kill_tree_of(Tree{-id, false});
    }
  }
}

}  // namespace detail

}  // namespace platform
