// The tool keeper's logic over its side effects held in memory.

#include "core/tools/tool_keeper.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/support/fake_keeper_parts.h"
#include "tests/support/fake_tool_runner.h"
#include "tests/support/job_waits.h"

namespace zarnel {
namespace {

using testing::FakeRelease;
using testing::FakeStore;

constexpr const char* kBundled = "/engine/yt-dlp";
constexpr const char* kOld = "2099.01.01";
constexpr const char* kNew = "2099.02.01";

std::string binary(const std::string& version) { return "version:" + version; }

class ToolKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes_.files->put(kBundled, binary("2023.03.04")); }

  std::unique_ptr<ToolKeeper> makeKeeper(std::optional<std::string> environment = std::nullopt) {
    return std::make_unique<ToolKeeper>(
        ToolKeeper::Settings{kBundled, std::move(environment),
                             {FakeRelease::kDocument, FakeRelease::kDocument}, true},
        fakes_.parts());
  }
  // A keeper that has installed kOld.
  std::unique_ptr<ToolKeeper> keeperWithOld() {
    auto keeper = makeKeeper();
    FakeRelease::publish(*fakes_.fetcher, kOld, binary(kOld));
    EXPECT_TRUE(keeper->checkNow());
    EXPECT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kOld));
    return keeper;
  }
  std::vector<std::string> stagedLeft() {
    std::vector<std::string> out;
    for (const std::string& path : fakes_.files->paths()) {
      if (path.find(".staging") != std::string::npos) out.push_back(path);
    }
    return out;
  }

  testing::FakeKeeperParts fakes_;
};

TEST_F(ToolKeeperTest, FirstInstallSwitchesJobsToTheManagedCopy) {
  auto keeper = makeKeeper();
  EXPECT_EQ(keeper->ytDlpForJob().path, kBundled);
  EXPECT_EQ(keeper->status().ytDlp.source, ToolSource::bundled);

  FakeRelease::publish(*fakes_.fetcher, kNew, binary(kNew));
  ASSERT_TRUE(keeper->checkNow());

  ToolsStatus status = keeper->status();
  EXPECT_EQ(status.state, KeeperState::idle) << status.message.value_or("");
  EXPECT_EQ(status.message, std::nullopt);
  EXPECT_EQ(status.ytDlp.source, ToolSource::managed);
  EXPECT_EQ(status.ytDlp.version, kNew);
  EXPECT_EQ(status.ytDlp.latestVersion, kNew);
  EXPECT_EQ(status.ytDlp.checkedAt, fakes_.now);
  EXPECT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kNew));
  EXPECT_TRUE(stagedLeft().empty());
  // What was seen, and when, outlives the engine.
  ToolsStatus later = makeKeeper()->status();
  EXPECT_EQ(later.ytDlp.latestVersion, kNew);
  EXPECT_EQ(later.ytDlp.checkedAt, fakes_.now);
  EXPECT_EQ(later.ytDlp.source, ToolSource::managed);
  // The new copy ran (its --version) only after it was staged.
  std::vector<std::string> ran = fakes_.programs->ran();
  EXPECT_NE(std::find(ran.begin(), ran.end(), "/tools/.staging-1/yt-dlp"), ran.end());
}

TEST_F(ToolKeeperTest, AlreadyCurrentFetchesNothingButTheDocument) {
  auto keeper = keeperWithOld();
  size_t before = fakes_.fetcher->requests().size();
  ASSERT_TRUE(keeper->checkNow());
  std::vector<std::string> requests = fakes_.fetcher->requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back(), FakeRelease::kDocument);
  EXPECT_EQ(keeper->status().state, KeeperState::idle);
  EXPECT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kOld));
}

