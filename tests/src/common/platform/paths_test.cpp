#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kWide = true;
#else
constexpr bool kWide = false;
#endif

// The path's units as numbers, to compare native forms on any system.
std::vector<unsigned> units(const fs::path& path) {
  std::vector<unsigned> out;
  for (auto unit : path.native()) {
    out.push_back(static_cast<unsigned>(
        static_cast<std::make_unsigned_t<fs::path::value_type>>(unit)));
  }
  return out;
}

TEST(Paths, FromUtf8DecodesUtf8) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<unsigned> wide;  // the UTF-16 units on Windows
  };
  const std::vector<Case> cases = {
      {"ascii",
       "dir/a b.txt",
       {'d', 'i', 'r', '/', 'a', ' ', 'b', '.', 't', 'x', 't'}},
      {"two-byte", "caf\xC3\xA9", {'c', 'a', 'f', 0xE9}},
      {"three-byte", "\xE4\xB8\xAD\xE6\x96\x87", {0x4E2D, 0x6587}},
      {"four-byte", "x\xF0\x9F\x98\x80", {'x', 0xD83D, 0xDE00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = platform::path_from_utf8(c.text);
    if (kWide) {
      EXPECT_EQ(units(path), c.wide);
    } else {
      EXPECT_EQ(path.native(),
                fs::path::string_type(c.text.begin(), c.text.end()));
    }
    EXPECT_EQ(platform::path_to_utf8(path).value_or("<error>"), c.text);
    EXPECT_EQ(platform::path_to_utf8_lossy(path), c.text);
  }
}

TEST(Paths, FromUtf8NeverThrowsOnInvalidText) {
  // POSIX keeps the bytes; a UTF-16 path can't hold them and gets U+FFFD.
  const std::string text = "bad\xFF\xC3";
  fs::path path;
  ASSERT_NO_THROW(path = platform::path_from_utf8(text));
  if (kWide) {
    EXPECT_EQ(units(path),
              (std::vector<unsigned>{'b', 'a', 'd', 0xFFFD, 0xFFFD}));
  } else {
    EXPECT_EQ(path.native(), fs::path::string_type(text.begin(), text.end()));
  }
}

// A path that is not Unicode: the byte 0xFF on POSIX, an unpaired
// surrogate on Windows. Neither conversion throws.
TEST(Paths, ToUtf8OfAPathThatIsNotUnicode) {
  fs::path::string_type native;
  for (char c : std::string("dir/a")) native.push_back(c);
  native.push_back(static_cast<fs::path::value_type>(kWide ? 0xD800 : 0xFF));
  native.push_back('z');
  const fs::path path(native);

  const auto text = platform::path_to_utf8(path);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code, kWide ? 1113 : 84);  // no mapping / EILSEQ
  // The context shows the path, the unit that is not Unicode byte by byte.
  EXPECT_EQ(text.error().context,
            kWide ? "\"dir/a\\xED\\xA0\\x80z\"" : "\"dir/a\\xFFz\"");
  EXPECT_EQ(platform::path_to_utf8_lossy(path), "dir/a\xEF\xBF\xBDz");
}

// A path reaches a program as one argument exactly, or not at all: on
// POSIX its bytes, whatever they are; a path that no argument can carry
// (an unpaired surrogate on Windows, NUL anywhere) is an error, never a
// text with U+FFFD in its place, which may name another directory. The
// process layer refuses an argument holding NUL too, rather than cut it.
TEST(Paths, ArgumentIsThePathExactlyOrAnError) {
  struct Case {
    const char* label;
    fs::path::string_type native;
    int error;  // 0 when the path can be passed
  };
  const auto native_of = [](const std::string& bytes) {
    fs::path::string_type native;
    for (char c : bytes) native.push_back(static_cast<unsigned char>(c));
    return native;
  };
  fs::path::string_type not_unicode = native_of("caf");
  not_unicode.push_back(
      static_cast<fs::path::value_type>(kWide ? 0xD800 : 0xE9));
  const std::vector<Case> cases = {
      {"spaces and UTF-8", native_of("dir/a b \xC3\xA9"), 0},
      {"not Unicode", not_unicode, kWide ? 1113 : 0},  // no mapping on Windows
      {"NUL", native_of(std::string("dir/a\0b", 7)), kWide ? 87 : 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path(c.native);
    const auto argument = platform::path_to_argument(path);
    if (c.error != 0) {
      ASSERT_FALSE(argument.has_value()) << *argument;
      EXPECT_EQ(argument.error().code, c.error);
      continue;
    }
    ASSERT_TRUE(argument.has_value()) << argument.error().message();
    if (kWide) {
      EXPECT_EQ(*argument, platform::path_to_utf8(path).value());
    } else {
      EXPECT_EQ(*argument, std::string(c.native.begin(), c.native.end()));
    }
#ifndef _WIN32
    // The child's narrow arguments are its bytes only on POSIX.
    const std::vector<std::string> args = {"args", *argument};
    auto child = platform::Child::spawn(PLATFORM_TEST_CHILD, args, {});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto output = child->read_to_end();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(child->wait().value_or(99), 0u);
    EXPECT_EQ(output->out, *argument + "\n");
#endif
  }
  const std::vector<std::string> with_nul = {"args", std::string("a\0b", 3)};
  auto refused = platform::Child::spawn(PLATFORM_TEST_CHILD, with_nul, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, kWide ? 87 : 22);
}

// A name with characters beyond ASCII names the same file whichever way
// it is reached: through text or through the path's own units.
TEST(Paths, TextNamesTheSameFile) {
  auto dir = platform::create_private_temp_directory("paths-test-");
  ASSERT_TRUE(dir.has_value());
  const std::string name = "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD.txt";
  const fs::path by_text = *dir / platform::path_from_utf8(name);
  ASSERT_TRUE(platform::write_file(by_text, "x").has_value());
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(*dir)) {
    found.push_back(
        platform::path_to_utf8(entry.path().filename()).value_or("<error>"));
  }
  EXPECT_EQ(found, std::vector<std::string>{name});
  fs::remove_all(*dir);
}

}  // namespace
