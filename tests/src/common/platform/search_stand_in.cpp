// A stand-in for a program found on PATH: it writes the file it was started
// from (the program name on its command line, which Child::spawn sets to
// the file it chose) on a line, so a test can tell which file was run.
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  platform::prepare_standard_streams();
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  const std::string line = (args.empty() ? std::string() : args[0]) + "\n";
  return platform::write_standard(platform::StandardStream::kOutput, line) ? 0
                                                                           : 1;
}
