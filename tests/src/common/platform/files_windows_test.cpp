// Windows only: the private temporary directory's security descriptor and
// path, files past MAX_PATH, and the application manifest of the programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/process.h"
#include "windows_test_support.h"
// After <windows.h>.
#include <aclapi.h>

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using windows_test::wide;

// The user of this process's token.
std::vector<unsigned char> token_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  EXPECT_TRUE(
      ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  ::CloseHandle(token);
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(sid, sid + ::GetLengthSid(user->User.Sid));
}

bool same_sid(PSID sid, const std::vector<unsigned char>& expected) {
  return sid != nullptr && ::IsValidSid(sid) &&
         ::GetLengthSid(sid) == expected.size() &&
         ::EqualSid(sid, const_cast<unsigned char*>(expected.data()));
}

// Owner and the one allowing entry are the token's user: not OWNER RIGHTS,
// not the default owner (for an elevated process, the Administrators group).
// Nothing is inherited from the parent; the entry passes to what is made
// inside.
TEST(TempDirectoryWindows, OwnerAndOnlyEntryAreTheTokensUser) {
  if (windows_test::running_under_wine()) {
    GTEST_SKIP()
        << "Wine keeps no security descriptor for a directory: it "
           "reports one made up from the Unix permission bits; only real "
           "Windows shows the directory's owner and access list";
  }
  auto dir = platform::create_private_temp_directory("acl-test-");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(
                dir->c_str(), SE_FILE_OBJECT,
                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, decltype(&::LocalFree)> free(descriptor, ::LocalFree);
  const auto user = token_user();
  EXPECT_TRUE(same_sid(owner, user));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Header.AceFlags &
                (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERITED_ACE),
            OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(allowed->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  EXPECT_TRUE(same_sid(const_cast<DWORD*>(&allowed->SidStart), user));
  fs::remove(*dir);
}

// A short 8.3 form in TMP comes back in its long form: git and the
// settings would otherwise carry C:\Users\RUNNER~1 about.
TEST(TempDirectoryWindows, ShortNamesAreExpanded) {
  auto root = platform::create_private_temp_directory("short-name-test-");
  ASSERT_TRUE(root.has_value());
  const fs::path long_dir = *root / "a directory with a long name";
  fs::create_directories(long_dir);
  wchar_t short_form[MAX_PATH];
  const DWORD length =
      ::GetShortPathNameW(long_dir.c_str(), short_form, MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  const std::wstring short_dir(short_form, length);
  if (short_dir == long_dir.native()) {
    fs::remove_all(*root);
    GTEST_SKIP() << "this volume makes no 8.3 names";
  }
  {
    ScopedEnv tmp("TMP", fs::path(short_dir).string());
    auto made = platform::create_private_temp_directory("expanded-");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(made->parent_path().native(), long_dir.native());
  }
  fs::remove_all(*root);
}

// Paths past MAX_PATH work without the system's own long path support
// (LongPathsEnabled is off by default): the temporary directory made in a
// deep TMP, and a file written there. (Wine has no MAX_PATH limit in these
// calls, so there it shows only that the long form is taken.)
TEST(TempDirectoryWindows, PathsPastMaxPath) {
  auto root = platform::create_private_temp_directory("long-path-test-");
  ASSERT_TRUE(root.has_value());
  // Removed at the end, the deepest first, through the prefixed form.
  std::vector<std::wstring> made_here = {L"\\\\?\\" + root->native()};
  struct Cleanup {
    std::vector<std::wstring>& entries;
    ~Cleanup() {
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!::DeleteFileW(it->c_str())) ::RemoveDirectoryW(it->c_str());
      }
    }
  } cleanup{made_here};
  std::wstring deep = made_here.front();
  for (int level = 0; level < 6; ++level) {
    deep += L"\\" + std::wstring(50, static_cast<wchar_t>(L'a' + level));
    ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr)) << ::GetLastError();
    made_here.push_back(deep);
  }
  const std::wstring deep_dir = deep.substr(4);
  ASSERT_GT(deep_dir.size(), static_cast<std::size_t>(MAX_PATH));
  {
    ScopedEnv tmp("TMP", fs::path(deep_dir).string());
    auto made = platform::create_private_temp_directory("deep-");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    made_here.push_back(L"\\\\?\\" + made->native());
    EXPECT_EQ(made->parent_path().native(), deep_dir);
    const fs::path file = *made / "settings.json";
    ASSERT_TRUE(platform::write_file(file, "{}").has_value());
    auto moved = platform::rename_without_replacing(file, *made / "moved.json");
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_TRUE(*moved);
    auto stream = platform::open_for_writing(*made / "log");
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    std::fclose(*stream);
    for (const char* name : {"moved.json", "log"}) {
      const std::wstring prefixed = L"\\\\?\\" + (*made / name).native();
      made_here.push_back(prefixed);
      EXPECT_NE(::GetFileAttributesW(prefixed.c_str()), INVALID_FILE_ATTRIBUTES)
          << name;
    }
  }
}

