/*
 * Holds the document reader to what it accepts and the writer to the exact bytes it produces. A
 * text goes through read_document, which gives no value when it rejects the text; an accepted
 * value is then inspected directly, or passed to write_document and compared as text. Tables of
 * named cases drive the accept-or-reject, layout and number tests, while the other tests cover
 * repeated names, integer limits and round trips. Each test builds its own input, so none depends
 * on another having run.
 */
#include "settings_store/document.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>

namespace {

using settings_store::Document;
using settings_store::read_document;
using settings_store::write_document;

// Puts `levels` opening characters before `inner` and as many closing ones after it: nested(2,
// '[', ']', "1") gives [[1]]. `levels` must not be negative, as the cast would turn it into a huge
// count. A blank as `close` gives a text that is never closed.
std::string nested(int levels, char open, char close, std::string inner = "") {
  return std::string(static_cast<std::size_t>(levels), open) + inner +
         std::string(static_cast<std::size_t>(levels), close);
}

struct ReadCase {
  std::string name;
  // May hold NUL bytes. Such cases pass the length explicitly, because a string built from the
  // bare literal would end at the first NUL.
  std::string text;
  bool valid;
};

// GoogleTest finds this through the namespace of the type and prints the name for the parameter,
// not the raw bytes of the text.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadRules : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRules, AcceptsOrRejects) {
  const auto& c = GetParam();
  EXPECT_EQ(read_document(c.text).has_value(), c.valid) << c.text;
}

// Objects and arrays count towards one depth limit: 127 levels pass and 128 fail, so an object
// around 126 arrays is accepted and one around 127 is not. The unbalanced case stays at 127
// levels, so that it is the missing brackets that reject it and not the depth. Names become part
// of the test names and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Document, ReadRules,
    testing::Values(
        ReadCase{"EmptyObject", "{}", true},
        ReadCase{"TopLevelArray", "[1,2]", true},
        ReadCase{"TopLevelScalar", "\"x\"", true},
        ReadCase{"AllWhiteSpaceAround", " \t\r\n{} \t\r\n", true},
        ReadCase{"EmptyText", "", false},
        ReadCase{"OnlyWhiteSpace", " \n", false},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false},
        ReadCase{"ByteOrderMarkAfterSpace", " \xEF\xBB\xBF{}", false},
        ReadCase{"TrailingCommaInObject", "{\"a\":1,}", false},
        ReadCase{"TrailingCommaInArray", "[1,]", false},
        ReadCase{"LineComment", "{} // c", false},
        ReadCase{"BlockComment", "/* c */{}", false},
        ReadCase{"TrailingGarbage", "{}x", false},
        ReadCase{"TwoValues", "{}{}", false},
        ReadCase{"FormFeedAfterValue", "{}\f", false},
        ReadCase{"VerticalTabBetweenTokens", "{\v}", false},
        ReadCase{"NoBreakSpaceAfterValue", "{}\xC2\xA0", false},
        ReadCase{"NulAfterValue", std::string("{}\0", 3), false},
        ReadCase{"NulThenMore", std::string("[1]\0[", 5), false},
        ReadCase{"RawNulInString", std::string("[\"a\0b\"]", 7), false},
        ReadCase{"InvalidUtf8InString", "[\"a\xFF\"]", false},
        ReadCase{"OverlongUtf8InString", "[\"\xC0\xAF\"]", false},
        ReadCase{"RawControlCharInString", "[\"a\tb\"]", false},
        ReadCase{"SingleQuotes", "['a']", false},
        ReadCase{"LeadingZero", "[01]", false}, ReadCase{"NaN", "[NaN]", false},
        ReadCase{"PlusSign", "[+1]", false},
        ReadCase{"UnquotedName", "{a:1}", false},
        ReadCase{"EscapedCharacters", "[\"\\u00e9\\/\\\"\\\\\\b\"]", true},
        ReadCase{"EscapedSurrogatePair", "[\"\\ud83d\\ude00\"]", true},
        ReadCase{"Depth127Arrays", nested(127, '[', ']'), true},
        ReadCase{"Depth128Arrays", nested(128, '[', ']'), false},
        ReadCase{"Depth127ObjectsAndArrays",
                 "{\"a\":" + nested(126, '[', ']') + "}", true},
        ReadCase{"Depth128ObjectsAndArrays",
                 "{\"a\":" + nested(127, '[', ']') + "}", false},
        ReadCase{"BracketsInStringsDontCount",
                 nested(127, '[', ']', "\"[[{{\\\"[[\""), true},
        ReadCase{"DeepButUnbalancedIsInvalid", nested(127, '[', ' '), false}),
    [](const auto& info) { return info.param.name; });

