/*
 * Checks the one row of the scenario table from two sides. The first test pins its plain fields
 * and its entry function; the second opens the source file the row names, under PROJECT_ROOT, and
 * cuts the declared span out of it to see that it is the name.
 */
#include "sync_pull_push/scenario_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A file that can't be opened gives an empty vector, which the caller's size check then turns into
// a failure.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ScenarioTable, HoldsTheRoundTripAlone) {
  const auto table = sync_pull_push::scenario_table();
  ASSERT_EQ(table.size(), 1u);
  const auto& d = table[0];
  EXPECT_EQ(d.name, "sync_pull_push_round_trip");
  EXPECT_FALSE(d.ignored);
  EXPECT_FALSE(d.ignore_message.has_value());
  EXPECT_EQ(d.expected_failure.mode,
            scenario_runner::ExpectedFailure::Mode::kNone);
  EXPECT_EQ(d.kind, scenario_runner::Kind::kIntegration);
  EXPECT_FALSE(d.compile_fail);
  EXPECT_FALSE(d.no_run);
  EXPECT_EQ(d.entry, &sync_pull_push::round_trip_entry);
}

// The span must name the body exactly where the source declares it, so the
// runner's machine-readable reports point at the right place.
TEST(ScenarioTable, SpanNamesTheBodyWhereTheSourceDeclaresIt) {
  const auto& d = sync_pull_push::scenario_table()[0];
#ifdef _WIN32
  EXPECT_EQ(d.source_path, "scenario\\sync_pull_push\\round_trip.cpp");
#else
  EXPECT_EQ(d.source_path, "scenario/sync_pull_push/round_trip.cpp");
#endif
  const auto lines =
      lines_of(std::string(PROJECT_ROOT) + "/" + std::string(d.source_path));
  ASSERT_GE(lines.size(), d.start_line);
  // Lines and columns count from 1, and a 0 would wrap around in the unsigned index below.
  ASSERT_GE(d.start_line, 1u);
  ASSERT_GE(d.start_column, 1u);
  EXPECT_EQ(d.end_line, d.start_line);
  // The end column lies one past the name: 25 characters from column 6, after "void ", end at
  // column 31.
  EXPECT_EQ(d.end_column - d.start_column, d.name.size());
  const std::string& line = lines[d.start_line - 1];
  ASSERT_GE(line.size(), d.start_column - 1 + d.name.size()) << line;
  EXPECT_EQ(line.substr(d.start_column - 1, d.name.size()), d.name) << line;
  // The declaration itself, not a call or a mention.
  EXPECT_TRUE(line.starts_with("void ")) << line;
}

}  // namespace
