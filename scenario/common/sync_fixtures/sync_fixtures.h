#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Fixtures for scenarios that drive the sync engine against real git
// repositories. None of them returns an error value: each returns its result
// or raises the fatal error with a message, which ends the scenario as
// failed and unwinds it (releasing the temporary directory and the
// ZUN_HOME override on the way out).
//
// git is always started by name through the executable search path, on the
// calling thread, with this process's environment and working directory,
// standard input connected to nothing and no time limit.
namespace platform {
class RemovedOnStop;
}

namespace sync_fixtures {

// Everything one git run produced.
struct GitOutput {
  std::uint32_t exit_code = 0;
  std::string out;  // standard output, every byte in order
  std::string err;  // standard error, every byte in order
};

// True exactly when `git --version` can be started and exits with code 0.
// Its output is discarded and a start failure is dropped: prints nothing.
bool git_on_path();

// Runs git with "-C", `dir` and `args` and returns what it produced,
// whatever its exit code. Raises when `dir` is not valid Unicode (before
// anything starts) or git can't be started ("git spawn failed: {error}").
GitOutput git_in(const std::filesystem::path& dir,
                 const std::vector<std::string>& args);

// As git_in; also raises unless git exited with code 0, with
// "git {args} failed in {dir}: {stderr}" (args and dir in debug form,
// stderr decoded and untrimmed).
void git_ok(const std::filesystem::path& dir,
            const std::vector<std::string>& args);

// As git_ok; on success returns standard output decoded as UTF-8 (invalid
// sequences become U+FFFD) and trimmed of Unicode white space.
std::string git_stdout(const std::filesystem::path& dir,
                       const std::vector<std::string>& args);

// The committer identity every clone and commit of the fixtures carries.
inline constexpr std::string_view kFixtureName = "zun-test";
inline constexpr std::string_view kFixtureEmail = "zun-test@example.invalid";

// Makes a bare repository at `dir`, creating the directory and its missing
// parents (an existing one is accepted). Its initial branch is main when
// git knows --initial-branch, and git's own default otherwise. Raises when
// the directory can't be made or git init fails both ways.
void init_bare_remote(const std::filesystem::path& dir);

// Clones `source` into `destination` (remote origin) and sets the fixture
// identity in the clone's configuration. Raises when either step fails.
void clone_remote(const std::filesystem::path& source,
                  const std::filesystem::path& destination);

// Writes `contents` byte for byte to `repo`/`file` (created or truncated;
// parents are not created), stages that one file and commits it with
// `message` under the fixture identity. Returns the new commit's short id.
// Raises when writing, staging or committing fails; a commit with nothing
// to commit gives "git commit failed in {dir}: {stderr}".
std::string commit_file(const std::filesystem::path& repo,
                        std::string_view file, std::string_view contents,
                        std::string_view message);

// The text of the file at `path` with every CR LF turned into LF (a lone CR
// stays). A file that can't be read or isn't valid UTF-8 gives empty text;
// never raises.
std::string read_normalized(const std::filesystem::path& path);

// The setting that keeps a failed run's temporary directory for a look.
inline constexpr std::string_view kKeepTempVariable = "SCENARIO_KEEP_TEMP";

// A fresh, empty directory with an unpredictable name in the platform's
// temporary directory (TMPDIR on POSIX), readable and writable by its owner
// only. Destroying the handle removes the directory with everything in it;
// a failure to remove is ignored. While the handle lives, a stop of the
// program (Ctrl-C, a termination request) removes the directory too.
// Destroyed while a failure unwinds (an exception thrown after it was made)
// with SCENARIO_KEEP_TEMP set to anything but "0", it leaves the directory
// and its contents in place instead and writes
// "note: SCENARIO_KEEP_TEMP is set: the temporary directory is kept at
// {path}\n" to standard error (the scenario's capture).
class TempDir {
 public:
  // Raises when the directory can't be made.
  TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // The directory's absolute path.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<platform::RemovedOnStop> removed_on_stop_;
  // Exceptions in flight when it was made.
  int uncaught_at_start_ = 0;
};

// Variables of the process environment, each remembered exactly as it was
// before it was first changed through this object. Destroying it puts every
// one back (a value that is not valid Unicode byte for byte, or unit for
// unit on Windows) or removes it when it was not set, the last changed
// first. A failure to restore is ignored: it can only happen for a value
// the system held a moment ago, and a destructor must not throw.
class SavedEnv {
 public:
  SavedEnv() = default;
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;
  ~SavedEnv();

