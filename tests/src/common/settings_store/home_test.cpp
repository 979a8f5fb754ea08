#include "settings_store/home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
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
  bool unicode = true;
};

struct FakeSystem {
  std::map<std::string, Var> env;
  std::set<std::string> existing;
  std::set<std::string> uncreatable;
  std::vector<std::string> created;

  HomeSystem view() {
    return HomeSystem{
        .get_env = [this](std::string_view name)
            -> std::expected<std::string, EnvLookupError> {
          const auto it = env.find(std::string(name));
          if (it == env.end()) return std::unexpected(EnvLookupError{});
          if (!it->second.unicode) {
            return std::unexpected(EnvLookupError{
                EnvLookupError::Kind::kNotUnicode, it->second.value});
          }
          return it->second.value;
        },
        .entry_exists =
            [this](const std::string& path) { return existing.contains(path); },
        .create_directories = [this](const std::string& path)
            -> std::expected<void, platform::SystemError> {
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

struct HomeCase {
  std::string name;
  std::map<std::string, Var> env;
  std::set<std::string> existing;
  std::set<std::string> uncreatable;
  // On success: the home and what was created. On a fatal error: its
  // message.
  std::string expected;
  std::vector<std::string> created;
  bool fatal = false;
};

void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

void run_case(const HomeCase& c,
              std::string (*resolve)(const HomeSystem& system)) {
  FakeSystem system{c.env, c.existing, c.uncreatable, {}};
  if (c.fatal) {
    try {
      const std::string home = resolve(system.view());
      ADD_FAILURE() << "no fatal error; home " << home;
    } catch (const fatal::Error& e) {
      EXPECT_EQ(e.message(), c.expected);
    }
  } else {
    EXPECT_EQ(resolve(system.view()), c.expected);
  }
  EXPECT_EQ(system.created, c.created);
}

const char kAccessDenied[] = "Os { code: 5, message: \"Access is denied.\" }";

class WindowsHome : public testing::TestWithParam<HomeCase> {};

TEST_P(WindowsHome, Resolves) {
  run_case(GetParam(), settings_store::resolve_windows_home);
}

INSTANTIATE_TEST_SUITE_P(
    Home, WindowsHome,
    testing::Values(
        HomeCase{"OverrideMissingNested",
                 {{"ZUN_HOME", {"C:\\t\\a\\b"}}, {"LOCALAPPDATA", {"C:\\L"}}},
                 {},
                 {},
                 "C:\\t\\a\\b",
                 {"C:\\t\\a\\b"}},
        HomeCase{"OverrideExistingEntryOfAnyKind",
                 {{"ZUN_HOME", {"C:\\file.txt"}}},
                 {"C:\\file.txt"},
                 {},
                 "C:\\file.txt",
                 {}},
        HomeCase{"OverrideRelativeStaysRelative",
                 {{"ZUN_HOME", {"rel\\home"}}},
                 {},
                 {},
                 "rel\\home",
                 {"rel\\home"}},
        HomeCase{"OverrideUncreatable",
                 {{"ZUN_HOME", {"Z:\\x"}}, {"LOCALAPPDATA", {"C:\\L"}}},
                 {},
                 {"Z:\\x"},
                 std::string("Failed to create ZUN_HOME directory: ") +
                     kAccessDenied,
                 {},
                 true},
        HomeCase{"EmptyOverrideIgnored",
                 {{"ZUN_HOME", {""}}, {"LOCALAPPDATA", {"C:\\L"}}},
                 {},
                 {},
                 "C:\\L\\zun",
                 {"C:\\L\\zun"}},
        HomeCase{"NonUnicodeOverrideIgnored",
                 {{"ZUN_HOME", {"\xFF", false}}, {"LOCALAPPDATA", {"C:\\L"}}},
                 {"C:\\L\\zun"},
                 {},
                 "C:\\L\\zun",
                 {}},
        HomeCase{"LocalAppDataEndingInSeparator",
                 {{"LOCALAPPDATA", {"C:\\L\\"}}},
                 {},
                 {},
                 "C:\\L\\zun",
                 {"C:\\L\\zun"}},
        HomeCase{"LocalAppDataEndingInSlash",
                 {{"LOCALAPPDATA", {"C:/L/"}}},
                 {},
                 {},
                 "C:/L/zun",
                 {"C:/L/zun"}},
        HomeCase{"ProfileWhenLocalAppDataEmpty",
                 {{"LOCALAPPDATA", {""}}, {"USERPROFILE", {"C:\\Users\\me"}}},
                 {},
                 {},
                 "C:\\Users\\me\\AppData\\Local\\zun",
                 {"C:\\Users\\me\\AppData\\Local\\zun"}},
        HomeCase{"ProfileWhenLocalAppDataNotUnicode",
                 {{"LOCALAPPDATA", {"\xFF", false}},
                  {"USERPROFILE", {"C:\\Users\\me"}}},
                 {"C:\\Users\\me\\AppData\\Local\\zun"},
                 {},
                 "C:\\Users\\me\\AppData\\Local\\zun",
                 {}},
        HomeCase{"EmptyProfileGivesRelativePath",
                 {{"USERPROFILE", {""}}},
                 {},
                 {},
                 "AppData\\Local\\zun",
                 {"AppData\\Local\\zun"}},
        HomeCase{"NothingSet",
                 {{"HOME", {"/home/me"}}},
                 {},
                 {},
                 "LOCALAPPDATA or USERPROFILE must be set on Windows: "
                 "NotPresent",
                 {},
                 true},
        HomeCase{"ProfileNotUnicode",
                 {{"LOCALAPPDATA", {""}}, {"USERPROFILE", {"C:\\\xFF", false}}},
                 {},
                 {},
                 "LOCALAPPDATA or USERPROFILE must be set on Windows: "
                 "NotUnicode(\"C:\\\\\\xFF\")",
                 {},
                 true},
        HomeCase{"CandidateUncreatable",
                 {{"LOCALAPPDATA", {"C:\\L"}}},
                 {},
                 {"C:\\L\\zun"},
                 std::string("Failed to create zun home directory: ") +
                     kAccessDenied,
                 {},
                 true}),
    [](const auto& info) { return info.param.name; });

class PosixHome : public testing::TestWithParam<HomeCase> {};

TEST_P(PosixHome, Resolves) {
  run_case(GetParam(), settings_store::resolve_posix_home);
}

INSTANTIATE_TEST_SUITE_P(
    Home, PosixHome,
    testing::Values(
        HomeCase{"Override",
                 {{"ZUN_HOME", {"/t/a"}}, {"XDG_DATA_HOME", {"/d"}}},
                 {},
                 {},
                 "/t/a",
                 {"/t/a"}},
        HomeCase{"OverrideUncreatable",
                 {{"ZUN_HOME", {"/t/a"}}},
                 {},
                 {"/t/a"},
                 std::string("Failed to create ZUN_HOME directory: ") +
                     kAccessDenied,
                 {},
                 true},
        HomeCase{
            "DataHome",
            {{"ZUN_HOME", {""}}, {"XDG_DATA_HOME", {"/d/"}}, {"HOME", {"/h"}}},
            {},
            {},
            "/d/zun",
            {"/d/zun"}},
        HomeCase{"RelativeDataHomePassedOver",
                 {{"XDG_DATA_HOME", {"d"}}, {"HOME", {"/h"}}},
                 {"/h/.local/share/zun"},
                 {},
                 "/h/.local/share/zun",
                 {}},
        HomeCase{"HomeDirectory",
                 {{"XDG_DATA_HOME", {""}}, {"HOME", {"/h"}}},
                 {},
                 {},
                 "/h/.local/share/zun",
                 {"/h/.local/share/zun"}},
        HomeCase{"NothingSet",
                 {{"USERPROFILE", {"/u"}}},
                 {},
                 {},
                 "XDG_DATA_HOME or HOME must be set: NotPresent",
                 {},
                 true},
        HomeCase{"HomeNotUnicode",
                 {{"HOME", {"/h\xFF", false}}},
                 {},
                 {},
                 "XDG_DATA_HOME or HOME must be set: NotUnicode(\"/h\\xFF\")",
                 {},
                 true},
        HomeCase{"CandidateUncreatable",
                 {{"HOME", {"/h"}}},
                 {},
                 {"/h/.local/share/zun"},
                 std::string("Failed to create zun home directory: ") +
                     kAccessDenied,
                 {},
                 true}),
    [](const auto& info) { return info.param.name; });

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

TEST(Home, RealOverrideNamingARegularFileIsAccepted) {
  TempDir dir;
  const fs::path file = dir.path() / "plain";
  std::ofstream(file) << "x";
  ScopedEnv env("ZUN_HOME", file.string());
  EXPECT_EQ(settings_store::zun_home_dir(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(Home, RealOverrideBelowARegularFileIsFatal) {
  TempDir dir;
  const fs::path file = dir.path() / "plain";
  std::ofstream(file) << "x";
  ScopedEnv env("ZUN_HOME", (file / "home").string());
  try {
    settings_store::zun_home_dir();
    ADD_FAILURE() << "no fatal error";
  } catch (const fatal::Error& e) {
    EXPECT_EQ(e.message(),
              "Failed to create ZUN_HOME directory: Os { code: 20, message: "
              "\"Not a directory\" }");
  }
}

TEST(Home, RealFallbackUsesDataHome) {
  TempDir dir;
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
