#include "sync_pull_push/round_trip.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "scenario_runner/checks.h"
#include "settings_store/settings_store.h"
#include "sync/sync.h"
#include "sync_fixtures/sync_fixtures.h"

namespace sync_pull_push {
namespace {

namespace fs = std::filesystem;
using scenario_runner::check;
using scenario_runner::check_eq;
using scenario_runner::expect_ok;
using scenario_runner::fail;

// True when the file system can report the path's metadata.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

void sync_pull_push_round_trip() {
  if (!sync_fixtures::git_on_path()) {
    std::cerr << "skip sync_pull_push_round_trip: git not on PATH\n";
    // Still a pass; the JUnit report shows the case skipped.
    scenario_runner::mark_skipped("git not on PATH");
    return;
  }
  // Released in reverse order: ZUN_HOME and git's environment are back
  // before the directory goes. The user's git setup stays out of the run,
  // so it tests the engine and everything git writes lands in the directory.
  const sync_fixtures::TempDir temp;
  const sync_fixtures::HomeEnvGuard home(temp.path());
  const sync_fixtures::GitEnvGuard git_env(temp.path());

  const fs::path remote = temp.path() / "fake-remote.git";
  const fs::path clone_a = temp.path() / "clone-a";
  const fs::path clone_b = temp.path() / "clone-b";

  sync_fixtures::init_bare_remote(remote);
  sync_fixtures::clone_remote(remote, clone_a);
  const std::string branch =
      sync_fixtures::git_stdout(clone_a, {"symbolic-ref", "--short", "HEAD"});

  sync_fixtures::commit_file(clone_a, "alpha.txt", "from A\n", "add alpha");
  expect_ok(zun::sync::push_branch(branch, clone_a),
            "push_branch from clone A must succeed");

  const std::string log =
      sync_fixtures::git_stdout(remote, {"log", branch, "--oneline"});
  if (log.find("add alpha") == std::string::npos) {
    fail("bare remote " + branch + " must show the pushed commit; got: " + log);
  }

  sync_fixtures::clone_remote(remote, clone_b);
  check(path_exists(clone_b / "alpha.txt"),
        "clone B must contain alpha.txt propagated through the remote");
  check_eq(sync_fixtures::read_normalized(clone_b / "alpha.txt"),
           std::string("from A\n"),
           "alpha.txt content must match what A pushed");

  sync_fixtures::commit_file(clone_b, "beta.txt", "from B\n", "add beta");
  sync_fixtures::git_ok(clone_b, {"push", "origin", branch});

  check(!path_exists(clone_a / "beta.txt"),
        "precondition: A must not have beta.txt before pull");
  expect_ok(zun::sync::pull_branch(branch, clone_a),
            "pull_branch into clone A must succeed");
  check(path_exists(clone_a / "beta.txt"),
        "after pull_branch, A must contain B's beta.txt");
  check_eq(sync_fixtures::read_normalized(clone_a / "beta.txt"),
           std::string("from B\n"),
           "beta.txt content in A must match what B pushed");

  const settings_store::SyncSettings s = settings_store::load_sync_settings();
  check_eq(s.consecutive_failures, 0u,
           "a clean push+pull round-trip must not record any failure");
  check(!s.last_failure_reason.has_value(),
        "assertion failed: s.last_failure_reason.is_none()");
}

}  // namespace sync_pull_push
