#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/process_start_windows.h"
#include "platform/process_tree_windows.h"
#include "platform/shared.h"
#include "platform/windows_support.h"
// After <windows.h>, which they need.
#include <psapi.h>
#include <shellapi.h>

// A child on Windows: its start with CreateProcessW, its pipes and the loop
// that reads them, its input and its wait. What CreateProcessW is given
// (the file, the command line, the environment block) is made in
// process_start_windows.cpp; the children's trees, the registry a kill and
// a stop go through, and the processes by id are in
// process_tree_windows.cpp.
//
// Children are started with CreateProcessW. Output pipes are named pipes
// whose reading ends are opened for overlapped I/O, so one loop waits on
// both streams at once (as poll() does on POSIX) and can stop waiting at
// any moment; the child gets ordinary blocking writing ends. Only the three
// standard handles are inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a
// child started at the same moment by another thread never holds on to
// this child's pipes. Each child runs in a job object of its own (see
// process.h).
namespace platform {
namespace {

using process_start::append_quoted;
using process_start::environment_block;
using process_start::find_program;
using process_start::is_batch_file;
using process_trees::kill_tree_of;
using process_trees::Registry;
using process_trees::registry;
using process_trees::Tree;
using process_trees::wait_tree_gone;

// refuse_jobs_for_testing's choice.
std::atomic<bool> g_refuse_jobs{false};

constexpr DWORD kReadChunk = 256 * 1024;
constexpr DWORD kPipeBytes = shared::kPipeBytes;

void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
  }
  handle = nullptr;
}

// Gives `buffer` room for at least `needed` bytes (shared::grown_capacity).
void grow(std::string& buffer, std::size_t needed) {
  std::string bigger;
  bigger.reserve(shared::grown_capacity(buffer.capacity(), needed));
  bigger.append(buffer);
  buffer.swap(bigger);
}

// A pipe for one output stream: the reading end stays here (overlapped),
// the writing end goes to the child.
struct OutputPipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

std::expected<OutputPipe, DWORD> make_output_pipe() {
  static std::atomic<std::uint64_t> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\sync_pull_push-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" +
                            std::to_wstring(::GetTickCount64());
  OutputPipe pipe;
  pipe.read = ::CreateNamedPipeW(name.c_str(),
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                     FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE |
                                     PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 1, kPipeBytes, kPipeBytes, 0, nullptr);
  if (pipe.read == INVALID_HANDLE_VALUE)
    return std::unexpected(::GetLastError());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (pipe.write == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(pipe.read);
    return std::unexpected(code);
  }
  return pipe;
}

