// Windows only: which file Child::spawn starts for a program name. Each
// case lays out files in directories of its own (copies of a stand-in
// program that writes the file it was started from, a script without
// extension, batch files), sets PATH and the current directory, and starts
// the name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "windows_test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

enum class Content {
  kProgram,  // a copy of the stand-in program
  kScript,   // a shell script: not a program Windows can start
  kBatch,    // a batch file that would write "batch ran"
};

struct SearchCase {
  const char* label;
  std::vector<std::pair<std::string, Content>> files;  // relative to the case
  // PATH's entries; "{D}" stands for the case's directory (absolute).
  std::string path;
  // The name to start; "{D}" as in `path`.
  std::string program;
  // The file that must start, relative to the case's directory; none when
  // the start must fail with `error`.
  std::optional<std::string> started;
  int error = 0;
};

constexpr int kNotFound = 2;       // ERROR_FILE_NOT_FOUND
constexpr int kNotSupported = 50;  // ERROR_NOT_SUPPORTED

std::string expand(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("{D}"); at != std::string::npos;
       at = text.find("{D}", at + dir.size())) {
    text.replace(at, 3, dir);
  }
  return text;
}

TEST(ProgramSearch, OnlyExeAndComFilesInAbsolutePathEntries) {
  const std::vector<SearchCase> cases = {
      {"exe on PATH",
       {{"a/tool.exe", Content::kProgram}},
       "{D}\\a",
       "tool",
       "a/tool.exe"},
      {"com on PATH",
       {{"a/tool.com", Content::kProgram}},
       "{D}\\a",
       "tool",
       "a/tool.com"},
      {".exe before .com in one directory",
       {{"a/tool.com", Content::kProgram}, {"a/tool.exe", Content::kProgram}},
       "{D}\\a",
       "tool",
       "a/tool.exe"},
      {"the first directory wins, whatever the extension",
       {{"a/tool.com", Content::kProgram}, {"b/tool.exe", Content::kProgram}},
       "{D}\\a;{D}\\b",
       "tool",
       "a/tool.com"},
      // CreateProcessW would fail on the script (ERROR_BAD_EXE_FORMAT)
      // and hide the program further on.
      {"a file without extension is passed over",
       {{"a/tool", Content::kScript}, {"b/tool.exe", Content::kProgram}},
       "{D}\\a;{D}\\b",
       "tool",
       "b/tool.exe"},
      {"a file with another extension is passed over",
       {{"a/tool.v2", Content::kProgram}, {"b/tool.v2.exe", Content::kProgram}},
       "{D}\\a;{D}\\b",
       "tool.v2",
       "b/tool.v2.exe"},
      {"a name ending in .exe is taken as it is",
       {{"a/tool.exe", Content::kProgram}},
       "{D}\\a",
       "tool.exe",
       "a/tool.exe"},
      {"quoted entry",
       {{"a/tool.exe", Content::kProgram}},
       "\"{D}\\a\"",
       "tool",
       "a/tool.exe"},
      // The current directory is the case's: "." and "cwd" would find the
      // program there.
      {"relative entries are skipped",
       {{"tool.exe", Content::kProgram},
        {"cwd/tool.exe", Content::kProgram},
        {"b/tool.exe", Content::kProgram}},
       ".;cwd;{D}\\b",
       "tool",
       "b/tool.exe"},
      {"only relative entries: not found",
       {{"tool.exe", Content::kProgram}},
       ".",
       "tool",
       std::nullopt,
       kNotFound},
      {"the current directory is not searched",
       {{"tool.exe", Content::kProgram}},
       "{D}\\b",
       "tool",
       std::nullopt,
       kNotFound},
      {"a batch file is no match for a bare name",
       {{"a/tool.bat", Content::kBatch}, {"a/tool.cmd", Content::kBatch}},
       "{D}\\a",
       "tool",
       std::nullopt,
       kNotFound},
      {"a batch file named is refused",
       {{"a/tool.bat", Content::kBatch}},
       "{D}\\a",
       "tool.bat",
       std::nullopt,
       kNotSupported},
      {"a batch file named with its directory is refused",
       {{"a/tool.CMD", Content::kBatch}},
       "",
       "{D}\\a\\tool.CMD",
       std::nullopt,
       kNotSupported},
      {"with a directory: .exe appended",
       {{"a/tool", Content::kScript}, {"a/tool.exe", Content::kProgram}},
       "",
       "{D}\\a\\tool",
       "a/tool.exe"},
      {"with a directory: .com appended",
       {{"a/tool.com", Content::kProgram}},
       "",
       "{D}\\a\\tool",
       "a/tool.com"},
  };
  auto root = platform::create_private_temp_directory("program-search-");
  ASSERT_TRUE(root.has_value());
  const fs::path previous = fs::current_path();
  int number = 0;
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = *root / std::to_string(number++);
    fs::create_directories(dir);
    for (const auto& [name, content] : c.files) {
      const fs::path file = dir / fs::path(name).make_preferred();
      fs::create_directories(file.parent_path());
      switch (content) {
        case Content::kProgram:
          fs::copy_file(SEARCH_STAND_IN, file);
          break;
        case Content::kScript:
          std::ofstream(file, std::ios::binary) << "#!/bin/sh\necho script\n";
          break;
        case Content::kBatch:
          std::ofstream(file, std::ios::binary) << "@echo batch ran\r\n";
          break;
      }
    }
    const std::string dir_text = dir.string();
    ScopedEnv path("PATH", expand(c.path, dir_text));
    fs::current_path(dir);
    auto child = platform::Child::spawn(expand(c.program, dir_text), {}, {});
    fs::current_path(previous);
    if (!c.started) {
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error().code, c.error) << child.error().message();
      if (c.error == kNotSupported) {
        EXPECT_NE(child.error().message().find("batch file"), std::string::npos)
            << child.error().message();
      }
      continue;
    }
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto output = child->read_to_end();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(child->wait().value_or(999), 0u);
    std::string started = output->out;
    while (!started.empty() &&
           (started.back() == '\n' || started.back() == '\r')) {
      started.pop_back();
    }
    const fs::path expected = dir / fs::path(*c.started).make_preferred();
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(fs::path(started), expected, ec))
        << started << " is not " << expected.string();
    // The very file: not one of another name that the system would also
    // take for it.
    EXPECT_EQ(fs::path(started).filename().string(),
              expected.filename().string());
  }
  fs::remove_all(*root);
}

}  // namespace