// Every way an update can fail keeps the copy in use, deletes what was
// fetched, and says why.
TEST_F(ToolKeeperTest, EveryFailedUpdateKeepsTheCopyInUseAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeFetcher&)> breakRelease;
    const char* message;
  };
  const std::string binaryURL = FakeRelease::assetURL(kNew, "yt-dlp");
  const Case cases[] = {
      {"checksum mismatch",
       [](testing::FakeFetcher& f) {
         FakeRelease::publish(f, kNew, binary(kNew), std::string(64, 'a'));
       },
       "下载的 yt-dlp 与发布的 SHA-256 校验值不符，已放弃这次更新。"},
      {"bad signature",
       [](testing::FakeFetcher& f) {
         FakeRelease::publish(f, kNew, binary(kNew));
         f.serve(FakeRelease::assetURL(kNew, "SHA2-256SUMS.sig"), "signed:by somebody else");
       },
       "yt-dlp 校验清单的签名无效，已放弃这次更新。"},
      {"missing signature",
       [](testing::FakeFetcher& f) {
         FakeRelease::publish(f, kNew, binary(kNew), std::nullopt, false);
       },
       "yt-dlp 的发布缺少签名文件，已放弃这次更新。"},
      {"wrong version",
       [](testing::FakeFetcher& f) { FakeRelease::publish(f, kNew, binary("2099.02.02")); },
       "下载的 yt-dlp 无法运行或版本不符，已放弃这次更新。"},
      {"will not run",
       [](testing::FakeFetcher& f) { FakeRelease::publish(f, kNew, "not a program"); },
       "下载的 yt-dlp 无法运行或版本不符，已放弃这次更新。"},
      {"truncated",
       [&](testing::FakeFetcher& f) {
         FakeRelease::publish(f, kNew, binary(kNew));
         f.fail(binaryURL, FetchFailure::truncated);
       },
       "下载的 yt-dlp 文件不完整，已放弃这次更新。"},
      {"server down",
       [](testing::FakeFetcher& f) { f.fail(FakeRelease::kDocument, FetchFailure::unreachable); },
       "无法连接 yt-dlp 的发布服务器，请检查网络后再试。"},
      {"server stalls",
       [&](testing::FakeFetcher& f) {
         FakeRelease::publish(f, kNew, binary(kNew));
         f.fail(binaryURL, FetchFailure::stalled);
       },
       "yt-dlp 的发布服务器长时间没有响应，已放弃这次更新。"},
      {"not a release",
       [](testing::FakeFetcher& f) { f.serve(FakeRelease::kDocument, R"({"tag_name":"latest"})"); },
       "无法识别 yt-dlp 的发布信息，已放弃这次更新。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_ = testing::FakeKeeperParts();
    fakes_.files->put(kBundled, binary("2023.03.04"));
    auto keeper = keeperWithOld();
    c.breakRelease(*fakes_.fetcher);
    ASSERT_TRUE(keeper->checkNow());
    ToolsStatus status = keeper->status();
    EXPECT_EQ(status.state, KeeperState::failed);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.ytDlp.version, kOld);
    EXPECT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kOld));
    EXPECT_EQ(fakes_.store->versions(), std::vector<std::string>{kOld});
    EXPECT_TRUE(stagedLeft().empty());
    // A keeper started afresh still finds the old copy in its record.
    EXPECT_EQ(makeKeeper()->ytDlpForJob().path, FakeStore::pathOf(kOld));
  }
}

