#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/file_faults.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// The system's error codes that the tests expect.
#ifdef _WIN32
constexpr int kNotFound = 2;         // ERROR_FILE_NOT_FOUND
constexpr int kPathNotFound = 3;     // ERROR_PATH_NOT_FOUND
constexpr int kReadDirectory = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
constexpr bool kPermissionBits = false;
#else
constexpr int kNotFound = 2;        // ENOENT
constexpr int kPathNotFound = 2;    // ENOENT
constexpr int kReadDirectory = 21;  // EISDIR
constexpr bool kPermissionBits = true;
#endif
constexpr const char* kNoPermissionBits =
    "Windows files carry no POSIX permission bits (std::filesystem shows "
    "only the read-only attribute)";

class Files : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::create_private_temp_directory("platform-test-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Names in the directory, for checking that nothing stray is left.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(Files, TempDirectoryIsFreshPrivateAndAbsolute) {
  EXPECT_TRUE(dir_.is_absolute());
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_TRUE(fs::is_empty(dir_));
  auto other = platform::create_private_temp_directory("platform-test-");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, dir_);
  fs::remove(*other);
}

TEST_F(Files, TempDirectoryIsForItsOwnerOnly) {
  if (!kPermissionBits) GTEST_SKIP() << kNoPermissionBits;
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

// The variable that names the temporary directory before any other.
#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

// An unusable temporary directory is named in the error, with the variable
// that named it, and nothing is made.
TEST_F(Files, TempDirectoryErrorNamesTheVariableAndThePath) {
  platform::write_file(dir_ / "plain", "x").value();
  for (const char* name : {"missing", "plain"}) {
    SCOPED_TRACE(name);
    const std::string named = (dir_ / name).string();
    ScopedEnv env(kTempVariable, named);
    auto made = platform::create_private_temp_directory("never-");
    ASSERT_FALSE(made.has_value()) << made->string();
    const std::string message = made.error().message();
    EXPECT_NE(message.find(named + " (named by " + kTempVariable + ")"),
              std::string::npos)
        << message;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"plain"});
}

// A variable set to the empty string names no directory: the next place is
// used, as when it is unset (POSIX: /tmp; Windows: TEMP's directory).
TEST_F(Files, EmptyTempVariableCountsAsUnset) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    ScopedEnv env(kTempVariable, value);
#ifdef _WIN32
    ScopedEnv temp("TEMP", dir_.string());
    const fs::path expected = dir_;
#else
    const fs::path expected = "/tmp";
#endif
    auto made = platform::create_private_temp_directory("empty-variable-");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_TRUE(fs::equivalent(made->parent_path(), expected))
        << made->string();
    fs::remove(*made);
  }
}

