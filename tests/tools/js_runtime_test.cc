/*
 * Checks how a JavaScript runtime is recognised: its version is read from what the program prints,
 * judged against what yt-dlp accepts, and the first program that passes both is chosen. Reading
 * and judging are tested with plain tables. The search runs over programs held in memory, so
 * runtimes installed on the machine have no influence.
 */
#include "core/tools/js_runtime.h"

#include <gtest/gtest.h>

#include "tests/support/fake_keeper_parts.h"

namespace zarnel {
namespace {

TEST(JSRuntimeTest, VersionsAreReadFromEachRuntimesOwnAnswer) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<std::string> version;
  } cases[] = {
      {"deno", "deno 2.4.1 (stable, release, x86_64-unknown-linux-gnu)\nv8 13.7\n", "2.4.1"},
      {"node", "v22.11.0\n", "22.11.0"},
      {"quickjs", "QuickJS version 2025-04-26\nusage: qjs [options]\n", "2025-04-26"},
      {"quickjs", "QuickJS-ng version 0.10.1\n", "0.10.1"},
      {"bun", "1.2.19\n", "1.2.19"},
      {"node", "22.11.0\n", std::nullopt},
      {"deno", "denon 2.4.1\n", std::nullopt},
      {"quickjs", "usage: qjs\n", std::nullopt},
      {"bun", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(jsRuntimeVersion(c.name, c.output), c.version) << c.output;
  // What is kept and shown is short and plain.
  EXPECT_EQ(jsRuntimeVersion("bun", std::string(1 << 20, '1') + "\n"), std::nullopt);
  // This version has 43 characters and is refused, while the 27 of the nightly one below are
  // accepted, so the length limit lies between them.
  EXPECT_EQ(jsRuntimeVersion("node", "v22." + std::string(40, '1') + "\n"), std::nullopt);
  EXPECT_EQ(jsRuntimeVersion("node", "v22.11.0\x1b[31m\n"), std::nullopt);
  EXPECT_EQ(jsRuntimeVersion("node", "v22.11.0-nightly20251101+abc\n"), "22.11.0-nightly20251101+abc");
}

// Parts are compared as numbers: 10.0.0 passes although it sorts before 2.3.0 as text. QuickJS
// goes by date, with 2023-12-09 the first accepted. An unknown name is refused whatever its
// version.
TEST(JSRuntimeTest, OnlyVersionsCurrentYtDlpAcceptsQualify) {
  struct Case {
    const char* name;
    const char* version;
    bool supported;
  } cases[] = {
      {"deno", "2.3.0", true},      {"deno", "2.2.12", false},   {"deno", "10.0.0", true},
      {"node", "22.0.0", true},     {"node", "20.20.2", false},  {"node", "25.1.0", true},
      {"quickjs", "2023-12-09", true}, {"quickjs", "2023-12-08", false},
      {"quickjs", "2021-03-27", false}, {"bun", "1.2.11", true}, {"bun", "1.3.14", true},
      {"bun", "1.2.10", false},     {"bun", "1.3.15", true},     {"bun", "1.4.0", true},
      {"bun", "1.4.3", true},       {"bun", "2.0.0", true},      {"rhino", "1.7.14", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSupportedJSRuntime(c.name, c.version), c.supported) << c.name << " " << c.version;
  }
}

TEST(JSRuntimeTest, TheFirstQualifyingRuntimeInYtDlpsOrderIsChosen) {
  auto files = std::make_shared<testing::FakeFiles>();
  testing::FakePrograms programs(files);
  EXPECT_EQ(findJSRuntime(programs), std::nullopt);
  programs.install("bun", "/usr/bin/bun", "1.2.19\n");
  programs.install("node", "/usr/bin/node", "v20.20.2\n");  // too old
  std::optional<JSRuntime> found = findJSRuntime(programs);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "bun");
  // The program is called qjs, but the runtime is reported as quickjs, the name yt-dlp knows. It
  // ranks above bun and below deno.
  programs.install("qjs", "/usr/local/bin/qjs", "QuickJS-ng version 0.10.1\n");
  EXPECT_EQ(findJSRuntime(programs)->name, "quickjs");
  programs.install("deno", "/home/me/.deno/bin/deno", "deno 2.5.0 (stable)\n");
  found = findJSRuntime(programs);
  EXPECT_EQ(found->name, "deno");
  EXPECT_EQ(found->path, "/home/me/.deno/bin/deno");
  EXPECT_EQ(found->version, "2.5.0");
}

}  // namespace
}  // namespace zarnel