HANDLE open_null(bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An inheritable copy of one of this process's standard handles, or null
// when it has none.
HANDLE inheritable_std_handle(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(),
                         &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

struct Child::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // null where the child runs without one
  DWORD pid = 0;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  Tree tree;  // the same job and process
  // Under the registry's lock: whether `tree` is in it.
  bool registered = false;
  std::optional<SystemError> tree_error;  // why no job, when one was asked

  ~Impl() {
    // No read is under way here: read_to_end ends its own before it
    // returns or unwinds.
    close_handle(in);
    close_handle(out);
    close_handle(err);
    if (process != nullptr) {
      ::WaitForSingleObject(process, INFINITE);
      park_if_stopping();
      Registry& all = registry();
      std::unique_lock<std::mutex> lock(all.mutex);
      if (stop_begun()) {
        lock.unlock();
        park_if_stopping();
      }
      if (registered) {
        std::erase(all.trees, &tree);
        registered = false;
      }
    }
    // With kill-on-close, closing the job ends what still runs in it.
    close_handle(job);
    close_handle(process);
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
  const std::string context = "start " + std::string(program);
  const auto wide_program = to_wide(program);
  if (!wide_program) {
    return std::unexpected(
        windows_error(context, ERROR_NO_UNICODE_TRANSLATION));
  }
  if (is_batch_file(*wide_program)) {
    return std::unexpected(SystemError{
        context, ERROR_NOT_SUPPORTED,
        "a batch file (.bat or .cmd) is not started: cmd.exe would run it and "
        "read its arguments by rules that no quoting makes safe"});
  }
  const auto file = find_program(*wide_program);
  if (!file)
    return std::unexpected(windows_error(context, ERROR_FILE_NOT_FOUND));

  // The program's own name is read back up to the next quotation mark,
  // without escapes; a path can't hold one.
  std::wstring line = L"\"" + *file + L"\"";
  for (const std::string& arg : args) {
    // CreateProcessW would read the command line only up to a NUL.
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(windows_error(context, ERROR_INVALID_PARAMETER));
    }
    const auto wide = to_wide(arg);
    if (!wide) {
      return std::unexpected(
          windows_error(context, ERROR_NO_UNICODE_TRANSLATION));
    }
    line += L' ';
    append_quoted(line, *wide);
  }
  if (line.size() >= 32767) {
    return std::unexpected(windows_error(context, ERROR_FILENAME_EXCED_RANGE));
  }
  std::optional<std::wstring> environment;
  if (options.environment || !options.extra_environment.empty() ||
      !options.removed_environment.empty()) {
    environment = environment_block(options);
    if (!environment) {
      return std::unexpected(
          windows_error(context, ERROR_NO_UNICODE_TRANSLATION));
    }
  }

  // This process's own standard handles are never inherited as they are:
  // a child that should have them gets an inheritable copy. Where the
  // handle list is not honoured (Wine), every inheritable handle would
  // reach every child, and a child left running would keep this process's
  // caller waiting for the end of its output.
  static const bool own_handles_private = [] {
    for (DWORD which :
         {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      const HANDLE own = ::GetStdHandle(which);
      if (own != nullptr && own != INVALID_HANDLE_VALUE) {
        ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
      }
    }
    return true;
  }();
  (void)own_handles_private;

  // What the child gets as its three standard handles, and what stays here.
  HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
  HANDLE our_in = nullptr;
  OutputPipe out_pipe, err_pipe;
  auto release_child_ends = [&] {
    close_handle(child_in);
    close_handle(child_out);
    close_handle(child_err);
  };
  auto fail = [&](DWORD code) {
    release_child_ends();
    close_handle(our_in);
    close_handle(out_pipe.read);
    close_handle(err_pipe.read);
    return std::unexpected(windows_error(context, code));
  };

  switch (options.stdin_mode) {
    case StdinMode::kNull:
      child_in = open_null(false);
      if (child_in == INVALID_HANDLE_VALUE) {
        child_in = nullptr;
        return fail(::GetLastError());
      }
      break;
    case StdinMode::kInherit:
      child_in = inheritable_std_handle(STD_INPUT_HANDLE);
      break;
    case StdinMode::kPipe: {
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      if (!::CreatePipe(&child_in, &our_in, &inherit, kPipeBytes)) {
        return fail(::GetLastError());
      }
      ::SetHandleInformation(our_in, HANDLE_FLAG_INHERIT, 0);
      break;
    }
  }
  auto route = [&](OutputMode mode, DWORD which, HANDLE& child_end,
                   OutputPipe& pipe) -> DWORD {
    switch (mode) {
      case OutputMode::kInherit:
        child_end = inheritable_std_handle(which);
        return ERROR_SUCCESS;
      case OutputMode::kDiscard:
        child_end = open_null(true);
        if (child_end == INVALID_HANDLE_VALUE) {
          child_end = nullptr;
          return ::GetLastError();
        }
        return ERROR_SUCCESS;
      case OutputMode::kPipe: {
        auto made = make_output_pipe();
        if (!made) return made.error();
        pipe = *made;
        child_end = pipe.write;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_INVALID_PARAMETER;
  };
  if (DWORD code =
          route(options.stdout_mode, STD_OUTPUT_HANDLE, child_out, out_pipe);
      code != ERROR_SUCCESS) {
    return fail(code);
  }
  if (DWORD code =
          route(options.stderr_mode, STD_ERROR_HANDLE, child_err, err_pipe);
      code != ERROR_SUCCESS) {
    return fail(code);
  }

  // Exactly these handles are inherited, each once.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {child_in, child_out, child_err}) {
    if (h != nullptr &&
        std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }
  SIZE_T attribute_bytes = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_bytes);
  std::vector<unsigned char> attribute_storage(attribute_bytes);
  auto* attributes =
      reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0,
                                           &attribute_bytes)) {
    return fail(::GetLastError());
  }
  struct DeleteAttributes {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~DeleteAttributes() { ::DeleteProcThreadAttributeList(list); }
  } delete_attributes{attributes};
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(
          attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
          inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return fail(::GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in;
  startup.StartupInfo.hStdOutput = child_out;
  startup.StartupInfo.hStdError = child_err;
  startup.lpAttributeList = attributes;
  // A child with a job of its own is created suspended, so that it is in
  // its job before any of its code runs (and so before it can start
  // anything).
  // A detached child gets no console at all (DETACHED_PROCESS), not a
  // hidden one: it can't open CONIN$, so a program in it that would ask
  // something there (ssh for a host key or a passphrase) knows at once
  // that it can't. A child with a tree of its own that shares this
  // process's console leads a console process group of its own: the
  // console's Ctrl-C then reaches this process, whose stop ends the tree,
  // and not the child at the same moment.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (options.own_tree) flags |= CREATE_SUSPENDED;
  if (options.detach) flags |= DETACHED_PROCESS;
  if (options.new_process_group || (options.own_tree && !options.detach)) {
    flags |= CREATE_NEW_PROCESS_GROUP;
  }

  // Wine reports a child that died while it was being loaded, before any
  // of its own code ran, as ERROR_INTERNAL_ERROR; on a loaded machine that
  // happens about once in a few thousand starts. Such a start is tried
  // again (the failed child never ran, so nothing is done twice);
  // Windows itself does not give this error here.
  constexpr int kStartAttempts = 3;
  PROCESS_INFORMATION info{};
  for (int attempt = 1;; ++attempt) {
    std::wstring mutable_line = line;  // CreateProcessW may write to it
    if (::CreateProcessW(file->c_str(), mutable_line.data(), nullptr, nullptr,
                         inherited.empty() ? FALSE : TRUE, flags,
                         environment ? environment->data() : nullptr, nullptr,
                         &startup.StartupInfo, &info)) {
      break;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
      return fail(code);
    }
  }
  // The child has its copies; ours would keep the pipes from ending.
  release_child_ends();

  // The job, unless the child stays in this process's tree. A helper that
  // crashes ends at once (DIE_ON_UNHANDLED_EXCEPTION) instead of waiting
  // in Windows Error Reporting until the time limit. Where the system
  // refuses a job (an enclosing job that forbids nesting or holds UI
  // limits), the child runs without one, tree_error() says why, and its
  // tree is ended by parent process ids.
  std::optional<SystemError> tree_error;
  HANDLE job = nullptr;
  if (options.own_tree && g_refuse_jobs.load()) {
    tree_error =
        windows_error("create a job for " + context, ERROR_ACCESS_DENIED);
  } else if (options.own_tree) {
    job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
      tree_error = last_windows_error("create a job for " + context);
    }
  }
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
        JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                   &limits, sizeof limits)) {
      tree_error = last_windows_error("set the job limits for " + context);
      close_handle(job);
    }
  }
  if (job != nullptr && !::AssignProcessToJobObject(job, info.hProcess)) {
    tree_error = last_windows_error("put in its job: " + context);
    close_handle(job);
  }

  auto impl = std::make_unique<Impl>();
  impl->process = info.hProcess;
  impl->job = job;
  impl->tree_error = std::move(tree_error);
  impl->tree = Tree{job, info.hProcess, false, options.own_tree && !job};
  impl->pid = info.dwProcessId;
  impl->in = our_in;
  impl->out = out_pipe.read;
  impl->err = err_pipe.read;
  {
    Registry& all = registry();
    std::unique_lock<std::mutex> lock(all.mutex);
    if (stop_begun()) {
      // Started while a stop ends every tree: this one goes too.
      kill_tree_of(impl->tree);
      lock.unlock();
      park_if_stopping();
    }
    all.trees.push_back(&impl->tree);
    impl->registered = true;
  }
  const bool resumed = !options.own_tree ||
                       ::ResumeThread(info.hThread) != static_cast<DWORD>(-1);
  const DWORD resume_error = resumed ? ERROR_SUCCESS : ::GetLastError();
  ::CloseHandle(info.hThread);
  if (!resumed) {
    kill_tree_of(impl->tree);
    return std::unexpected(windows_error(context, resume_error));  // ~Impl
  }
  return Child(std::move(impl));
}

