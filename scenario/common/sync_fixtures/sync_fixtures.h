#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// A fresh, empty directory with an unpredictable name in the platform's
// temporary directory (TMPDIR on POSIX), readable and writable by its owner
// only. Destroying the handle removes the directory with everything in it;
// a failure to remove is ignored.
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
};

// Points ZUN_HOME at a directory for its lifetime. Destroying it puts the
// previous value back exactly (also a value that is not valid UTF-8, byte
// for byte), or removes the variable when it was not set. Only correct
// while nothing else in the process touches ZUN_HOME meanwhile.
class HomeEnvGuard {
 public:
  // Remembers the current ZUN_HOME, then sets it to `dir` unchanged.
  // Raises with the system's message when the variable can't be set.
  explicit HomeEnvGuard(const std::filesystem::path& dir);
  HomeEnvGuard(const HomeEnvGuard&) = delete;
  HomeEnvGuard& operator=(const HomeEnvGuard&) = delete;
  // A failure to restore is ignored: it can only happen for a value the
  // system held a moment ago, and a destructor must not throw.
  ~HomeEnvGuard();

 private:
  // The previous value as the system held it (bytes); none when unset.
  std::optional<std::string> previous_;
};

}  // namespace sync_fixtures
