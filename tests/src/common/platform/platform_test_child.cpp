// A child program for the platform layer's tests. Each argument is one
// action, run in order:
//   out:N        write N bytes to standard output
//   err:N        write N bytes to standard error
//   both:N       write N bytes to each stream, interleaved in 4 KiB pieces
//   pattern:N    write N bytes to standard output, byte i being
//                test_pattern::byte_at(i), in writes of 4099 bytes
//   env:NAME     write NAME's value on a line, or "<unset>"
//   args         write each following argument on a line of its own, then stop
//   stdin        write the number of bytes read from standard input
//   hold:SECONDS start a copy of this program that inherits both streams and
//                sleeps for SECONDS, then go on without waiting for it
//   start:SECONDS start a copy of this program that sleeps for SECONDS,
//                with its streams on the null device, in this program's
//                tree; write its id on a line and go on
//   grandchild:SECONDS  start a copy of this program, in this program's
//                tree and with this program's standard output, that does
//                start:SECONDS (so it writes its own child's id on a line
//                there) and then sleeps for SECONDS; write its id on a line
//                and go on: a tree two levels deep
//   jobless:N    with jobs refused (refuse_jobs_for_testing), start N
//                copies of this program with trees of their own, each
//                exiting at once, wait for each and write on a line how
//                many of them reported a tree error (Windows; 0 on POSIX)
//   leave-group  (POSIX) move into the process group of this program's
//                parent, out of the group this program leads
//   stop-handler install the stop handling (interrupt.h): a stop request
//                then ends this program as it ends sync_pull_push (on
//                Windows with status 0xC000013A)
//   own-console  (Windows) take a console of its own where it has none
//                (ensure_console), as a detached child started without one
//   ctrl-c-self  send the Ctrl-C of its console to every process on it
//                (Windows; SIGINT to itself on POSIX), itself included
//   removed-on-stop:DIR  register DIR for removal by a stop (RemovedOnStop)
//   hold-file:PATH  (Windows) open the file PATH without sharing and keep
//                it open until this program ends, as a virus scanner may,
//                so that it and its directory can't be removed meanwhile
//   ready:PATH   create the file PATH (empty), to say the actions before
//                have been done
//   sleep:MS     sleep
//   console      try to open the console's input (CONIN$ on Windows, the
//                controlling terminal /dev/tty on POSIX) and exit with 10
//                when it opens, 11 when it is refused
//   exit:CODE    exit with CODE
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>  // GenerateConsoleCtrlEvent, for ctrl-c-self
#else
#include <unistd.h>  // setpgid, for a child that leaves its group

#include <csignal>
#endif

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "test_pattern.h"