std::expected<void, SystemError> Child::write_input(std::string_view input) {
  if (impl_->in == nullptr) return {};
  DWORD code = ERROR_SUCCESS;
  while (!input.empty()) {
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>(input.size(), kPipeBytes));
    DWORD wrote = 0;
    if (!::WriteFile(impl_->in, input.data(), want, &wrote, nullptr)) {
      code = ::GetLastError();
      break;
    }
    input.remove_prefix(wrote);
  }
  close_handle(impl_->in);
  if (code != ERROR_SUCCESS) {
    return std::unexpected(windows_error("write child input", code));
  }
  return {};
}

std::expected<CapturedOutput, SystemError> Child::read_to_end(
    const std::atomic<bool>* stop_after_exit,
    const std::function<void(const CapturedOutput&)>& on_read,
    std::optional<std::chrono::milliseconds> exit_grace) {
  using Clock = std::chrono::steady_clock;
  const auto check_interval =
      std::chrono::milliseconds(shared::kStopCheckIntervalMs);
  // With a grace: when the child's exit was last looked for, and the end of
  // the grace once it has been seen.
  Clock::time_point next_exit_check = Clock::now() + check_interval;
  std::optional<Clock::time_point> grace_end;
  CapturedOutput captured;
  struct Stream {
    HANDLE* handle = nullptr;
    std::string* sink = nullptr;
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;
    std::vector<char> buffer;
    bool pending = false;
  };
  Stream streams[2];
  streams[0].handle = &impl_->out;
  streams[0].sink = &captured.out;
  streams[1].handle = &impl_->err;
  streams[1].sink = &captured.err;
  // Ends every read still under way (cancelled, and waited for, so that the
  // system writes into no buffer after it has gone), then closes both
  // pipes. Run on every way out, an exception (from `on_read`, or a failed
  // allocation) included: declared after `streams`, it runs before their
  // buffers and OVERLAPPED blocks are destroyed.
  struct CloseAll {
    Stream (&streams)[2];
    void operator()() {
      for (Stream& s : streams) {
        if (s.pending) {
          DWORD ignored = 0;
          ::CancelIoEx(*s.handle, &s.overlapped);
          ::GetOverlappedResult(*s.handle, &s.overlapped, &ignored, TRUE);
          s.pending = false;
        }
        close_handle(*s.handle);
        close_handle(s.event);
      }
    }
    ~CloseAll() { (*this)(); }
  } close_all{streams};
  auto fail = [&](const char* what, DWORD code) {
    close_all();
    park_if_stopping();
    return std::unexpected(windows_error(what, code));
  };
  for (Stream& s : streams) {
    if (*s.handle == nullptr) continue;
    s.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s.event == nullptr) return fail("read child output", ::GetLastError());
    s.buffer.resize(kReadChunk);
  }

  for (;;) {
    // Start a read on every open stream that has none under way.
    HANDLE events[2];
    Stream* owners[2];
    DWORD count = 0;
    for (Stream& s : streams) {
      if (*s.handle == nullptr) continue;
      if (!s.pending) {
        s.overlapped = OVERLAPPED{};
        s.overlapped.hEvent = s.event;
        if (!::ReadFile(*s.handle, s.buffer.data(), kReadChunk, nullptr,
                        &s.overlapped)) {
          const DWORD code = ::GetLastError();
          if (code == ERROR_BROKEN_PIPE) {
            close_handle(*s.handle);  // end of this stream
            continue;
          }
          if (code != ERROR_IO_PENDING) {
            return fail("read child output", code);
          }
        }
        // Completed at once or later: either way the event tells.
        s.pending = true;
      }
      events[count] = s.event;
      owners[count] = &s;
      ++count;
    }
    if (count == 0) break;

    DWORD timeout = stop_after_exit != nullptr || exit_grace
                        ? DWORD{shared::kStopCheckIntervalMs}
                        : INFINITE;
    if (grace_end) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *grace_end - Clock::now());
      timeout = static_cast<DWORD>(
          std::clamp<std::int64_t>(left.count(), 0, timeout));
    }
    const DWORD woke = ::WaitForMultipleObjects(count, events, FALSE, timeout);
    if (woke == WAIT_FAILED)
      return fail("wait for child output", ::GetLastError());
    for (DWORD k = 0; k < count; ++k) {
      Stream& s = *owners[k];
      DWORD got = 0;
      if (!::GetOverlappedResult(*s.handle, &s.overlapped, &got, FALSE)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_IO_INCOMPLETE) continue;  // still under way
        s.pending = false;
        if (code == ERROR_BROKEN_PIPE) {
          close_handle(*s.handle);
          continue;
        }
        return fail("read child output", code);
      }
      s.pending = false;
      if (got == 0) continue;
      std::string& sink = *s.sink;
      if (sink.capacity() - sink.size() < got) grow(sink, sink.size() + got);
      sink.append(s.buffer.data(), got);
      if (on_read) on_read(captured);
    }
    if (stop_after_exit != nullptr &&
        stop_after_exit->load(std::memory_order_acquire) &&
        ::WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) {
      break;  // the child is gone; whoever still holds the pipes is not
    }
    if (exit_grace) {
      // Looked for at most once per interval, however fast output comes.
      const auto now = Clock::now();
      if (!grace_end && now >= next_exit_check) {
        next_exit_check = now + check_interval;
        if (::WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) {
          grace_end = now + *exit_grace;
        }
      }
      if (grace_end && now >= *grace_end) break;  // the child's grace is over
    }
  }
  close_all();
  park_if_stopping();
  return captured;
}

