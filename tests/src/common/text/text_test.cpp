#include "text/text.h"

#include <gtest/gtest.h>

#include <optional>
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
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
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

// Feeds `whole` to a Utf8Check in pieces ending at `cuts` (increasing), then
// finishes it with the whole text.
bool check_in_pieces(const std::string& whole,
                     const std::vector<std::size_t>& cuts) {
  text::Utf8Check check;
  for (std::size_t cut : cuts)
    check.update(std::string_view(whole).substr(0, cut));
  return check.finish(whole);
}

TEST(Utf8Check, AgreesWithTheWholeCheckWhereverTheTextIsSplit) {
  // Characters of every length, split and whole, valid and not; padded
  // with ASCII so that the fast paths also meet the split points.
  const std::vector<std::string> texts = {
      "",
      "plain ascii that is longer than thirty-two bytes in all",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end",
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9",
      "truncated at the end \xF0\x9F\x98",
      "truncated inside \xE2\x82( more",
      "lone continuation \x80 byte",
      "\x80\x80\x80 leading continuations",
      "overlong \xC0\xAF and more",
      "surrogate \xED\xA0\x80 here",
      "above the range \xF4\x90\x80\x80",
      "five continuations \xF0\x9F\x98\x80\x80",
      "\xFF",
  };
  for (const std::string& t : texts) {
    const bool expected = text::is_valid_utf8(t);
    SCOPED_TRACE(text::debug_bytes(t));
    EXPECT_EQ(check_in_pieces(t, {}), expected);
    // Every split into two pieces and into pieces of every fixed length.
    for (std::size_t a = 0; a <= t.size(); ++a) {
      EXPECT_EQ(check_in_pieces(t, {a}), expected) << "split at " << a;
      std::vector<std::size_t> cuts;
      for (std::size_t c = a + 1; c <= t.size(); c += a + 1) cuts.push_back(c);
      EXPECT_EQ(check_in_pieces(t, cuts), expected) << "pieces of " << a + 1;
    }
  }
}

TEST(Utf8Check, FinishSeesBytesAppendedAfterTheLastUpdate) {
  text::Utf8Check check;
  check.update("ok so far");
  EXPECT_FALSE(check.finish("ok so far \xFF"));
  text::Utf8Check waiting;
  waiting.update("split \xE2\x82");
  EXPECT_TRUE(waiting.finish("split \xE2\x82\xAC"));
}

TEST(TrimUnicodeWhitespace, TrimsBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  main\r\n", "main"},
      {"\t\v\f x y \n", "x y"},
      {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},      // U+00A0, U+3000
      {"\xE2\x80\xA8line\xE2\x80\xA9", "line"},  // U+2028, U+2029
      {"\xC2\x85next", "next"},                  // U+0085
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

// UTF-16 and UTF-8 both ways: pairs, lone surrogates under each rule, and
// the UTF-8 that is refused.
TEST(Utf16, ConvertsBothWaysAndTellsWhatIsNotUnicode) {
  using text::UnpairedSurrogate;
  struct Case {
    std::u16string utf16;
    std::optional<std::string> strict;  // kFail
    std::string replaced;               // kReplace
    std::string kept;                   // kKeep
  };
  const std::vector<Case> cases = {
      {u"", "", "", ""},
      {u"plain", "plain", "plain", "plain"},
      {u"caf\u00E9 \u20AC", "caf\xC3\xA9 \xE2\x82\xAC",
       "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80",
       "\xF0\x9F\x98\x80"},
      // The pairs at the edges of the units' ranges: a low unit of 0xDFFF,
      // and the last character there is.
      {u"\U0001F3FF", "\xF0\x9F\x8F\xBF", "\xF0\x9F\x8F\xBF",
       "\xF0\x9F\x8F\xBF"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF",
       "\xF4\x8F\xBF\xBF"},
      {u"\U00010000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80",
       "\xF0\x90\x80\x80"},
      {std::u16string{u'a', char16_t(0xD800), u'b'}, std::nullopt,
       "a\xEF\xBF\xBD"
       "b",
       "a\xED\xA0\x80"
       "b"},
      {std::u16string{char16_t(0xDC00)}, std::nullopt, "\xEF\xBF\xBD",
       "\xED\xB0\x80"},
      // A low unit before a high one is no pair.
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, std::nullopt,
       "\xEF\xBF\xBD\xEF\xBF\xBD", "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::utf16_to_utf8(c.utf16, UnpairedSurrogate::kFail), c.strict)
        << c.replaced;
    EXPECT_EQ(text::utf16_to_utf8(c.utf16, UnpairedSurrogate::kReplace),
              c.replaced);
    EXPECT_EQ(text::utf16_to_utf8(c.utf16, UnpairedSurrogate::kKeep), c.kept);
    // What was kept comes back as it was.
    EXPECT_EQ(text::utf8_to_utf16(c.kept), c.utf16) << c.replaced;
  }
  for (const std::string bad : {"\xFF", "\xC3", "\xC0\xAF", "\xE0\x80\xAF",
                                "\xF4\x90\x80\x80", "a\x80", "\xF0\x9F\x98"}) {
    EXPECT_EQ(text::utf8_to_utf16(bad), std::nullopt) << text::debug_bytes(bad);
  }
}

}  // namespace
