/*
 * Exercises the environment functions by setting one process-wide variable and reading it back, as
 * UTF-8 text and in the system's native form. The text reader tells a missing variable from one
 * that is not Unicode, while the native reader returns either an exact value or nullopt. The
 * fixture removes the variable after each test, so none sees another's value. Some cases differ by
 * platform because native values are bytes on POSIX and UTF-16 on Windows.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "PLATFORM_TEST_VARIABLE";

// The native form of UTF-8 text.
platform::NativeEnvValue fs_native(const std::string& utf8) {
  // The char8_t string makes path convert from UTF-8; a plain char string would be read in the
  // code page on Windows.
  return std::filesystem::path(
             std::u8string(reinterpret_cast<const char8_t*>(utf8.data()),
                           utf8.size()))
      .native();
}

// A value that is not valid Unicode: a lone byte 0xFF on POSIX, a lone
// surrogate on Windows.
platform::NativeEnvValue not_unicode() {
  platform::NativeEnvValue value = fs_native("a");
  using Unit = platform::NativeEnvValue::value_type;
  // The unit's size picks the platform's case: one byte for char, two for Windows' wchar_t.
  value.push_back(sizeof(Unit) == 1 ? static_cast<Unit>(0xFF)
                                    : static_cast<Unit>(0xD800));
  // 'b' is no low surrogate, so 0xD800 stays unpaired, and a value cut off at the bad unit would
  // be noticed.
  value.push_back(static_cast<Unit>('b'));
  return value;
}

class Environment : public testing::Test {
 protected:
  // Runs after a failed ASSERT too.
  void TearDown() override { (void)platform::unset_env(kName); }
};

TEST_F(Environment, SetGetRemove) {
  ASSERT_TRUE(platform::set_env(kName, "value with space").has_value());
  EXPECT_EQ(platform::get_env(kName).value_or("?"), "value with space");
  ASSERT_TRUE(platform::set_env(kName, "").has_value());
  // An empty value counts as present: were the variable missing, the fallback "?" would fail the
  // comparison.
  EXPECT_EQ(platform::get_env(kName).value_or("?"), "");
  ASSERT_TRUE(platform::unset_env(kName).has_value());
  auto missing = platform::get_env(kName);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, platform::EnvLookupError::Kind::kNotPresent);
  // Removing what is not there is fine.
  EXPECT_TRUE(platform::unset_env(kName).has_value());
}

#ifdef _WIN32
// Windows values are UTF-16: one that is not Unicode holds an unpaired
// surrogate, set and told back in its three-byte form.
constexpr const char* kNotUnicodeValue = "caf\xED\xA0\x80";
// The bytes ED A0 80 carry the bits of 0xD800, a high surrogate with nothing after it.
constexpr const char* kNotUnicodeRaw = kNotUnicodeValue;
#else
// 0xE9 opens a three-byte sequence in UTF-8, but the string ends there.
constexpr const char* kNotUnicodeValue = "caf\xE9";
constexpr const char* kNotUnicodeRaw = "caf\xE9";
#endif

TEST_F(Environment, InvalidUtf8IsToldApartWithItsBytes) {
  // Setting succeeds; only reading as text reports the problem, and the error keeps the bytes.
  ASSERT_TRUE(platform::set_env(kName, kNotUnicodeValue).has_value());
  auto value = platform::get_env(kName);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind, platform::EnvLookupError::Kind::kNotUnicode);
  EXPECT_EQ(value.error().raw, kNotUnicodeRaw);
}

#ifdef _WIN32
TEST_F(Environment, BytesThatAreNotUtf8CannotBeSet) {
  auto set = platform::set_env(kName, "caf\xE9");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().code, 1113);  // ERROR_NO_UNICODE_TRANSLATION
  // A refused set leaves no partial or altered value behind.
  EXPECT_FALSE(platform::get_env(kName).has_value());
}

TEST_F(Environment, ChangesAreSeenAtOnceWithTheirUnicodeText) {
  // Read back through the system's variables, not the C runtime's copy.
  ASSERT_TRUE(platform::set_env(kName, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\x8D")
                  .has_value());
  // The last character, U+1F30D, is the surrogate pair D83C DF0D in UTF-16, so a proper pair must
  // pass where a lone half fails.
  EXPECT_EQ(platform::get_env(kName).value_or("?"),
            "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\x8D");
}
#endif

TEST_F(Environment, RefusesBadNamesAndValues) {
  EXPECT_FALSE(platform::set_env("", "x").has_value());
  // The first "=" ends a name, so this would otherwise define A as "B=x".
  EXPECT_FALSE(platform::set_env("A=B", "x").has_value());
  // The explicit length keeps the NUL in the string; as a C string the value would shrink to "a".
  EXPECT_FALSE(platform::set_env(kName, std::string("a\0b", 3)).has_value());
  auto error = platform::set_env("A=B", "x").error();
  EXPECT_NE(error.message().find("A=B"), std::string::npos);
}

}  // namespace

namespace {

// Native values come back exactly as they were put: empty, text, and
// values that are not valid Unicode.
TEST_F(Environment, NativeValuesRoundTripExactly) {
  using platform::NativeEnvValue;
  const std::vector<NativeEnvValue> values = {
      NativeEnvValue(), fs_native("plain text"),
      fs_native("caf\xC3\xA9 \xE2\x82\xAC"), not_unicode()};
  for (const NativeEnvValue& value : values) {
    ASSERT_TRUE(platform::set_env_native(kName, value).has_value());
    // For the empty value this demands an optional holding an empty string, which differs from
    // nullopt.
    EXPECT_EQ(platform::get_env_native(kName), value);
  }
  ASSERT_TRUE(platform::unset_env(kName).has_value());
  EXPECT_EQ(platform::get_env_native(kName), std::nullopt);
}

TEST_F(Environment, NativeAndTextFormsAgree) {
  ASSERT_TRUE(platform::set_env(kName, "caf\xC3\xA9").has_value());
  EXPECT_EQ(platform::get_env_native(kName), fs_native("caf\xC3\xA9"));
  ASSERT_TRUE(platform::set_env_native(kName, fs_native("x y")).has_value());
  EXPECT_EQ(platform::get_env(kName).value_or("?"), "x y");
}

TEST_F(Environment, NativeRefusesBadNamesAndValues) {
  // A lookup has no error to give, so a bad name reads as absent, while setting one fails.
  EXPECT_EQ(platform::get_env_native(""), std::nullopt);
  EXPECT_EQ(platform::get_env_native("A=B"), std::nullopt);
  EXPECT_FALSE(platform::set_env_native("", fs_native("x")).has_value());
  EXPECT_FALSE(platform::set_env_native("A=B", fs_native("x")).has_value());
  platform::NativeEnvValue with_nul = fs_native("a");
  // Even a NUL at the very end is refused, not dropped.
  with_nul.push_back(0);
  EXPECT_FALSE(platform::set_env_native(kName, with_nul).has_value());
}

}  // namespace