TEST_F(ToolKeeperTest, ACopyThatNoLongerRunsRollsBackToThePreviousOne) {
  auto keeper = keeperWithOld();
  FakeRelease::publish(*fakes_.fetcher, kNew, binary(kNew));
  ASSERT_TRUE(keeper->checkNow());
  ASSERT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kNew));

  // The new copy breaks on disk (its SHA-256 no longer matches either),
  // and the release host is out of reach, so nothing mends it.
  fakes_.files->put(FakeStore::pathOf(kNew), "broken");
  fakes_.fetcher->fail(FakeRelease::kDocument, FetchFailure::unreachable);
  ASSERT_TRUE(keeper->checkNow());
  ToolsStatus status = keeper->status();
  EXPECT_EQ(status.state, KeeperState::failed);
  EXPECT_EQ(status.message,
            "正在使用的 yt-dlp 已无法运行，已改回上一版本。"
            "无法连接 yt-dlp 的发布服务器，请检查网络后再试。");
  EXPECT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kOld));
  EXPECT_EQ(makeKeeper()->ytDlpForJob().path, FakeStore::pathOf(kOld));

  // With nothing to go back to, the engine's own yt-dlp takes over.
  fakes_.files->put(FakeStore::pathOf(kOld), "broken");
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->status().message,
            "自动更新的 yt-dlp 已无法运行，已改用视频引擎自带的 yt-dlp。"
            "无法连接 yt-dlp 的发布服务器，请检查网络后再试。");
  EXPECT_EQ(keeper->ytDlpForJob().path, kBundled);
}

// Bytes changed on disk are refused even when the copy still prints its
// version: it is neither kept in use nor gone back to.
TEST_F(ToolKeeperTest, ACopyWhoseBytesChangedIsRefusedThoughItStillRuns) {
  const struct {
    const char* changed;  // the copy whose bytes change
    const char* broken;   // a copy that no longer runs at all, if any
    const char* note;
    std::string path;     // what jobs run afterwards
  } cases[] = {
      {kNew, nullptr, "正在使用的 yt-dlp 已无法运行，已改回上一版本。", FakeStore::pathOf(kOld)},
      {kOld, kNew, "自动更新的 yt-dlp 已无法运行，已改用视频引擎自带的 yt-dlp。", kBundled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    fakes_ = testing::FakeKeeperParts();
    fakes_.files->put(kBundled, binary("2023.03.04"));
    auto keeper = keeperWithOld();
    FakeRelease::publish(*fakes_.fetcher, kNew, binary(kNew));
    ASSERT_TRUE(keeper->checkNow());
    // The release host is out of reach, so nothing mends it.
    fakes_.fetcher->fail(FakeRelease::kDocument, FetchFailure::unreachable);

    const std::string changed = FakeStore::pathOf(c.changed);
    fakes_.files->put(changed, binary(c.changed) + "\nchanged");
    if (c.broken) fakes_.files->put(FakeStore::pathOf(c.broken), "broken");
    std::optional<ProgramOutput> answer = fakes_.programs->run(changed, {"--version"});
    ASSERT_TRUE(answer && answer->status == 0 && answer->output.starts_with(c.changed + std::string("\n")));

    ASSERT_TRUE(keeper->checkNow());
    EXPECT_EQ(keeper->status().message,
              c.note + std::string("无法连接 yt-dlp 的发布服务器，请检查网络后再试。"));
    EXPECT_EQ(keeper->ytDlpForJob().path, c.path);
  }
}

// Bytes changed or planted between checks (the record names a digest they
// do not have) are never what a job runs: the copy beside the engine is.
TEST_F(ToolKeeperTest, AJobRunsOnlyTheBytesTheRecordVouchesFor) {
  fakes_.files->put(kBundled, binary("2023.03.04"));
  auto keeper = keeperWithOld();
  fakes_.files->put(FakeStore::pathOf(kOld), binary(kOld) + "\nplanted");
  EXPECT_EQ(keeper->ytDlpForJob().path, kBundled);
  fakes_.files->put(FakeStore::pathOf(kOld), binary(kOld));
  EXPECT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kOld));
}

TEST_F(ToolKeeperTest, ABrokenCopyIsMendedByTheNextRelease) {
  auto keeper = keeperWithOld();
  fakes_.files->put(FakeStore::pathOf(kOld), "broken");
  FakeRelease::publish(*fakes_.fetcher, kNew, binary(kNew));
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->status().state, KeeperState::idle);
  EXPECT_EQ(keeper->ytDlpForJob().path, FakeStore::pathOf(kNew));
}