std::expected<void, SystemError> Child::wait_exited() {
  if (::WaitForSingleObject(impl_->process, INFINITE) == WAIT_FAILED) {
    return std::unexpected(last_windows_error("wait"));
  }
  park_if_stopping();
  return {};
}

std::expected<std::uint32_t, SystemError> Child::wait() {
  if (auto exited = wait_exited(); !exited)
    return std::unexpected(exited.error());
  bool killed = false;
  {
    Registry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    killed = impl_->tree.killed;
  }
  // The handles stay open until the Child ends, so this can't be another
  // process's job.
  if (killed) {
    wait_tree_gone(impl_->tree,
                   std::chrono::steady_clock::now() + shared::kTreeGoneLimit);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process, &code)) {
    return std::unexpected(last_windows_error("wait"));
  }
  // The process handle stays open until the Child ends, so this id can't
  // be given to another process while anyone here may still use it.
  return static_cast<std::uint32_t>(code);
}

int Child::end_signal() const { return 0; }

std::optional<SystemError> Child::tree_error() const {
  return impl_->tree_error;
}

void Child::kill_tree() {
  Registry& all = registry();
  std::lock_guard<std::mutex> lock(all.mutex);
  if (!impl_->registered) return;
  kill_tree_of(impl_->tree);
  impl_->tree.killed = true;
}

// A job's processes have no request to end that they could answer (they
// have no console of their own): the job is terminated as kill_tree does.
void Child::terminate_tree(std::chrono::milliseconds) { kill_tree(); }

ProcessId current_process_id() { return ::GetCurrentProcessId(); }

void refuse_jobs_for_testing(bool refuse) { g_refuse_jobs.store(refuse); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) args.push_back(to_utf8_lossy(wide[k]));
  ::LocalFree(wide);
  return args;
}

std::uint64_t peak_resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters,
                              sizeof counters)) {
    return 0;
  }
  return counters.PeakWorkingSetSize;
}

}  // namespace platform
