// The keeper's release channels and its check after a job's failure, over
// its side effects held in memory.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/net/digest.h"
#include "core/tools/tool_keeper.h"
#include "tests/support/fake_keeper_parts.h"
#include "tests/support/fake_tool_runner.h"
#include "tests/support/job_waits.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelease;
using testing::FakeStore;

constexpr const char* kBundled = "/engine/yt-dlp";
constexpr const char* kStable = "2099.01.01";
constexpr const char* kNightly = "2099.01.01.232907";
constexpr const char* kNewerNightly = "2099.01.02.231506";

std::string binary(const std::string& version) { return "version:" + version; }

class ToolKeeperChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes_.files->put(kBundled, binary("2023.03.04")); }

  std::unique_ptr<ToolKeeper> makeKeeper(std::optional<std::string> environment = std::nullopt,
                                         bool automaticChecks = true) {
    return std::make_unique<ToolKeeper>(
        ToolKeeper::Settings{kBundled, std::move(environment),
                             {FakeRelease::kDocument, FakeRelease::kNightlyDocument},
                             automaticChecks},
        fakes_.parts());
  }
  void publish(const std::string& version, ReleaseChannel channel) {
    FakeRelease::publish(*fakes_.fetcher, version, binary(version), std::nullopt, true,
                         channel == ReleaseChannel::nightly ? FakeRelease::kNightlyDocument
                                                            : FakeRelease::kDocument);
  }
  size_t documentsAsked() const {
    std::vector<std::string> requests = fakes_.fetcher->requests();
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [](auto& url) {
      return url == FakeRelease::kDocument || url == FakeRelease::kNightlyDocument;
    }));
  }
  void waitForIdle(ToolKeeper& keeper) {
    ASSERT_TRUE(testing::eventually([&] {
      KeeperState state = keeper.status().state;
      return state == KeeperState::idle || state == KeeperState::failed;
    }));
  }

  testing::FakeKeeperParts fakes_;
};

// yt-dlp's README recommends nightly to regular users: a keeper that was
// never told otherwise follows it.
TEST_F(ToolKeeperChannelTest, NightlyUnlessChosenOtherwise) {
  publish(kStable, ReleaseChannel::stable);
  publish(kNightly, ReleaseChannel::nightly);
  auto keeper = makeKeeper();
  EXPECT_EQ(keeper->status().channel, ReleaseChannel::nightly);
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->status().ytDlp.version, kNightly);
  EXPECT_EQ(fakes_.fetcher->requests().front(), FakeRelease::kNightlyDocument);
}

// A switch is remembered, checks at once, and takes the channel's release
// even when it is older than the copy in use; switching back takes the
// other channel's again.
TEST_F(ToolKeeperChannelTest, ASwitchInstallsFromTheChosenChannelAndIsRemembered) {
  publish(kStable, ReleaseChannel::stable);
  publish(kNightly, ReleaseChannel::nightly);
  auto keeper = makeKeeper();
  ASSERT_TRUE(keeper->checkNow());
  ASSERT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kNightly));

  ASSERT_TRUE(keeper->setChannel(ReleaseChannel::stable));
  waitForIdle(*keeper);
  ToolsStatus status = keeper->status();
  EXPECT_EQ(status.state, KeeperState::idle) << status.message.value_or("");
  EXPECT_EQ(status.channel, ReleaseChannel::stable);
  EXPECT_EQ(status.ytDlp.version, kStable);
  EXPECT_EQ(status.ytDlp.latestVersion, kStable);
  EXPECT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kStable));

  // After a restart: still stable, and a check stays on it.
  keeper = makeKeeper();
  EXPECT_EQ(keeper->status().channel, ReleaseChannel::stable);
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kStable));
  EXPECT_EQ(fakes_.fetcher->requests().back(), FakeRelease::kDocument);

  // Back to nightly: the nightly copy kept as the previous one returns.
  ASSERT_TRUE(keeper->setChannel(ReleaseChannel::nightly));
  waitForIdle(*keeper);
  EXPECT_EQ(keeper->status().ytDlp.version, kNightly);
  EXPECT_EQ(makeKeeper()->status().channel, ReleaseChannel::nightly);
}

TEST_F(ToolKeeperChannelTest, NoSwitchWhileACheckRuns) {
  publish(kNightly, ReleaseChannel::nightly);
  auto keeper = makeKeeper();
  auto gate = std::make_shared<testing::Gate>();
  fakes_.fetcher->holdAt(FakeRelease::kNightlyDocument, gate);
  ASSERT_TRUE(keeper->requestCheck());
  EXPECT_FALSE(keeper->setChannel(ReleaseChannel::stable));
  EXPECT_EQ(keeper->status().channel, ReleaseChannel::nightly);
  gate->open();
  waitForIdle(*keeper);
  EXPECT_EQ(makeKeeper()->status().channel, ReleaseChannel::nightly);
}

