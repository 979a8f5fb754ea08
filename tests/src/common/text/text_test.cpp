#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct DecodeCase {
  std::string input;
  std::string expected;
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::vector<DecodeCase> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      // Overlong and surrogate forms: each byte is its own subpart.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A valid start followed by a non-continuation byte.
      {"\xE2(", "\xEF\xBF\xBD("},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_utf8_lossy(c.input), c.expected)
        << text::debug_bytes(c.input);
    EXPECT_TRUE(text::is_valid_utf8(text::decode_utf8_lossy(c.input)));
    EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(TrimUnicodeWhitespace, TrimsBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  main\r\n", "main"},
      {"\t\v\f x y \n", "x y"},
      {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},        // U+00A0, U+3000
      {"\xE2\x80\xA8line\xE2\x80\xA9", "line"},    // U+2028, U+2029
      {"\xC2\x85next", "next"},                    // U+0085
      {" \n\t ", ""},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x80\x8Bzero-width", "\xE2\x80\x8Bzero-width"},  // not White_Space
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text::trim_unicode_whitespace(input), expected)
        << text::debug_quoted(input);
  }
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fatal: x\n", R"("fatal: x\n")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n"s + '\0', R"("\t\r\n\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"caf\xC3\xA9 /", "\"caf\xC3\xA9 /\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"", R"("")"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text::debug_quoted(input), expected);
  }
}

TEST(DebugList, QuotesEachElement) {
  const std::vector<std::string> args = {"add", "alpha.txt", "with space",
                                         "C:\\dir"};
  EXPECT_EQ(text::debug_list(args),
            R"(["add", "alpha.txt", "with space", "C:\\dir"])");
  EXPECT_EQ(text::debug_list({}), "[]");
}

TEST(DebugBytes, ShowsInvalidBytesAsHex) {
  EXPECT_EQ(text::debug_bytes("a\xFF\xFE"), R"("a\xFF\xFE")");
  EXPECT_EQ(text::debug_bytes("ok\n"), R"("ok\n")");
}

}  // namespace
