// The trees of the children (see process_tree_windows.h), and what ends
// processes: a child's job, or where it has none, its descendants found by
// parent process ids; a kill or a stop through the registry; and the
// processes by id.
#include "platform/process_tree_windows.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/shared.h"
#include "platform/windows_support.h"
// After <windows.h>, which it needs.
#include <tlhelp32.h>

namespace platform {
namespace process_trees {
namespace {

// The creation time of `process`, 0 when it can't be read.
std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// Ends every process descended from `root` (whose id is `root_id`), as far
// as parent process ids still show, keeping in `ended` a handle of each one
// ended. A process whose recorded parent id is a descendant's but which
// started before that descendant is no child of it (the id was used again)
// and is left alone. Processes started while this runs are caught by a few
// more rounds.
void end_descendants(HANDLE root, DWORD root_id, std::vector<HANDLE>& ended) {
  for (int round = 0; round < 3; ++round) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    std::vector<std::pair<DWORD, DWORD>> links;  // (process, parent)
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
      links.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    }
    ::CloseHandle(snapshot);
    // Breadth first from the root, each with its creation time.
    std::vector<std::pair<DWORD, std::uint64_t>> found{
        {root_id, creation_time(root)}};
    bool ended_any = false;
    for (std::size_t k = 0; k < found.size(); ++k) {
      const auto [parent, parent_created] = found[k];
      for (const auto& [id, parent_id] : links) {
        if (parent_id != parent || id == root_id || id == 0) continue;
        // SYNCHRONIZE for the waits, which fail without it.
        const HANDLE process = ::OpenProcess(
            PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
            FALSE, id);
        if (process == nullptr) continue;
        const std::uint64_t created = creation_time(process);
        if (created != 0 && created >= parent_created) {
          found.emplace_back(id, created);
          if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process, 1);
            ended_any = true;
            ended.push_back(process);
            continue;
          }
        }
        ::CloseHandle(process);
      }
    }
    if (!ended_any) return;
  }
}

// Ends `root` and every process descended from it (end_descendants): the
// way to a tree without a job. TerminateProcess only begins a process's
// end, so each one ended is then waited for (about 2 seconds at most in
// all): once this returns, as once a job's end has been seen, none of them
// runs any more.
void kill_by_parent(HANDLE root) {
  ::TerminateProcess(root, 1);
  std::vector<HANDLE> ended;
  end_descendants(root, ::GetProcessId(root), ended);
  const auto deadline =
      std::chrono::steady_clock::now() + shared::kTreeGoneLimit;
  for (const HANDLE process : ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ::WaitForSingleObject(
        process, left.count() > 0 ? static_cast<DWORD>(left.count()) : 0);
    ::CloseHandle(process);
  }
}

// Whether a process of `tree` still runs.
bool tree_running(const Tree& tree) {
  if (tree.job == nullptr) {
    return ::WaitForSingleObject(tree.process, 0) == WAIT_TIMEOUT;
  }
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(tree.job,
                                   JobObjectBasicAccountingInformation, &info,
                                   sizeof info, nullptr)) {
    return false;  // nothing to wait by
  }
  return info.ActiveProcesses > 0;
}

}  // namespace

void kill_tree_of(const Tree& tree) {
  if (tree.job != nullptr) {
    ::TerminateJobObject(tree.job, 1);
  } else if (tree.by_parent) {
    kill_by_parent(tree.process);
  } else {
    ::TerminateProcess(tree.process, 1);
  }
}

void wait_tree_gone(const Tree& tree,
                    std::chrono::steady_clock::time_point deadline) {
  while (tree_running(tree) && std::chrono::steady_clock::now() < deadline) {
    ::Sleep(1);
  }
}

}  // namespace process_trees

using process_trees::kill_tree_of;
using process_trees::Registry;
using process_trees::registry;
using process_trees::Tree;
using process_trees::wait_tree_gone;

bool terminate_process(ProcessId id) {
  if (id <= 0) return false;
  const HANDLE process =
      ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return false;
  const BOOL ended = ::TerminateProcess(process, 1);
  ::CloseHandle(process);
  return ended != 0;
}

bool process_running(ProcessId id) {
  if (id <= 0) return false;
  const HANDLE process =
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

void end_all_children() {
  Registry& all = registry();
  // Held throughout, so that no handle is closed while it is used here.
  std::lock_guard<std::mutex> lock(all.mutex);
  for (Tree* tree : all.trees) {
    kill_tree_of(*tree);
    tree->killed = true;
  }
  // Outside a stop, the threads that own these children wait for their
  // trees; once a stop has begun they are parked.
  if (!stop_begun()) return;
  const auto deadline =
      std::chrono::steady_clock::now() + shared::kTreeGoneLimit;
  for (const Tree* tree : all.trees) wait_tree_gone(*tree, deadline);
}

}  // namespace platform