  // Remembers `name`, then sets it to `value`, or removes it for none.
  // Raises with the system's message (naming the variable, and the value
  // when setting) when the system refuses.
  void set(std::string_view name, const std::optional<std::string>& value);
  // Remembers `name`, then sets it to `path` as the system holds paths
  // (bytes on POSIX, UTF-16 on Windows), unchanged. Raises as set does.
  void set_path(std::string_view name, const std::filesystem::path& path);

 private:
  // Remembers `name` as it is now, unless it is remembered already.
  void remember(std::string_view name);
  // The previous state of each variable as the system held it; none when
  // it was unset. (The system's native string: bytes on POSIX, UTF-16 on
  // Windows.)
  std::vector<
      std::pair<std::string, std::optional<std::filesystem::path::string_type>>>
      saved_;
};

// Points ZUN_HOME at a directory for its lifetime. Destroying it puts the
// previous value back exactly (also a value that is not valid Unicode), or
// removes the variable when it was not set. Only correct while nothing else
// in the process touches ZUN_HOME meanwhile.
class HomeEnvGuard {
 public:
  // Remembers the current ZUN_HOME, then sets it to `dir` unchanged.
  // Raises with the system's message when the variable can't be set.
  explicit HomeEnvGuard(const std::filesystem::path& dir);
  HomeEnvGuard(const HomeEnvGuard&) = delete;
  HomeEnvGuard& operator=(const HomeEnvGuard&) = delete;

 private:
  SavedEnv saved_;
};

// The variables through which an inherited environment points git at
// another repository or changes how it reads one, all removed for a run.
// They are what `git rev-parse --local-env-vars` prints (git 2.39), and
// from git's documented environment: the configuration sources beside the
// repository's own, the repository's discovery and namespace, the
// templates, hash and index format of new repositories, the allowed
// transports, and the author and committer identity and dates. Written out
// here rather than asked of git, so that what is isolated does not depend
// on the git that is being isolated.
inline constexpr std::string_view kIsolatedGitVariables[] = {
    // git rev-parse --local-env-vars
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT", "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR",
    // Configuration and attributes beside the repository's own.
    "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
    "GIT_ATTR_NOSYSTEM", "GIT_ATTR_SOURCE", "XDG_CONFIG_HOME",
    // Where a repository is found and which refs it shows.
    "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_QUARANTINE_PATH",
    "GIT_NO_LAZY_FETCH",
    // How new repositories are made.
    "GIT_TEMPLATE_DIR", "GIT_DEFAULT_HASH", "GIT_INDEX_VERSION",
    // Which transports may be used.
    "GIT_ALLOW_PROTOCOL", "GIT_PROTOCOL_FROM_USER",
    // Who makes commits, and when.
    "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE"};

// Keeps the user's git setup out of every git started during its lifetime,
// the way git's own test suite does, so that a run tests the sync engine
// and not the user's configuration, and everything git writes stays inside
// `dir`. It removes kIsolatedGitVariables and every GIT_CONFIG_KEY_{n} and
// GIT_CONFIG_VALUE_{n} (counting from 0 while either is set), then sets
// GIT_CONFIG_NOSYSTEM and GIT_ATTR_NOSYSTEM to 1, GIT_CONFIG_GLOBAL to an
// empty file it writes at `dir`/git-global-config, and HOME to `dir`.
// Destroying it puts every variable back exactly as it was; so does a
// failure while it is being made. Only correct while nothing else in the
// process touches these variables meanwhile.
class GitEnvGuard {
 public:
  // Raises with the system's message when the file can't be written or a
  // variable can't be changed (after putting back what it changed).
  explicit GitEnvGuard(const std::filesystem::path& dir);
  GitEnvGuard(const GitEnvGuard&) = delete;
  GitEnvGuard& operator=(const GitEnvGuard&) = delete;

  // The empty global configuration file: `dir`/git-global-config.
  static std::filesystem::path global_config(const std::filesystem::path& dir);

 private:
  SavedEnv saved_;
};

}  // namespace sync_fixtures
