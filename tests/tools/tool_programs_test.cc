/*
 * Checks a program search along a colon-separated folder list, against a temporary tree.
 */
#include "core/tools/tool_programs.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

namespace fs = std::filesystem;

// Only absolute folders are searched: a relative one would find what lies
// wherever the engine was started.
TEST(SystemToolProgramsTest, FindsExecutablesInAbsoluteFoldersOnly) {
  testing::TemporaryFolder root;
  fs::create_directories(root.path() + "/bin");
  fs::create_directories(root.path() + "/plain");
  std::ofstream(root.path() + "/bin/node") << "#!/bin/sh\n";
  fs::permissions(root.path() + "/bin/node", fs::perms::owner_all);
  // Has no execute permission, so the first case must pass over it to reach bin.
  std::ofstream(root.path() + "/plain/node") << "#!/bin/sh\n";
  const std::string previous = fs::current_path();
  // Now the relative "bin" would reach an executable node, so nullopt proves the entry was
  // skipped.
  fs::current_path(root.path());

  const struct {
    std::string searchPath;
    std::optional<std::string> found;
  } cases[] = {
      {root.path() + "/plain:" + root.path() + "/bin", root.path() + "/bin/node"},
      {"bin", std::nullopt},
      {":bin:" + root.path() + "/plain", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemToolPrograms(c.searchPath).find("node"), c.found) << c.searchPath;
  }
  // The working folder is process-wide, so it is restored before root is destroyed.
  fs::current_path(previous);
}

}  // namespace
}  // namespace zarnel
