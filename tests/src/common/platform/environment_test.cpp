#include "platform/environment.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kName = "PLATFORM_TEST_VARIABLE";

class Environment : public testing::Test {
 protected:
  void TearDown() override { (void)platform::unset_env(kName); }
};

TEST_F(Environment, SetGetRemove) {
  ASSERT_TRUE(platform::set_env(kName, "value with space").has_value());
  EXPECT_EQ(platform::get_env(kName).value_or("?"), "value with space");
  ASSERT_TRUE(platform::set_env(kName, "").has_value());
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
constexpr const char* kNotUnicodeRaw = kNotUnicodeValue;
#else
constexpr const char* kNotUnicodeValue = "caf\xE9";
constexpr const char* kNotUnicodeRaw = "caf\xE9";
#endif

TEST_F(Environment, InvalidUtf8IsToldApartWithItsBytes) {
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
  EXPECT_FALSE(platform::get_env(kName).has_value());
}

TEST_F(Environment, ChangesAreSeenAtOnceWithTheirUnicodeText) {
  // Read back through the system's variables, not the C runtime's copy.
  ASSERT_TRUE(platform::set_env(kName, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\x8D")
                  .has_value());
  EXPECT_EQ(platform::get_env(kName).value_or("?"),
            "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\x8D");
}
#endif

TEST_F(Environment, RefusesBadNamesAndValues) {
  EXPECT_FALSE(platform::set_env("", "x").has_value());
  EXPECT_FALSE(platform::set_env("A=B", "x").has_value());
  EXPECT_FALSE(platform::set_env(kName, std::string("a\0b", 3)).has_value());
  auto error = platform::set_env("A=B", "x").error();
  EXPECT_NE(error.message().find("A=B"), std::string::npos);
}

}  // namespace
