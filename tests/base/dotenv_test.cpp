/*
 * Checks the settings-file parser on text held in memory, then the loader on a temporary file
 * whose values end up in the process environment.
 */
#include "base/dotenv.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace {

TEST(DotEnv, ParsesTheUsualForms) {
  auto vars = base::ParseDotEnv(
      "# comment\n"
      "\n"
      "A=1\n"
      "export B = two \n"
      "C=\"quoted # not a comment\\n\"\n"
      "D='single $x'\n"
      "E=bare # trailing comment\r\n"
      "not a pair\n"
      "F=\n"
      "G=a=b\n");
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"}, {"B", "two"}, {"C", "quoted # not a comment\n"}, {"D", "single $x"},
      {"E", "bare"}, {"F", ""}, {"G", "a=b"}};
  // Comparing the vectors also fixes the order, and shows that the comment, the blank line and the
  // line without an equals sign yield no entry.
  EXPECT_EQ(vars, want);
}

TEST(DotEnv, NeverOverridesTheEnvironment) {
  std::string path = ::testing::TempDir() + "/dotenv_test.env";
  std::ofstream(path) << "FLOTAD_T_SET=from_file\nFLOTAD_T_UNSET=from_file\n";
  setenv("FLOTAD_T_SET", "from_env", 1);
  // Unset first, or an inherited value could stand in for the one the file must supply.
  unsetenv("FLOTAD_T_UNSET");
  ASSERT_TRUE(base::LoadDotEnv(path));
  EXPECT_STREQ(std::getenv("FLOTAD_T_SET"), "from_env");
  EXPECT_STREQ(std::getenv("FLOTAD_T_UNSET"), "from_file");
  EXPECT_FALSE(base::LoadDotEnv(path + ".missing"));
}

}  // namespace
