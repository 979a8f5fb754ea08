/*
 * Checks how the home directory is chosen and created, first by tables against a fake environment
 * and file system, then against the real ones. A table row becomes a FakeSystem whose view() gives
 * the resolver its callbacks; the test compares the returned home or the fatal message, then the
 * list of created directories. The resolver is part of the row, so the Windows and the POSIX rules
 * both run on whatever host builds the tests. The remaining tests check path joining and call
 * zun_home_dir() with variables set by ScopedEnv and folders inside a TempDir.
 */
#include "settings_store/home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fatal/fatal.h"
#include "settings_store/settings_store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::EnvLookupError;
using settings_store::HomeSystem;
using settings_store_test::ScopedEnv;
using settings_store_test::TempDir;

// A variable's value in the fake environment: text, or raw bytes that are not
// Unicode.
struct Var {
  std::string value;
  // Defaults to true so that a row can write {"C:\\L"} for text and needs the flag only for raw
  // bytes, as in {"\xFF", false}.
  bool unicode = true;
};

using Env = std::map<std::string, Var>;

// Paths are plain strings compared exactly, with no normalizing: "C:\\L\\zun" and "C:/L/zun" are
// two different entries, so a row also pins the separators the resolver uses.
struct FakeSystem {
  Env env;
  std::set<std::string> existing;
  std::set<std::string> uncreatable;
  // One entry for each successful create call, in call order, holding the path as it was passed.
  // Parents are not added.
  std::vector<std::string> created;

  // The callbacks capture this, so the FakeSystem must outlive the returned HomeSystem and must
  // not move meanwhile. What they create is recorded here, where the test reads it afterwards.
  HomeSystem view() {
    return HomeSystem{
        .get_env = [this](std::string_view name)
            -> std::expected<std::string, EnvLookupError> {
          const auto it = env.find(std::string(name));
          // A default EnvLookupError stands for a variable that is not set; the tables expect it
          // to be printed as NotPresent.
          if (it == env.end()) return std::unexpected(EnvLookupError{});
          if (!it->second.unicode) {
            // The raw bytes travel with the error because the fatal message shows them escaped:
            // the bytes /h and FF appear as "/h\xFF".
            return std::unexpected(EnvLookupError{
                EnvLookupError::Kind::kNotUnicode, it->second.value});
          }
          return it->second.value;
        },
        .entry_exists =
            [this](const std::string& path) { return existing.contains(path); },
        .create_directories = [this](const std::string& path)
            -> std::expected<void, platform::SystemError> {
          // Tested before anything is recorded, so a failed creation leaves `created` and
          // `existing` as they were. The code and text given here are the ones kAccessDenied
          // spells out.
          if (uncreatable.contains(path)) {
            return std::unexpected(platform::SystemError{"create " + path, 5,
                                                         "Access is denied."});
          }
          created.push_back(path);
          existing.insert(path);
          return {};
        },
    };
  }
};

// Resolves the home by the rules of one system.
using Resolve = std::string (*)(const HomeSystem& system);