TEST(Document, DuplicateNameKeepsFirstPlaceAndLastValue) {
  const auto doc = read_document(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(doc.has_value());
  // Three members in the text leave two in the object: "a" stays ahead of "b" but holds 3, not 1.
  ASSERT_EQ(doc->size(), 2u);
  EXPECT_EQ(doc->begin().key(), "a");
  EXPECT_EQ((*doc)["a"], 3);
  EXPECT_EQ(std::next(doc->begin()).key(), "b");
}

// Objects past the size where names are looked up through a table: a name
// given again at any distance keeps its first place and takes the last
// value, also in an object nested inside a large one, and equal names in
// different objects don't meet.
TEST(Document, DuplicateNamesInLargeObjects) {
  // Each size ends with `members` + 2 different names. For 15, the text has 20 outer members (15
  // numbered, "inner", 3 repeats and "end") and the object must have 17.
  for (const int members : {15, 16, 17, 100, 5000}) {
    std::string text = "{";
    Document expected = Document::object();
    for (int i = 0; i < members; ++i) {
      const std::string name = "n" + std::to_string(i);
      text += "\"" + name + "\": " + std::to_string(i) + ", ";
      // Assigning to a name that is already present replaces the value where it stands, so
      // `expected` follows the same rule the reader must keep.
      expected[name] = i;
    }
    // Nested objects reuse the outer names without clashing.
    text += "\"inner\": {\"n0\": 1, \"n1\": 2, \"n0\": 3}, ";
    expected["inner"] = Document::object({{"n0", 3}, {"n1", 2}});
    // The first name, one from the middle and the last one come again.
    for (const int again : {0, members / 2, members - 1}) {
      const std::string name = "n" + std::to_string(again);
      text += "\"" + name + "\": \"again\", ";
      // A string in place of the number makes a value left over from the first mention show up as
      // a difference.
      expected[name] = "again";
    }
    // Everything added before ends in a comma, and the reader rejects a trailing one, so a last
    // member without a comma has to close the object.
    text += "\"end\": null}";
    expected["end"] = nullptr;
    const auto document = read_document(text);
    ASSERT_TRUE(document.has_value()) << members;
    EXPECT_EQ(*document, expected) << members;
    EXPECT_EQ(write_document(*document), write_document(expected)) << members;
  }
}

TEST(Document, IntegersOf64BitsAreExactAndLargerOnesAreDoubles) {
  const auto doc = read_document(
      "[9223372036854775807, -9223372036854775808, 18446744073709551615,"
      " 18446744073709551616, -0, 0, 1.0]");
  ASSERT_TRUE(doc.has_value());
  const Document& a = *doc;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::int64_t>(), INT64_MAX);
  // An unsigned number also counts as an integer, so only the second check shows that this one is
  // stored as signed.
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(a[3].is_number_float());
  // This is 2 to the power of 64, one past the largest unsigned value. A double holds it exactly,
  // so comparing for equality is sound.
  EXPECT_EQ(a[3].get<double>(), 18446744073709551616.0);
  // "-0" is a signed integer, "0" an unsigned one: a counter tells them
  // apart.
  EXPECT_FALSE(a[4].is_number_unsigned());
  EXPECT_TRUE(a[5].is_number_unsigned());
  EXPECT_TRUE(a[6].is_number_float());
}

