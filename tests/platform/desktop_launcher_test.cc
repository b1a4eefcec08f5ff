#include "core/platform/desktop_launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/job_waits.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using testing::TemporaryFolder;

// Commands that write their name to a log; "held" ones then wait while the
// hold file exists. A held command is still running when launch() looks, so
// launch() says true exactly when it started one; a command that ends at once
// may already have ended then, and launch() says false though it ran.
class DesktopLauncherTest : public ::testing::Test {
 protected:
  DesktopLauncherTest() { hold(); }
  ~DesktopLauncherTest() override {
    std::filesystem::remove(hold_);
    testing::eventually([] { return testing::childPids().empty(); });
  }

  void hold() const { std::ofstream(hold_) << ""; }
  LaunchOptions command(const std::string& name, bool held, int status = 0) const {
    std::string script = "echo " + name + " >> '" + log_ + "'";
    if (held) script += "; while [ -e '" + hold_ + "' ]; do sleep 0.02; done";
    script += "; exit " + std::to_string(status);
    return {"/bin/sh", {"-c", script}, OutputTarget::null(), OutputTarget::null()};
  }
  std::vector<std::string> started() const {
    std::ifstream in(log_);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }

  TemporaryFolder folder_;
  const std::string log_ = folder_.path() + "/log";
  const std::string hold_ = folder_.path() + "/hold";
};

TEST_F(DesktopLauncherTest, StartsNothingWhileTheLimitIsReached) {
  DesktopLauncher launcher(2);
  EXPECT_TRUE(launcher.launch({command("a", true)}));
  EXPECT_TRUE(launcher.launch({command("b", true)}));
  EXPECT_FALSE(launcher.launch({command("c", true)}));
  EXPECT_FALSE(launcher.launch({command("d", true), command("d2", true)}));
  // Held, a command started here would still be a child now.
  EXPECT_EQ(testing::childPids().size(), 2u);
  ASSERT_TRUE(testing::eventually([&] { return started().size() == 2; }));

  // Once they end, their places are free again (the waiter gives a place
  // back just after reaping its chain, hence the retries).
  std::filesystem::remove(hold_);
  ASSERT_TRUE(testing::eventually([] { return testing::childPids().empty(); }));
  hold();
  EXPECT_TRUE(testing::eventually([&] { return launcher.launch({command("e", true)}); }));
  EXPECT_TRUE(testing::eventually([&] { return started().size() == 3; }))
      << ::testing::PrintToString(started());
  EXPECT_EQ(started().back(), "e");
}

TEST_F(DesktopLauncherTest, RunsTheNextCommandWhenOneFailsOrCannotStart) {
  DesktopLauncher launcher(1);
  LaunchOptions missing = command("missing", false);
  missing.executable = folder_.path() + "/no-such-program";
  EXPECT_TRUE(launcher.launch({missing, command("first", true, 1), command("second", false)}));
  // The chain holds its place until its last command has ended.
  EXPECT_FALSE(launcher.launch({command("other", true)}));
  std::filesystem::remove(hold_);
  EXPECT_TRUE(testing::eventually([&] { return started().size() == 2; }));
  EXPECT_EQ(started(), (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(testing::eventually([] { return testing::childPids().empty(); }));
  hold();
  EXPECT_TRUE(testing::eventually([&] { return launcher.launch({command("after", true)}); }));
  EXPECT_TRUE(testing::eventually([&] { return started().size() == 3; }))
      << ::testing::PrintToString(started());
}

TEST_F(DesktopLauncherTest, NothingStartableTakesNoPlace) {
  DesktopLauncher launcher(1);
  LaunchOptions missing = command("missing", false);
  missing.executable = folder_.path() + "/no-such-program";
  EXPECT_FALSE(launcher.launch({missing}));
  EXPECT_FALSE(launcher.launch({}));
  EXPECT_TRUE(launcher.launch({command("held", true)}));
}

}  // namespace
}  // namespace zarnel