// A hidden (or system) file is written over in place, keeping the
// attribute: CreateFileW with CREATE_ALWAYS and FILE_ATTRIBUTE_NORMAL
// refuses such a file (access denied), so a --logfile or a written file
// onto one would fail. (Wine does not refuse it; there the test shows only
// that the attribute is kept and the bytes replaced.)
TEST(WritingFilesWindows, AHiddenOrSystemFileIsWrittenOver) {
  auto dir = platform::create_private_temp_directory("hidden-");
  ASSERT_TRUE(dir.has_value());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      for (const auto& e : fs::directory_iterator(dir)) {
        ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
      }
      fs::remove_all(dir);
    }
  } cleanup{*dir};
  for (const DWORD attribute :
       {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_SYSTEM}}) {
    SCOPED_TRACE(attribute == FILE_ATTRIBUTE_HIDDEN ? "hidden" : "system");
    const fs::path log = *dir / "run.log";
    const fs::path written = *dir / "written.txt";
    for (const fs::path& file : {log, written}) {
      ASSERT_TRUE(platform::write_file(file, "old and longer").has_value());
      ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
      ASSERT_TRUE(::SetFileAttributesW(file.c_str(), attribute));
    }
    // Whether this system refuses the plain CREATE_ALWAYS (Windows does;
    // where it does not, the test can't show the refusal mended).
    const HANDLE plain =
        ::CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (plain != INVALID_HANDLE_VALUE) {
      ::CloseHandle(plain);
      std::cout << "note: this system does not refuse CREATE_ALWAYS on the "
                   "file\n";
      ::SetFileAttributesW(log.c_str(), attribute);
    } else {
      EXPECT_EQ(::GetLastError(), DWORD{ERROR_ACCESS_DENIED});
    }
    auto stream = platform::open_for_writing(log);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    std::fputs("new", *stream);
    std::fclose(*stream);
    auto put = platform::write_file(written, "new");
    ASSERT_TRUE(put.has_value()) << put.error().message();
    for (const fs::path& file : {log, written}) {
      EXPECT_EQ(platform::read_file(file).value_or("?"), "new") << file;
      EXPECT_TRUE(::GetFileAttributesW(file.c_str()) & attribute) << file;
    }
  }
}