// The helpers below fill this by position, so a change in the order of the fields must be made in
// them too.
struct HomeCase {
  std::string name;
  Env env;
  std::set<std::string> existing;
  std::set<std::string> uncreatable;
  // On success: the home and what was created. On a fatal error: its
  // message.
  std::string expected;
  std::vector<std::string> created;
  bool fatal = false;
  // Null until by() sets it. The test calls it unchecked, so a row has to pass through by() first.
  Resolve resolve = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of its bytes.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class HomeResolution : public testing::TestWithParam<HomeCase> {};

TEST_P(HomeResolution, Resolves) {
  const HomeCase& c = GetParam();
  // Copies the row's sets, since the row is const and creating a directory changes `existing`.
  FakeSystem system{c.env, c.existing, c.uncreatable, {}};
  if (c.fatal) {
    try {
      const std::string home = c.resolve(system.view());
      ADD_FAILURE() << "no fatal error; home " << home;
    } catch (const fatal::Error& e) {
      EXPECT_EQ(e.message(), c.expected);
    }
  } else {
    EXPECT_EQ(c.resolve(system.view()), c.expected);
  }
  // Checked after a fatal error too: a resolver that fails must not have created some other
  // directory first.
  EXPECT_EQ(system.created, c.created);
}

const char kAccessDenied[] = "Os { code: 5, message: \"Access is denied.\" }";

// The home is `home`, missing at first and created.
HomeCase made(std::string name, Env env, const std::string& home) {
  // The home is expected once in `created`, even when several levels are missing: for C:\t\a\b the
  // resolver makes a single call with the full path and leaves the parents to that call.
  return {std::move(name), std::move(env), {}, {}, home, {home}};
}

// The home is `home`, there already: nothing is created.
HomeCase found(std::string name, Env env, const std::string& home) {
  return {std::move(name), std::move(env), {home}, {}, home, {}};
}

// A fatal error with `message`, nothing created; `uncreatable` holds the
// directory that can't be made, if any.
HomeCase fatal_error(std::string name, Env env,
                     std::set<std::string> uncreatable, std::string message) {
  return {std::move(name),
          std::move(env),
          {},
          std::move(uncreatable),
          std::move(message),
          {},
          true};
}

// `cases`, each resolved by `resolve`.
std::vector<HomeCase> by(Resolve resolve, std::vector<HomeCase> cases) {
  for (HomeCase& c : cases) c.resolve = resolve;
  return cases;
}

// The order is ZUN_HOME, LOCALAPPDATA, USERPROFILE. An empty or non-Unicode value of the first two
// is passed over, but USERPROFILE is the last resort: empty, it gives the relative
// AppData\Local\zun, and non-Unicode, it is fatal. A ZUN_HOME that can't be created is fatal even
// with a usable LOCALAPPDATA, so settings don't silently land elsewhere. HOME doesn't count here.
INSTANTIATE_TEST_SUITE_P(
    Windows, HomeResolution,
    testing::ValuesIn(by(
        settings_store::resolve_windows_home,
        {made("OverrideMissingNested",
              {{"ZUN_HOME", {"C:\\t\\a\\b"}}, {"LOCALAPPDATA", {"C:\\L"}}},
              "C:\\t\\a\\b"),
         found("OverrideExistingEntryOfAnyKind",
               {{"ZUN_HOME", {"C:\\file.txt"}}}, "C:\\file.txt"),
         made("OverrideRelativeStaysRelative", {{"ZUN_HOME", {"rel\\home"}}},
              "rel\\home"),
         fatal_error("OverrideUncreatable",
                     {{"ZUN_HOME", {"Z:\\x"}}, {"LOCALAPPDATA", {"C:\\L"}}},
                     {"Z:\\x"},
                     std::string("Failed to create ZUN_HOME directory: ") +
                         kAccessDenied),
         made("EmptyOverrideIgnored",
              {{"ZUN_HOME", {""}}, {"LOCALAPPDATA", {"C:\\L"}}}, "C:\\L\\zun"),
         found("NonUnicodeOverrideIgnored",
               {{"ZUN_HOME", {"\xFF", false}}, {"LOCALAPPDATA", {"C:\\L"}}},
               "C:\\L\\zun"),
         made("LocalAppDataEndingInSeparator", {{"LOCALAPPDATA", {"C:\\L\\"}}},
              "C:\\L\\zun"),
         made("LocalAppDataEndingInSlash", {{"LOCALAPPDATA", {"C:/L/"}}},
              "C:/L/zun"),
         made("ProfileWhenLocalAppDataEmpty",
              {{"LOCALAPPDATA", {""}}, {"USERPROFILE", {"C:\\Users\\me"}}},
              "C:\\Users\\me\\AppData\\Local\\zun"),
         found("ProfileWhenLocalAppDataNotUnicode",
               {{"LOCALAPPDATA", {"\xFF", false}},
                {"USERPROFILE", {"C:\\Users\\me"}}},
               "C:\\Users\\me\\AppData\\Local\\zun"),
         made("EmptyProfileGivesRelativePath", {{"USERPROFILE", {""}}},
              "AppData\\Local\\zun"),
         fatal_error("NothingSet", {{"HOME", {"/home/me"}}}, {},
                     "LOCALAPPDATA or USERPROFILE must be set on Windows: "
                     "NotPresent"),
         fatal_error(
             "ProfileNotUnicode",
             {{"LOCALAPPDATA", {""}}, {"USERPROFILE", {"C:\\\xFF", false}}}, {},
             "LOCALAPPDATA or USERPROFILE must be set on Windows: "
             "NotUnicode(\"C:\\\\\\xFF\")"),
         fatal_error("CandidateUncreatable", {{"LOCALAPPDATA", {"C:\\L"}}},
                     {"C:\\L\\zun"},
                     std::string("Failed to create zun home directory: ") +
                         kAccessDenied)})),
    [](const auto& info) { return info.param.name; });

// The order is ZUN_HOME, XDG_DATA_HOME, HOME. Unlike LOCALAPPDATA, XDG_DATA_HOME is tested for
// being absolute: "d" is passed over and "/h" from HOME gives /h/.local/share/zun. USERPROFILE
// doesn't count here.
INSTANTIATE_TEST_SUITE_P(
    Posix, HomeResolution,
    testing::ValuesIn(by(
        settings_store::resolve_posix_home,
        {made("Override", {{"ZUN_HOME", {"/t/a"}}, {"XDG_DATA_HOME", {"/d"}}},
              "/t/a"),
         fatal_error("OverrideUncreatable", {{"ZUN_HOME", {"/t/a"}}}, {"/t/a"},
                     std::string("Failed to create ZUN_HOME directory: ") +
                         kAccessDenied),
         made(
             "DataHome",
             {{"ZUN_HOME", {""}}, {"XDG_DATA_HOME", {"/d/"}}, {"HOME", {"/h"}}},
             "/d/zun"),
         found("RelativeDataHomePassedOver",
               {{"XDG_DATA_HOME", {"d"}}, {"HOME", {"/h"}}},
               "/h/.local/share/zun"),
         made("HomeDirectory", {{"XDG_DATA_HOME", {""}}, {"HOME", {"/h"}}},
              "/h/.local/share/zun"),
         fatal_error("NothingSet", {{"USERPROFILE", {"/u"}}}, {},
                     "XDG_DATA_HOME or HOME must be set: NotPresent"),
         fatal_error(
             "HomeNotUnicode", {{"HOME", {"/h\xFF", false}}}, {},
             "XDG_DATA_HOME or HOME must be set: NotUnicode(\"/h\\xFF\")"),
         fatal_error("CandidateUncreatable", {{"HOME", {"/h"}}},
                     {"/h/.local/share/zun"},
                     std::string("Failed to create zun home directory: ") +
                         kAccessDenied)})),
    [](const auto& info) { return info.param.name; });

// With a backslash as separator, a base ending in either slash needs no more. With a forward
// slash, a backslash is an ordinary character of the name, so "/a\" still gets its separator. An
// empty base gets none, which keeps the result relative: "zun", not "/zun".
TEST(Home, JoinAddsOneSeparatorOnlyWhereNeeded) {
  using settings_store::join_path;
  EXPECT_EQ(join_path("C:\\a", "zun", '\\'), "C:\\a\\zun");
  EXPECT_EQ(join_path("C:\\a\\", "zun", '\\'), "C:\\a\\zun");
  EXPECT_EQ(join_path("C:/a/", "zun", '\\'), "C:/a/zun");
  EXPECT_EQ(join_path("", "zun", '\\'), "zun");
  EXPECT_EQ(join_path("/a", "zun", '/'), "/a/zun");
  EXPECT_EQ(join_path("/a/", "zun", '/'), "/a/zun");
  EXPECT_EQ(join_path("/a\\", "zun", '/'), "/a\\/zun");
}

// The real environment and file system, through ZUN_HOME.
TEST(Home, RealOverrideCreatesEveryMissingLevel) {
  TempDir dir;
  const std::string home = (dir.path() / "a" / "b" / "c").string();
  ScopedEnv env("ZUN_HOME", home);
  EXPECT_EQ(settings_store::zun_home_dir().string(), home);
  EXPECT_TRUE(fs::is_directory(home));
  // A second call finds it and returns the same path.
  EXPECT_EQ(settings_store::zun_home_dir().string(), home);
}

// An existing entry is taken as the home without looking at its kind, so the call succeeds and the
// file stays a file.
TEST(Home, RealOverrideNamingARegularFileIsAccepted) {
  TempDir dir;
  const fs::path file = dir.path() / "plain";
  std::ofstream(file) << "x";
  ScopedEnv env("ZUN_HOME", file.string());
  EXPECT_EQ(settings_store::zun_home_dir(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
}

// Here the file is a parent of the home, so the home itself doesn't exist and has to be created,
// which the system refuses.
TEST(Home, RealOverrideBelowARegularFileIsFatal) {
  TempDir dir;
  const fs::path file = dir.path() / "plain";
  std::ofstream(file) << "x";
  ScopedEnv env("ZUN_HOME", (file / "home").string());
  try {
    settings_store::zun_home_dir();
    ADD_FAILURE() << "no fatal error";
  } catch (const fatal::Error& e) {
#ifdef _WIN32
    // The system's code for a file used as a directory (ERROR_DIRECTORY),
    // with the system's own text.
    EXPECT_TRUE(e.message().starts_with(
        "Failed to create ZUN_HOME directory: Os { code: 267, message: "))
        << e.message();
#else
    EXPECT_EQ(e.message(),
              "Failed to create ZUN_HOME directory: Os { code: 20, message: "
              "\"Not a directory\" }");
#endif
  }
}

TEST(Home, RealFallbackUsesDataHome) {
  TempDir dir;
  // Set to empty, which counts as not set, so that a ZUN_HOME in the environment of whoever runs
  // the tests can't win over the fallback.
  ScopedEnv zun("ZUN_HOME", "");
#ifdef _WIN32
  ScopedEnv data("LOCALAPPDATA", dir.path().string());
#else
  ScopedEnv data("XDG_DATA_HOME", dir.path().string());
#endif
  EXPECT_EQ(settings_store::zun_home_dir(), dir.path() / "zun");
  EXPECT_TRUE(fs::is_directory(dir.path() / "zun"));
}

}  // namespace
