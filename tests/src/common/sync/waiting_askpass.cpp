// A stand-in for a password prompt that nobody answers (a window nobody
// sees), for the engine's tests: git runs it as GIT_ASKPASS, with the
// question as its argument. It appends its process id, on a line of its
// own, to the file that WAITING_ASKPASS_PIDS names, and then waits 60
// seconds without answering. With WAITING_ASKPASS_HELPER=1 it first starts
// a copy of itself in its own tree (as a prompt starts a helper), which
// does the same.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"

namespace {

void record_pid() {
  const auto file_name = platform::get_env("WAITING_ASKPASS_PIDS");
  if (!file_name) return;
  if (std::FILE* file = std::fopen(file_name->c_str(), "ab")) {
    const std::string line =
        std::to_string(platform::current_process_id()) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<platform::Child> helper;
  if (platform::get_env("WAITING_ASKPASS_HELPER").value_or("") == "1") {
    const std::vector<std::string> program =
        platform::program_arguments(argc, argv);
    platform::SpawnOptions options;
    options.stdout_mode = platform::OutputMode::kInherit;
    options.stderr_mode = platform::OutputMode::kInherit;
    options.removed_environment = {"WAITING_ASKPASS_HELPER"};
    options.own_tree = false;  // in the tree of whoever started this one
    const std::vector<std::string> args(program.begin() + 1, program.end());
    auto child = platform::Child::spawn(program.front(), args, options);
    if (!child) return 99;
    helper = std::make_unique<platform::Child>(std::move(*child));
  }
  record_pid();
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 1;  // no answer
}