namespace {

void write_bytes(std::FILE* stream, std::size_t n, char c) {
  const std::string chunk(4096, c);
  while (n > 0) {
    const std::size_t k = n < chunk.size() ? n : chunk.size();
    std::fwrite(chunk.data(), 1, k, stream);
    n -= k;
  }
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_standard_streams();  // output bytes as written
  for (int i = 1; i < argc; ++i) {
    const std::string action = argv[i];
    const auto colon = action.find(':');
    const std::string verb = action.substr(0, colon);
    const std::string value =
        colon == std::string::npos ? "" : action.substr(colon + 1);
    if (verb == "out") {
      write_bytes(stdout, std::stoul(value), 'o');
    } else if (verb == "err") {
      write_bytes(stderr, std::stoul(value), 'e');
    } else if (verb == "both") {
      std::size_t left = std::stoul(value);
      while (left > 0) {
        const std::size_t k = left < 4096 ? left : 4096;
        write_bytes(stdout, k, 'o');
        write_bytes(stderr, k, 'e');
        left -= k;
      }
    } else if (verb == "pattern") {
      std::string all(std::stoul(value), '\0');
      for (std::size_t k = 0; k < all.size(); ++k)
        all[k] = test_pattern::byte_at(k);
      for (std::size_t at = 0; at < all.size(); at += 4099) {
        const std::string piece = all.substr(at, 4099);
        std::fwrite(piece.data(), 1, piece.size(), stdout);
        std::fflush(stdout);
      }
    } else if (verb == "env") {
      const auto found = platform::get_env(value);
      std::printf("%s\n", found ? found->c_str() : "<unset>");
      std::fflush(stdout);
    } else if (verb == "args") {
      for (int k = i + 1; k < argc; ++k) std::printf("%s\n", argv[k]);
      return 0;
    } else if (verb == "stdin") {
      std::size_t count = 0;
      char buffer[4096];
      std::size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        count += got;
      }
      std::printf("%zu\n", count);
      std::fflush(stdout);
    } else if (verb == "hold") {
      const std::vector<std::string> args = {
          "sleep:" + std::to_string(std::stoul(value) * 1000)};
      auto child =
          platform::Child::spawn(argv[0], args,
                                 {.stdin_mode = platform::StdinMode::kNull,
                                  .stdout_mode = platform::OutputMode::kInherit,
                                  .stderr_mode = platform::OutputMode::kInherit,
                                  .own_tree = false});
      if (!child) return 99;
      // Leave it running: exit without waiting for it.
      std::fflush(nullptr);
      std::_Exit(0);
    } else if (verb == "start" || verb == "grandchild") {
      const std::string sleep =
          "sleep:" + std::to_string(std::stoul(value) * 1000);
      std::vector<std::string> args = {sleep};
      if (verb == "grandchild") args = {"start:" + value, sleep};
      // On Windows without a console: a program that has none (a detached
      // one) would otherwise make a new console for it, and Wine's console
      // host, when that program is ended while a busy machine still sets
      // the console up, stays for good, holding the streams it was given
      // (ctest's among them). On POSIX `detach` would leave the group.
      auto child = platform::Child::spawn(
          argv[0], args,
          {.stdin_mode = platform::StdinMode::kNull,
           .stdout_mode = verb == "grandchild" ? platform::OutputMode::kInherit
                                               : platform::OutputMode::kDiscard,
           .stderr_mode = platform::OutputMode::kDiscard,
           .detach = platform::kWindows,
           .own_tree = false});
      if (!child) return 99;
      std::printf("%lld\n", static_cast<long long>(child->id()));
      std::fflush(stdout);
      // Left running: the Child is never destroyed, which would wait.
      static auto* const kept = new std::vector<platform::Child>;
      kept->push_back(std::move(*child));
    } else if (verb == "jobless") {
      platform::refuse_jobs_for_testing(true);
      int reported = 0;
      for (unsigned long n = std::stoul(value); n > 0; --n) {
        auto child = platform::Child::spawn(
            argv[0], std::vector<std::string>{"exit:0"},
            {.stdin_mode = platform::StdinMode::kNull,
             .stdout_mode = platform::OutputMode::kDiscard,
             .stderr_mode = platform::OutputMode::kDiscard});
        if (!child) return 99;
        if (child->tree_error()) ++reported;
        if (!child->wait()) return 98;
      }
      platform::refuse_jobs_for_testing(false);
      std::printf("%d\n", reported);
      std::fflush(stdout);
    } else if (verb == "leave-group") {
#ifdef _WIN32
      std::fprintf(stderr, "leave-group: POSIX only\n");
      return 97;
#else
      if (::setpgid(0, ::getpgid(::getppid())) != 0) return 96;
#endif
    } else if (verb == "console") {
      std::FILE* input =
          std::fopen(platform::kWindows ? "CONIN$" : "/dev/tty", "r");
      if (input == nullptr) return 11;
      std::fclose(input);
      return 10;
    } else if (verb == "stop-handler") {
      if (auto installed = platform::install_stop_handler(); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().message().c_str());
        return 95;
      }
    } else if (verb == "own-console") {
      if (auto console = platform::ensure_console(); !console) {
        std::fprintf(stderr, "%s\n", console.error().message().c_str());
        return 93;
      }
    } else if (verb == "ctrl-c-self") {
#ifdef _WIN32
      // Ctrl-C is not ignored here, whatever this program inherited.
      if (!::SetConsoleCtrlHandler(nullptr, FALSE) ||
          !::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        std::fprintf(stderr, "no Ctrl-C sent: error %lu\n", ::GetLastError());
        return 92;
      }
#else
      std::raise(SIGINT);
#endif
    } else if (verb == "removed-on-stop") {
      static auto* const kept = new std::vector<platform::RemovedOnStop>;
      kept->emplace_back(platform::path_from_utf8(value));
    } else if (verb == "hold-file") {
#ifdef _WIN32
      const HANDLE held = ::CreateFileW(platform::path_from_utf8(value).c_str(),
                                        GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (held == INVALID_HANDLE_VALUE) return 91;
        // Left open: the system closes it when this program ends.
#else
      return 2;
#endif
    } else if (verb == "ready") {
      if (!platform::write_file(platform::path_from_utf8(value), "")) return 94;
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(value)));
    } else if (verb == "exit") {
      std::fflush(nullptr);
      return std::stoi(value);
    } else {
      std::fprintf(stderr, "unknown action %s\n", action.c_str());
      return 98;
    }
  }
  return 0;
}
