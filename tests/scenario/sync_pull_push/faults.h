#pragma once
// The faults injected through the test-only git into a run of the round
// trip, with the message and failing check each must end in. Both the
// in-process runs and the runs of the executable use this one table.

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace scenario_test {

inline constexpr const char* kBody = "scenario/sync_pull_push/round_trip.cpp";

// The line (from 1) of `source` that holds `marker`; 0 when none does.
inline unsigned line_of(const std::string& source, const std::string& marker) {
  std::ifstream in(std::string(PROJECT_ROOT) + "/" + source);
  unsigned number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(marker) != std::string::npos) return number;
  }
  return 0;
}

inline std::string replace_all(std::string s, const std::string& from,
                               const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos;
       at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A fault injected through the test-only git, and how the scenario must
// end: the message ("{T}" the temporary directory and "{S}" the platform's
// separator, both inside a quoted path) and the failing check's
// position (a marker on its line in `file`).
struct Fault {
  const char* name;
  const char* match;
  const char* action;
  const char* text;
  const char* file_to_write;
  std::string message;
  const char* file;
  const char* marker;
};

// Test names show the case, not its bytes.
inline void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

inline const Fault kFaults[] = {
    Fault{"EnginePushFails", "/clone-a push origin", "fail",
          "fatal: could not read from remote\n", "",
          "push_branch from clone A must succeed: Nonzero { stderr: "
          "\"fatal: could not read from remote\\n\" }",
          kBody, "expect_ok(zun::sync::push_branch"},
    Fault{"RemoteLogLacksTheCommit", "fake-remote.git log", "print",
          "0123abc add something else\n", "",
          "bare remote main must show the pushed commit; got: 0123abc add "
          "something else",
          kBody, "fail(\"bare remote "},
    Fault{"AlphaDiffersInB", "/clone-b config user.name", "write-after",
          "tampered\r\n", "alpha.txt",
          "assertion `left == right` failed: alpha.txt content must match "
          "what A pushed\n  left: \"tampered\\n\"\n right: \"from A\\n\"",
          kBody, "check_eq(sync_fixtures::read_normalized(clone_b"},
    Fault{"FixturePushFails", "/clone-b push origin", "fail", "fatal: denied\n",
          "",
          "git [\"push\", \"origin\", \"main\"] failed in "
          "\"{T}{S}clone-b\": fatal: denied\n",
          "scenario/common/sync_fixtures/git_runner.cpp",
          "fatal::raise("
          "std::move(message))"},
    Fault{"BetaAlreadyInA", "/clone-a symbolic-ref", "write-after", "stray\n",
          "beta.txt", "precondition: A must not have beta.txt before pull",
          kBody, "check(!path_exists(clone_a / \"beta.txt\")"},
    Fault{"PullFails", "/clone-a fetch origin", "fail",
          "fatal: unable to access\n", "",
          "pull_branch into clone A must succeed: Nonzero { stderr: "
          "\"fatal: unable to access\\n\" }",
          kBody, "expect_ok(zun::sync::pull_branch"},
    Fault{"BetaNotPulled", " rebase -X theirs", "print", "", "",
          "after pull_branch, A must contain B's beta.txt", kBody,
          "check(path_exists(clone_a / \"beta.txt\")"},
    Fault{"BetaDiffersInA", " rebase -X theirs", "write-after", "other\n",
          "beta.txt",
          "assertion `left == right` failed: beta.txt content in A must "
          "match what B pushed\n  left: \"other\\n\"\n right: \"from "
          "B\\n\"",
          kBody, "check_eq(sync_fixtures::read_normalized(clone_a"}};

// The message `fault` must end in when the run's temporary directory was
// `temp`. The path is quoted as the messages quote text: each backslash
// (Windows' separator) doubled.
inline std::string fault_message(const Fault& fault, const std::string& temp) {
  const auto quoted = [](const std::string& text) {
    return replace_all(text, "\\", "\\\\");
  };
  const std::string separator(
      1, static_cast<char>(std::filesystem::path::preferred_separator));
  return replace_all(replace_all(fault.message, "{S}", quoted(separator)),
                     "{T}", quoted(temp));
}

}  // namespace scenario_test