TEST_F(ToolKeeperTest, TheEnvironmentsYtDlpAlwaysWins) {
  const std::string mine = "/home/me/bin/yt-dlp";
  fakes_.files->put(mine, binary("2024.01.01"));
  auto keeper = makeKeeper(mine);
  FakeRelease::publish(*fakes_.fetcher, kNew, binary(kNew));
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->ytDlpForJob().path, mine);
  EXPECT_EQ(keeper->ytDlpForJob().options, std::vector<std::string>{});
  ToolsStatus status = keeper->status();
  EXPECT_EQ(status.ytDlp.source, ToolSource::environment);
  EXPECT_EQ(status.ytDlp.version, "2024.01.01");
  EXPECT_EQ(fakes_.files->get(mine), binary("2024.01.01"));
}

TEST_F(ToolKeeperTest, AManagedCopyRunsWithTheRuntimeFound) {
  fakes_.programs->install("deno", "/usr/bin/deno", "deno 1.46.3 (stable)\n");
  fakes_.programs->install("node", "/opt/node/bin/node", "v22.11.0\n");
  auto keeper = keeperWithOld();
  YtDlpTool tool = keeper->ytDlpForJob();
  // Deno before 2.3 does not qualify; Node 22 does.
  EXPECT_EQ(tool.options, (std::vector<std::string>{"--js-runtimes", "node:/opt/node/bin/node"}));
  ToolsStatus status = keeper->status();
  EXPECT_EQ(status.runtime.name, "node");
  EXPECT_EQ(status.runtime.version, "22.11.0");
  EXPECT_EQ(status.runtime.source, ToolSource::system);

  tool = {};
  EXPECT_TRUE(keeper->removeManagedCopy());
  EXPECT_EQ(keeper->ytDlpForJob().path, kBundled);
  EXPECT_EQ(keeper->ytDlpForJob().options, std::vector<std::string>{});
  EXPECT_TRUE(fakes_.store->versions().empty());
  EXPECT_EQ(makeKeeper()->ytDlpForJob().path, kBundled);
}

// What a check finds without the network is found as the engine starts: a
// restarted engine passes the runtime to its first job and shows the
// versions before any check, and fetches nothing for it.
TEST_F(ToolKeeperTest, TheRuntimeAndVersionsAreFoundAtStartWithoutACheck) {
  keeperWithOld();
  fakes_.programs->install("deno", "/usr/bin/deno", "deno 2.5.0 (stable)\n");
  const size_t fetched = fakes_.fetcher->requests().size();

  auto restarted = makeKeeper();
  restarted->lookAroundSoon();
  restarted->awaitLookAround();
  EXPECT_EQ(restarted->ytDlpForJob().options,
            (std::vector<std::string>{"--js-runtimes", "deno:/usr/bin/deno"}));
  // The version question follows; jobs do not wait for it, the status does.
  ASSERT_TRUE(testing::eventually([&] { return restarted->status().runtime.checkedAt.has_value(); }));
  ToolsStatus status = restarted->status();
  EXPECT_EQ(status.state, KeeperState::idle);
  EXPECT_EQ(status.runtime.name, "deno");
  EXPECT_EQ(status.runtime.version, "2.5.0");
  EXPECT_EQ(status.runtime.checkedAt, fakes_.now);
  EXPECT_EQ(status.ytDlp.version, kOld);
  EXPECT_EQ(status.ytDlp.source, ToolSource::managed);

  // Without a managed copy: the version of the yt-dlp beside the engine.
  EXPECT_TRUE(restarted->removeManagedCopy());
  auto bare = makeKeeper();
  EXPECT_EQ(bare->status().ytDlp.version, std::nullopt);
  bare->lookAroundSoon();
  ASSERT_TRUE(testing::eventually([&] { return bare->status().runtime.checkedAt.has_value(); }));
  EXPECT_EQ(bare->status().ytDlp.version, "2023.03.04");
  EXPECT_EQ(bare->status().ytDlp.source, ToolSource::bundled);
  EXPECT_EQ(fakes_.fetcher->requests().size(), fetched);
  // Nothing to wait for when no look-around was started.
  makeKeeper()->awaitLookAround();
}