// A record from before channels: its copy came from stable, and the
// recommended channel's release replaces it at the next check, though the
// copy's number is the higher.
TEST_F(ToolKeeperChannelTest, ACopyFromBeforeChannelsCountsAsStable) {
  fakes_.store->saveRecord(R"({"current":{"version":"2099.01.02","sha256":")" +
                           sha256Hex(binary("2099.01.02")) + R"("},"previous":null})");
  fakes_.files->put(FakeStore::pathOf("2099.01.02"), binary("2099.01.02"));
  publish(kNightly, ReleaseChannel::nightly);
  auto keeper = makeKeeper();
  EXPECT_EQ(keeper->status().channel, ReleaseChannel::nightly);
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->status().ytDlp.version, kNightly);
}

// After a job's failure a newer yt-dlp may fix: a check at once unless one
// began within the quiet time, and true only when a newer copy came of it.
TEST_F(ToolKeeperChannelTest, AFailedJobChecksAtMostOnceInTheQuietTime) {
  auto never = [] { return false; };
  publish(kNightly, ReleaseChannel::nightly);
  auto keeper = makeKeeper();
  // No check yet: one now, which installs the first copy.
  EXPECT_TRUE(keeper->checkAfterFailure(never));
  EXPECT_EQ(keeper->status().ytDlp.version, kNightly);
  EXPECT_EQ(documentsAsked(), 1u);

  // A newer release within the quiet time: not looked for.
  publish(kNewerNightly, ReleaseChannel::nightly);
  *fakes_.clock += ToolKeeper::kFailureCheckQuiet - 1s;
  EXPECT_FALSE(keeper->checkAfterFailure(never));
  EXPECT_EQ(documentsAsked(), 1u);

  // Past it: checked, installed, true.
  *fakes_.clock += 1s;
  EXPECT_TRUE(keeper->checkAfterFailure(never));
  EXPECT_EQ(keeper->status().ytDlp.version, kNewerNightly);
  EXPECT_EQ(documentsAsked(), 2u);

  // Nothing newer: checked, false.
  *fakes_.clock += ToolKeeper::kFailureCheckQuiet;
  EXPECT_FALSE(keeper->checkAfterFailure(never));
  EXPECT_EQ(documentsAsked(), 3u);

  // A check that could not reach the host counts too: a host that is down
  // is not asked once per failing job.
  fakes_.fetcher->fail(FakeRelease::kNightlyDocument, FetchFailure::unreachable);
  *fakes_.clock += ToolKeeper::kFailureCheckQuiet;
  EXPECT_FALSE(keeper->checkAfterFailure(never));
  EXPECT_EQ(documentsAsked(), 4u);
  EXPECT_FALSE(keeper->checkAfterFailure(never));
  EXPECT_EQ(documentsAsked(), 4u);
}

// The check seen at the last restart counts as well.
TEST_F(ToolKeeperChannelTest, ARecentCheckBeforeARestartCounts) {
  publish(kNightly, ReleaseChannel::nightly);
  ASSERT_TRUE(makeKeeper()->checkNow());
  publish(kNewerNightly, ReleaseChannel::nightly);
  auto keeper = makeKeeper();
  EXPECT_FALSE(keeper->checkAfterFailure([] { return false; }));
  EXPECT_EQ(documentsAsked(), 1u);
}

TEST_F(ToolKeeperChannelTest, NoCheckForTheEnvironmentsYtDlpOrWithChecksOff) {
  publish(kNightly, ReleaseChannel::nightly);
  EXPECT_FALSE(makeKeeper("/my/yt-dlp")->checkAfterFailure([] { return false; }));
  EXPECT_FALSE(makeKeeper(std::nullopt, false)->checkAfterFailure([] { return false; }));
  EXPECT_EQ(documentsAsked(), 0u);
}

// A check that runs already is joined, not doubled; a job cancelled
// meanwhile stops waiting for it.
TEST_F(ToolKeeperChannelTest, AFailedJobJoinsTheCheckThatRunsAndCanGiveUp) {
  publish(kNightly, ReleaseChannel::nightly);
  auto keeper = makeKeeper();
  auto gate = std::make_shared<testing::Gate>();
  fakes_.fetcher->holdAt(FakeRelease::kNightlyDocument, gate);
  ASSERT_TRUE(keeper->requestCheck());
  std::atomic<int> asked = 0;
  EXPECT_FALSE(keeper->checkAfterFailure([&] {
    ++asked;
    return true;
  }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(keeper->status().state, KeeperState::checking);

  std::thread opener([&] {
    testing::eventually([&] { return asked >= 2; });
    gate->open();
  });
  EXPECT_TRUE(keeper->checkAfterFailure([&] {
    ++asked;
    return false;
  }));
  opener.join();
  EXPECT_EQ(keeper->status().ytDlp.version, kNightly);
  EXPECT_EQ(documentsAsked(), 1u);
}

}  // namespace
}  // namespace zarnel
