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

TEST_F(Environment, InvalidUtf8IsToldApartWithItsBytes) {
  ASSERT_TRUE(platform::set_env(kName, "caf\xE9").has_value());
  auto value = platform::get_env(kName);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind, platform::EnvLookupError::Kind::kNotUnicode);
  EXPECT_EQ(value.error().raw, "caf\xE9");
}

TEST_F(Environment, RefusesBadNamesAndValues) {
  EXPECT_FALSE(platform::set_env("", "x").has_value());
  EXPECT_FALSE(platform::set_env("A=B", "x").has_value());
  EXPECT_FALSE(platform::set_env(kName, std::string("a\0b", 3)).has_value());
  auto error = platform::set_env("A=B", "x").error();
  EXPECT_NE(error.message().find("A=B"), std::string::npos);
}

}  // namespace