// A program's answer is kept, sent with every status and shown: a version
// too long to be one is none.
TEST_F(ToolKeeperTest, OverlongVersionTextsAreNeitherKeptNorShown) {
  fakes_.files->put(kBundled, binary(std::string(1 << 20, '9')));
  fakes_.programs->install("node", "/usr/bin/node", "v22." + std::string(1 << 20, '1') + "\n");
  fakes_.fetcher->fail(FakeRelease::kDocument, FetchFailure::unreachable);
  auto keeper = makeKeeper();
  ASSERT_TRUE(keeper->checkNow());
  ToolsStatus status = keeper->status();
  EXPECT_EQ(status.ytDlp.version, std::nullopt);
  EXPECT_EQ(status.runtime.name, std::nullopt);
  EXPECT_LT(status.toJSON().size(), 1024u);
}

TEST_F(ToolKeeperTest, AVersionAJobHoldsStaysUntilTheJobLetsGo) {
  auto keeper = keeperWithOld();
  YtDlpTool running = keeper->ytDlpForJob();
  for (const char* version : {"2099.02.01", "2099.03.01"}) {
    FakeRelease::publish(*fakes_.fetcher, version, binary(version));
    ASSERT_TRUE(keeper->checkNow());
  }
  // Current and previous, and the one the running job holds.
  EXPECT_EQ(fakes_.store->versions(),
            (std::vector<std::string>{"2099.01.01", "2099.02.01", "2099.03.01"}));
  running = {};
  FakeRelease::publish(*fakes_.fetcher, "2099.04.01", binary("2099.04.01"));
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(fakes_.store->versions(), (std::vector<std::string>{"2099.03.01", "2099.04.01"}));
}

TEST_F(ToolKeeperTest, TwoRequestsAtOnceMakeOneCheck) {
  auto keeper = makeKeeper();
  FakeRelease::publish(*fakes_.fetcher, kNew, binary(kNew));
  auto gate = std::make_shared<testing::Gate>();
  fakes_.fetcher->holdAt(FakeRelease::kDocument, gate);
  EXPECT_TRUE(keeper->requestCheck());
  EXPECT_FALSE(keeper->requestCheck());
  EXPECT_FALSE(keeper->checkNow());
  EXPECT_EQ(keeper->status().state, KeeperState::checking);
  gate->open();
  ASSERT_TRUE(testing::eventually([&] { return keeper->status().state == KeeperState::idle; }));
  int documents = 0;
  for (const std::string& url : fakes_.fetcher->requests()) documents += url == FakeRelease::kDocument;
  EXPECT_EQ(documents, 1);
  EXPECT_TRUE(keeper->requestCheck());
}

TEST_F(ToolKeeperTest, ProgressIsShownWhileUpdating) {
  auto keeper = makeKeeper();
  FakeRelease::publish(*fakes_.fetcher, kNew, binary(kNew));
  auto gate = std::make_shared<testing::Gate>();
  fakes_.fetcher->holdAt(FakeRelease::assetURL(kNew, "yt-dlp"), gate);
  ASSERT_TRUE(keeper->requestCheck());
  ASSERT_TRUE(testing::eventually([&] { return keeper->status().state == KeeperState::updating; }));
  EXPECT_EQ(keeper->status().progress, 0);
  EXPECT_EQ(keeper->status().ytDlp.latestVersion, kNew);
  gate->open();
  ASSERT_TRUE(testing::eventually([&] { return keeper->status().state == KeeperState::idle; }));
  EXPECT_EQ(keeper->status().progress, std::nullopt);
}

}  // namespace
}  // namespace zarnel