// sync_pull_push --logfile onto a hidden file writes its report there.
TEST(WritingFilesWindows, ALogfileOntoAHiddenFileWorks) {
  auto dir = platform::create_private_temp_directory("hidden-log-");
  ASSERT_TRUE(dir.has_value());
  const fs::path log = *dir / "report.log";
  ASSERT_TRUE(platform::write_file(log, "an older report").has_value());
  ASSERT_TRUE(::SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_HIDDEN));
  const std::vector<std::string> args = {"--list", "--logfile", log.string()};
  auto child = platform::Child::spawn(SYNC_PULL_PUSH, args, {});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto out = child->read_to_end();
  const auto code = child->wait();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u) << out->err;
  const auto written = platform::read_file(log);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, "test sync_pull_push_round_trip\n");
  EXPECT_TRUE(::GetFileAttributesW(log.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  ::SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(*dir);
}

// A replace the system keeps refusing with "access denied" is made again
// at once without the merge of the access list (a share or folder that
// grants writing but not WRITE_DAC refuses that merge), then tried for a
// moment's hold, and reported; the old file is left as it was and nothing
// beside it. Through the seam, ReplaceFileW failing for good: only real
// Windows on such a share shows the refusal itself.
TEST(ReplaceWindows, AReplaceRefusedForGoodIsTriedWithoutTheMergeThenReported) {
  auto dir = platform::create_private_temp_directory("write-dac-");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const fs::path file = *dir / "settings.json";
  ASSERT_TRUE(platform::write_file(file, "old").has_value());
  int replace_at = 0;
  {
    platform::file_faults::Armed counting({});
    ASSERT_TRUE(platform::replace_file_atomically(file, "old").has_value());
    const auto& calls = counting.calls();
    const auto at = std::find(calls.begin(), calls.end(), "ReplaceFileW");
    ASSERT_NE(at, calls.end());
    replace_at = static_cast<int>(at - calls.begin()) + 1;
  }
  std::expected<void, platform::SystemError> saved;
  std::vector<std::string> injected;
  {
    platform::file_faults::Armed refusing({.fail_at = replace_at,
                                           .error = ERROR_ACCESS_DENIED,
                                           .persistent = true,
                                           .same_name = true});
    saved = platform::replace_file_atomically(file, "new");
    injected = refusing.injected();
    const auto& calls = refusing.calls();
    ASSERT_GT(calls.size(), static_cast<std::size_t>(replace_at));
    EXPECT_EQ(calls[static_cast<std::size_t>(replace_at)], "ReplaceFileW");
    EXPECT_EQ(refusing.subjects()[static_cast<std::size_t>(replace_at)],
              "ignore merge errors");
  }
  ASSERT_FALSE(saved.has_value());
  EXPECT_GT(injected.size(), 2u) << "a moment's hold is not tried again";
  EXPECT_EQ(saved.error().code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::read_file(file).value_or("?"), "old");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*dir)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
  fs::remove_all(*dir);
}

// A save onto a dangling link moves the new file in where nothing is:
// GetFileAttributesW would report the link's own attributes, and
// ReplaceFileW would be handed a file that is not there.
TEST(ReplaceWindows, ADanglingLinkIsSavedOver) {
  auto dir = platform::create_private_temp_directory("dangling-");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const fs::path link = *dir / "settings.json";
  const bool made =
      ::CreateSymbolicLinkW(link.c_str(), L"nowhere.json",
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD code = made ? 0 : ::GetLastError();
  // Windows reports the dangling link's own attributes, the reparse point
  // among them; Wine says it made the link and then reports nothing there.
  const DWORD own = ::GetFileAttributesW(link.c_str());
  if (!made || own == INVALID_FILE_ATTRIBUTES ||
      !(own & FILE_ATTRIBUTE_REPARSE_POINT)) {
    fs::remove_all(*dir);
    GTEST_SKIP() << "no symbolic link that the system reports as one can be "
                    "made here (error "
                 << code
                 << "; under Wine none is seen after it says it made one): "
                    "only real Windows, with developer mode or the "
                    "privilege to make links, shows a save over a dangling "
                    "one";
  }
  for (const char* text : {"first", "second"}) {
    const auto saved = platform::replace_file_atomically(link, text);
    ASSERT_TRUE(saved.has_value()) << text << ": " << saved.error().message();
    EXPECT_EQ(platform::read_file(link).value_or("?"), text);
  }
  fs::remove_all(*dir);
}

// The application manifest is resource 1 of type RT_MANIFEST in each
// program: this test program, and the ones of the other folders.
TEST(Manifest, EveryProgramIsLongPathAware) {
  const std::vector<std::wstring> programs = {
      L"", wide(SYNC_PULL_PUSH), wide(RUNNER_FIXTURE), wide(CONSOLE_WRITER)};
  for (const std::wstring& program : programs) {
    SCOPED_TRACE(program.empty() ? std::string("this program")
                                 : fs::path(program).filename().string());
    HMODULE module = program.empty()
                         ? ::GetModuleHandleW(nullptr)
                         : ::LoadLibraryExW(program.c_str(), nullptr,
                                            LOAD_LIBRARY_AS_DATAFILE |
                                                LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << ::GetLastError();
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1),
                                        MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr) << ::GetLastError();
    const HGLOBAL loaded = ::LoadResource(module, found);
    ASSERT_NE(loaded, nullptr);
    const std::string manifest(static_cast<const char*>(::LockResource(loaded)),
                               ::SizeofResource(module, found));
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos)
        << manifest;
    if (!program.empty()) ::FreeLibrary(module);
  }
}

}  // namespace