struct LayoutCase {
  std::string name;
  std::string input;
  // The whole output byte for byte; no newline follows the last bracket.
  std::string written;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, WritesTheFixedLayout) {
  const auto& c = GetParam();
  const auto doc = read_document(c.input);
  ASSERT_TRUE(doc.has_value()) << c.input;
  EXPECT_EQ(write_document(*doc), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Document, Layout,
    testing::Values(
        LayoutCase{"EmptyObject", " { } ", "{}"},
        LayoutCase{"EmptyArray", "[ ]", "[]"},
        LayoutCase{"Scalars", "[null,true,false,-12,0,7]",
                   "[\n  null,\n  true,\n  false,\n  -12,\n  0,\n  7\n]"},
        LayoutCase{"Nested", R"({"a":[1,{"b":[]},{}],"c":{"d":{"e":"x"}}})",
                   "{\n"
                   "  \"a\": [\n"
                   "    1,\n"
                   "    {\n"
                   "      \"b\": []\n"
                   "    },\n"
                   "    {}\n"
                   "  ],\n"
                   "  \"c\": {\n"
                   "    \"d\": {\n"
                   "      \"e\": \"x\"\n"
                   "    }\n"
                   "  }\n"
                   "}"},
        LayoutCase{"EscapedNonAsciiAndSolidusComeBackRaw",
                   R"({"k\u00e9y": "a\/b\u00e9\u20ac\ud83d\ude00"})",
                   "{\n  \"k\xC3\xA9y\": "
                   "\"a/b\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"\n}"},
        LayoutCase{
            "ControlEscapes",
            R"(["\" \\ \b \f \n \r \t \u0001 \u001F \u007f"])",
            "[\n  \"\\\" \\\\ \\b \\f \\n \\r \\t \\u0001 \\u001f \x7F\"\n]"},
        LayoutCase{"NulInString", R"(["a\u0000b"])", "[\n  \"a\\u0000b\"\n]"},
        LayoutCase{
            "BigIntegers", "[18446744073709551615,-9223372036854775808,-0]",
            "[\n  18446744073709551615,\n  -9223372036854775808,\n  0\n]"}),
    [](const auto& info) { return info.param.name; });

struct FloatCase {
  std::string name;
  std::string input;
  std::string written;
};

void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.name; }

class FloatLayout : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatLayout, ShortestFormThatStaysADouble) {
  const auto& c = GetParam();
  // The number is wrapped in an array of one element, so the expected text below carries that
  // array's line breaks and indent.
  const auto doc = read_document("[" + c.input + "]");
  ASSERT_TRUE(doc.has_value()) << c.input;
  EXPECT_EQ(write_document(*doc), "[\n  " + c.written + "\n]");
}

// A whole value keeps ".0", as in 1e2 written as 100.0, because a bare 100 would be read back as
// an integer. Digits are cut to the fewest that still give the same double:
// 4.9406564584124654e-324 becomes 5e-324.
INSTANTIATE_TEST_SUITE_P(
    Document, FloatLayout,
    testing::Values(
        FloatCase{"Tenth", "0.1", "0.1"},
        FloatCase{"ShortestDigits", "0.30000000000000004",
                  "0.30000000000000004"},
        FloatCase{"IntegralValue", "1.0", "1.0"},
        FloatCase{"IntegralWithExponent", "1e2", "100.0"},
        FloatCase{"NegativeZero", "-0.0", "-0.0"},
        FloatCase{"Large", "1E300", "1e300"},
        FloatCase{"BeyondUint64", "18446744073709551616",
                  "18446744073709551616.0"},
        FloatCase{"Small", "0.00000015", "1.5e-7"},
        FloatCase{"Subnormal", "4.9406564584124654e-324", "5e-324"},
        FloatCase{"Max", "1.7976931348623157e308", "1.7976931348623157e308"},
        FloatCase{"NegativeFraction", "-123456.789", "-123456.789"}),
    [](const auto& info) { return info.param.name; });

TEST(Document, WrittenDoublesReadBackAsTheSameDoubles) {
  std::mt19937_64 random(20240301);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach every exponent and both signs, which a uniform range of values
    // would hardly do. The fixed seed repeats the same values in each run.
    const double d = std::bit_cast<double>(random());
    // Infinities and NaN have no JSON form, so there is nothing to read back.
    if (!std::isfinite(d)) continue;
    Document doc = Document::array({d});
    const std::string text = write_document(doc);
    const auto back = read_document(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE((*back)[0].is_number_float()) << text;
    // Compares bits because == takes 0.0 and -0.0 for equal and would miss a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>((*back)[0].get<double>()),
              std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

TEST(Document, WritingIsStableAcrossReadAndWrite) {
  const std::string text =
      R"({"x": [1.5, -2, "\u00e9\t", {"y": null}], "z": {}, "w": 1e-9})";
  const auto first = read_document(text);
  ASSERT_TRUE(first.has_value());
  const std::string written = write_document(*first);
  const auto second = read_document(written);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(write_document(*second), written);
}

}  // namespace
