// A stand-in for a launcher, as Git for Windows' cmd\git.exe is one: put on
// PATH under the name `git`, it starts the program that LAUNCHER_TARGET
// names with its own arguments, sharing its standard streams, waits for it
// and ends with its exit code. Its child stays in its tree, as a real
// launcher's does, so ending the launcher alone would leave the child
// running. When FAKE_GIT_PIDS names a file, it appends its process id to it
// on a line of its own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (const char* file_name = std::getenv("FAKE_GIT_PIDS")) {
    if (std::FILE* file = std::fopen(file_name, "ab")) {
      const std::string line =
          std::to_string(platform::current_process_id()) + "\n";
      std::fwrite(line.data(), 1, line.size(), file);
      std::fclose(file);
    }
  }
  const char* target = std::getenv("LAUNCHER_TARGET");
  if (target == nullptr) {
    std::fputs("launcher: LAUNCHER_TARGET is not set\n", stderr);
    return 127;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  platform::SpawnOptions options;
  options.stdin_mode = platform::StdinMode::kInherit;
  options.stdout_mode = platform::OutputMode::kInherit;
  options.stderr_mode = platform::OutputMode::kInherit;
  options.own_tree = false;
  auto child = platform::Child::spawn(target, args, options);
  if (!child) {
    std::fprintf(stderr, "launcher: %s\n", child.error().message().c_str());
    return 127;
  }
  auto code = child->wait();
  return code ? static_cast<int>(*code) : 127;
}