TEST_F(Files, ReplaceCreatesAndReplacesWholeFiles) {
  const fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(platform::replace_file_atomically(file, "first, longer text")
                  .has_value());
  EXPECT_EQ(platform::read_file(file).value_or("?"), "first, longer text");
  ASSERT_TRUE(platform::replace_file_atomically(file, "second").has_value());
  EXPECT_EQ(platform::read_file(file).value_or("?"), "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

// A relative name counts from the working directory, and on Windows the
// MAX_PATH limit applies to the absolute path it makes: a 65-character
// name under a 240-character working directory is past it. Replaced twice
// (created, then replaced), under a short working directory and under a
// long one.
TEST_F(Files, ARelativePathIsReplacedTwice) {
  const std::string name(55, 'n');
  const fs::path relative = fs::path("home") / (name + ".json");
  fs::path long_dir = dir_;
  for (char part = 'a'; long_dir.native().size() < 240; ++part) {
    const std::size_t left = 240 - long_dir.native().size() - 1;
    long_dir /= std::string(std::clamp<std::size_t>(left, 1, 50), part);
  }
  ASSERT_TRUE(fs::create_directories(long_dir));
  const fs::path before = fs::current_path();
  struct Back {
    fs::path dir;
    ~Back() { fs::current_path(dir); }
  } back{before};
  for (const fs::path& cwd : {dir_, long_dir}) {
    SCOPED_TRACE(cwd.string() + " (" + std::to_string(cwd.native().size()) +
                 " characters)");
    fs::create_directory(cwd / "home");
    fs::current_path(cwd);
    for (const char* text : {"first", "second"}) {
      const auto saved = platform::replace_file_atomically(relative, text);
      ASSERT_TRUE(saved.has_value()) << text << ": " << saved.error().message();
      EXPECT_EQ(platform::read_file(relative).value_or("?"), text);
    }
    EXPECT_EQ(platform::read_file(cwd / relative).value_or("?"), "second");
  }
  fs::current_path(before);
}

TEST_F(Files, ReplaceKeepsPermissionBits) {
  if (!kPermissionBits) GTEST_SKIP() << kNoPermissionBits;
  const fs::path file = dir_ / "f";
  ASSERT_TRUE(platform::replace_file_atomically(file, "a").has_value());
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(platform::replace_file_atomically(file, "b").has_value());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Files, ReplaceOverADirectoryFailsAndLeavesNothing) {
  const fs::path target = dir_ / "settings.json";
  fs::create_directory(target);
  auto result = platform::replace_file_atomically(target, "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message().empty());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(Files, ReplaceInAMissingDirectoryFails) {
  auto result =
      platform::replace_file_atomically(dir_ / "missing" / "file", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, kPathNotFound);
}

TEST_F(Files, ReadFileReportsErrors) {
  auto missing = platform::read_file(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, kNotFound);
  auto directory = platform::read_file(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().code, kReadDirectory);
}

// A device is no file to read, whether it reads as empty (/dev/null) or
// without end (/dev/zero): the error names it, and nothing is read.
TEST_F(Files, ReadFileRefusesDevices) {
#ifdef _WIN32
  GTEST_SKIP() << "would check that read_file refuses the character devices "
                  "/dev/null and /dev/zero; Windows has no such files";
#endif
  // /dev/null first, with ASSERT: a read_file that reads devices stops the
  // test here instead of reading /dev/zero until memory runs out.
  for (const char* device : {"/dev/null", "/dev/zero"}) {
    SCOPED_TRACE(device);
    auto read = platform::read_file(device);
    ASSERT_FALSE(read.has_value()) << read->size() << " bytes read";
    EXPECT_EQ(read.error().code, 22);  // EINVAL
    EXPECT_NE(read.error().message().find(std::string(device) +
                                          ", which is not a regular file"),
              std::string::npos)
        << read.error().message();
  }
}

TEST_F(Files, RenameWithoutReplacingNeverTakesATakenName) {
  std::ofstream(dir_ / "from") << "moving";
  std::ofstream(dir_ / "taken") << "stays";
  auto refused =
      platform::rename_without_replacing(dir_ / "from", dir_ / "taken");
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(platform::read_file(dir_ / "taken").value_or("?"), "stays");
  EXPECT_EQ(platform::read_file(dir_ / "from").value_or("?"), "moving");
  fs::create_directory(dir_ / "directory");
  refused =
      platform::rename_without_replacing(dir_ / "from", dir_ / "directory");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(*refused);

  auto moved = platform::rename_without_replacing(dir_ / "from", dir_ / "free");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(platform::read_file(dir_ / "free").value_or("?"), "moving");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"directory", "free", "taken"}));
  auto missing = platform::rename_without_replacing(dir_ / "gone", dir_ / "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, 2);  // ENOENT
}

// keep_copy_without_replacing, with hard links and where the file system
// refuses them (the refusal comes through the fault seam, which covers the
// calls of both halves): the copy gets the bytes under the free name, and
// an older file under the name is never touched, in either way.
TEST_F(Files, KeepCopyNeverReplacesAnOlderFile) {
  struct Case {
    const char* name;
    int link_refusal;  // POSIX: the error of the hard link; 0: links work
    // The same on Windows (ERROR_INVALID_FUNCTION where the volume has no
    // links, as FAT, or ERROR_NOT_SUPPORTED); -1: a POSIX row.
    int windows_link_refusal;
    bool taken;  // an older file stands at the name
  };
  constexpr int kInvalidFunction = 1;  // ERROR_INVALID_FUNCTION
  constexpr int kNotSupported = 50;    // ERROR_NOT_SUPPORTED
  const Case cases[] = {
      {"Linked", 0, 0, false},
      {"LinkedOverAnOlderFile", 0, 0, true},
      {"CopiedWhereLinksArePermittedNot", EPERM, kInvalidFunction, false},
      {"CopiedOverAnOlderFile", EPERM, kInvalidFunction, true},
      {"CopiedWhereLinksAreUnsupported", EOPNOTSUPP, kNotSupported, false},
      {"CopiedWhereLinksAreUnsupportedOverAnOlderFile", EOPNOTSUPP,
       kNotSupported, true},
      {"CopiedPastTheLinkLimitOverAnOlderFile", EMLINK, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int refusal =
        test_support::kPosixHost ? c.link_refusal : c.windows_link_refusal;
    if (refusal < 0) continue;
    const fs::path from = dir_ / (std::string(c.name) + ".json");
    const fs::path to = dir_ / (std::string(c.name) + ".json.bad");
    std::ofstream(from, std::ios::binary) << "unusable";
    if (c.taken) std::ofstream(to, std::ios::binary) << "older";
    std::expected<bool, platform::SystemError> kept;
    std::vector<std::string> injected;
    {
      platform::file_faults::Armed armed(
          {.fail_at = refusal != 0 ? 1 : 0, .error = refusal});
      kept = platform::keep_copy_without_replacing(from, to);
      injected = armed.injected();
    }
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    if (refusal != 0) {
      EXPECT_EQ(injected, std::vector<std::string>{test_support::kPosixHost
                                                       ? "link"
                                                       : "CreateHardLinkW"});
    }
    EXPECT_EQ(*kept, !c.taken);
    EXPECT_EQ(platform::read_file(to).value_or("?"),
              c.taken ? "older" : "unusable");
    EXPECT_EQ(platform::read_file(from).value_or("?"), "unusable");
    // A copy is a file of its own; a link shows the same file.
    if (test_support::kPosixHost) {
      EXPECT_EQ(fs::hard_link_count(from),
                c.taken || c.link_refusal != 0 ? 1u : 2u);
    }
  }
}

TEST_F(Files, ReplaceTargetFollowsLinksAndNamesTheKind) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links can't be made here (they need a privilege "
                  "on Windows, and Wine's C++ library lacks them): only "
                  "real Windows, with the privilege, shows what a link "
                  "resolves to; ReplaceWindows.ADanglingLinkIsSavedOver "
                  "tries a dangling one there";
#endif
  std::ofstream(dir_ / "real") << "x";
  fs::create_symlink("real", dir_ / "one");
  fs::create_symlink(dir_ / "one", dir_ / "two");
  fs::create_symlink("nowhere", dir_ / "dangling");
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  auto chain = platform::replace_target(dir_ / "two");
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->path, dir_ / "real");
  EXPECT_EQ(chain->kind, platform::FileKind::kRegular);
  auto dangling = platform::replace_target(dir_ / "dangling");
  ASSERT_TRUE(dangling.has_value());
  EXPECT_EQ(dangling->path, dir_ / "nowhere");
  EXPECT_EQ(dangling->kind, platform::FileKind::kMissing);
  auto loop = platform::replace_target(dir_ / "loop-a");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().code, 40);  // ELOOP
  auto directory = platform::replace_target(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().code, 21);  // EISDIR
  auto through_a_file = platform::replace_target(dir_ / "real" / "x");
  ASSERT_FALSE(through_a_file.has_value());
  EXPECT_EQ(through_a_file.error().code, 20);  // ENOTDIR
}

TEST_F(Files, ReadFileReadsBinaryContent) {
  const std::string content("a\0b\r\n\xFF", 6);
  std::ofstream(dir_ / "bin", std::ios::binary) << content;
  EXPECT_EQ(platform::read_file(dir_ / "bin").value_or("?"), content);
}

// The stream writes bytes as they are (no "\r" before "\n" on Windows) and
// empties an existing file; a missing directory is the system's error.
TEST_F(Files, OpenForWritingWritesBytesAsTheyAre) {
  const std::string content("one\ntwo\r\n\0\xFF", 11);
  platform::write_file(dir_ / "log", "older and longer content").value();
  auto stream = platform::open_for_writing(dir_ / "log");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), *stream),
            content.size());
  EXPECT_EQ(std::fclose(*stream), 0);
  EXPECT_EQ(platform::read_file(dir_ / "log").value_or("?"), content);

  auto missing = platform::open_for_writing(dir_ / "missing" / "log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, kPathNotFound);
}

}  // namespace
