// The Deno the keeper provides, with its real parts: libcurl against the
// tests' HTTPS release host serving stand-in packages under test digests,
// the keeper's folder on disk, and stand-in Deno programs (shell scripts)
// run for real.

#include "core/tools/deno_provider.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/net/digest.h"
#include "core/tools/tool_keeper.h"
#include "tests/support/fake_keeper_parts.h"
#include "tests/support/npm_tarball.h"
#include "tests/support/release_server.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;

// The number recurs in kPath and in literal expectations such as "deno/2.9.6" further down, so a
// change here has to be made there too.
constexpr const char* kPinned = "2.9.6";
constexpr const char* kPath = "/npm/@deno/linux-x64-glibc/-/linux-x64-glibc-2.9.6.tgz";

// Each test gets its own keeper's folder, search path and release host. Providers made within one
// test share them, so building a second provider plays the engine's next start: it knows nothing
// of the first except what lies on disk.
class DenoProviderTest : public ::testing::Test {
 protected:
  // The fetcher has to be given the host's certificate authority, or its HTTPS connections would
  // fail. Programs are looked up in empty_, where no test puts anything, so a Deno installed on
  // the machine cannot stand in for the provided one.
  std::shared_ptr<DenoProvider> makeProvider(DenoPackage package) {
    CurlFetcherOptions fetching;
    fetching.caFile = server_.caFile();
    fetching.connectTimeout = 5s;
    fetching.stallTimeout = 2s;
    return std::make_shared<DenoProvider>(
        std::move(package),
        DenoProvider::Parts{std::make_shared<CurlFetcher>(fetching),
                            std::make_shared<SystemToolPrograms>(empty_.path()),
                            std::make_shared<FolderToolStore>(tools(), "deno")});
  }
  // The package at path, pinned with the digest of pinnedBytes (its own
  // bytes by default).
  DenoPackage serve(const std::string& path, const std::string& bytes,
                    std::optional<std::string> pinnedBytes = std::nullopt,
                    const std::string& version = kPinned) {
    // When pinnedBytes differs from bytes, the host delivers a whole package whose digest cannot
    // match. The version must agree with what the program inside bytes prints, or provide()
    // refuses the package.
    return {version, server_.serve(path, bytes), sha512Integrity(pinnedBytes.value_or(bytes))};
  }
  std::string tools() const { return home_.path() + "/tools"; }
  std::string copyOf(const std::string& version) const {
    return tools() + "/deno/" + version + "/deno";
  }
  // Everything in the keeper's folder, one level into "deno".
  std::vector<std::string> leftInFolder() const {
    // Names at both levels count, so a forgotten temporary file shows up at either. One installed
    // version gives {"deno", "deno/2.9.6"}; an empty list means that not even the "deno" folder
    // was left.
    std::vector<std::string> out = testing::folderEntries(tools());
    for (const std::string& version : testing::folderEntries(tools() + "/deno")) {
      out.push_back("deno/" + version);
    }
    return out;
  }
  std::string versionOf(const std::string& path) {
    std::string output;
    EXPECT_EQ(testing::runTool({path, "--version"}, &output), 0);
    // If the output has no newline, find() gives npos and substr() keeps all of it.
    return output.substr(0, output.find('\n'));
  }

  testing::TemporaryFolder home_, empty_;
  testing::ReleaseServer server_;
};

TEST_F(DenoProviderTest, APackageThatFailsAnyCheckLeavesNothingAndSaysWhy) {
  const std::string good = testing::denoPackage(testing::standInDeno(kPinned));
  const std::string cut = good.substr(0, good.size() / 2);
  // The package is prepared by a function because each case must set up the host at its own turn:
  // five of them serve at the same kPath, and the last one served would win if all were prepared
  // beforehand. The "no such package" case adds a "y" to the address just served, so it asks for a
  // path the host does not have.
  struct Case {
    const char* what;
    std::function<DenoPackage()> prepare;
    const char* message;
  } cases[] = {
      {"another package than the pinned one",
       [&] { return serve(kPath, testing::denoPackage(testing::standInDeno("2.9.7")), good); },
       "下载的 Deno 与视频引擎记录的 SHA-512 校验值不符，已放弃这次下载。"},
      {"the connection cut short",
       [&] {
         DenoPackage package = serve(kPath, good);
         // The pinned digest is that of the whole package, so the shortened body would not match
         // it either. The expected message is the one for an incomplete file, so the cut has to be
         // reported ahead of any mismatch.
         server_.misbehave(kPath, "truncate");
         return package;
       },
       "下载的 Deno 文件不完整，已放弃这次下载。"},
      // Pinned as it is: only the unpacking can tell.
      {"a package cut in half", [&] { return serve(kPath, cut); },
       "下载的 Deno 安装包内容异常，已放弃这次下载。"},
      {"a Deno of another version",
       [&] { return serve(kPath, testing::denoPackage(testing::standInDeno("2.9.5"))); },
       "下载的 Deno 无法运行或版本不符，已放弃这次下载。"},
      {"a Deno that does not run",
       [&] { return serve(kPath, testing::denoPackage("\x7f" "ELF not really")); },
       "下载的 Deno 无法运行或版本不符，已放弃这次下载。"},
      {"no such package", [&] { return DenoPackage{kPinned, server_.serve("/x", "") + "y", sha512Integrity(good)}; },
       "Deno 的下载服务器拒绝了请求，请稍后再试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This comes before prepare(): the other way round it would undo the truncation that the
    // second case asks for.
    server_.behave();
    auto provider = makeProvider(c.prepare());
    try {
      provider->provide();
      // Reached only when provide() returns normally. An exception of another type is not caught
      // below and ends the whole test, not just this case.
      ADD_FAILURE() << "provided";
    } catch (const DenoFailure& failure) {
      EXPECT_EQ(failure.message(), c.message);
    }
    EXPECT_EQ(provider->installed(), std::nullopt);
    std::vector<std::string> left = leftInFolder();
    // The streamed part is evaluated only when the expectation fails, which is when left has a
    // first entry.
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

TEST_F(DenoProviderTest, TheGoodPackageIsInstalledOnceAndReplacedOnlyByAnotherPin) {
  auto provider = makeProvider(serve(kPath, testing::denoPackage(testing::standInDeno(kPinned))));
  EXPECT_EQ(provider->installed(), std::nullopt);
  JSRuntime runtime = provider->provide();
  EXPECT_EQ(runtime.name, "deno");
  EXPECT_EQ(runtime.path, copyOf(kPinned));
  EXPECT_EQ(runtime.version, kPinned);
  EXPECT_EQ(versionOf(runtime.path), "deno 2.9.6 (stable, release, x86_64-unknown-linux-gnu)");
  EXPECT_EQ(leftInFolder(), (std::vector<std::string>{"deno", "deno/2.9.6"}));

  // Installed: kept, and not fetched again, by this engine or the next.
  size_t asked = server_.requests().size();
  EXPECT_EQ(provider->provide().path, copyOf(kPinned));
  EXPECT_EQ(makeProvider(provider->package())->installed()->path, copyOf(kPinned));
  EXPECT_EQ(server_.requests().size(), asked);

  // An engine update pins another Deno: it replaces the one before.
  const char* next = "/npm/@deno/linux-x64-glibc/-/linux-x64-glibc-2.9.7.tgz";
  // The nullopt keeps the digest of the served bytes and is spelled out only to reach the version
  // argument. With the default version the pin would say 2.9.6 while the program answers 2.9.7,
  // and the package would be refused.
  auto updated = makeProvider(
      serve(next, testing::denoPackage(testing::standInDeno("2.9.7")), std::nullopt, "2.9.7"));
  EXPECT_EQ(updated->provide().path, copyOf("2.9.7"));
  EXPECT_EQ(leftInFolder(), (std::vector<std::string>{"deno", "deno/2.9.7"}));
}

TEST_F(DenoProviderTest, ACopyThatNoLongerAnswersAsPinnedIsFetchedAgain) {
  auto provider = makeProvider(serve(kPath, testing::denoPackage(testing::standInDeno(kPinned))));
  provider->provide();
  // Truncating in place keeps the file's execute permission, so the copy still runs and merely
  // gives the wrong version. The folder is still named 2.9.6, so installed() cannot go by the name
  // alone. The temporary stream closes at the end of this statement, before the script is next
  // read.
  std::ofstream(copyOf(kPinned), std::ios::trunc) << testing::standInDeno("1.0.0");
  EXPECT_EQ(provider->installed(), std::nullopt);
  size_t asked = server_.requests().size();
  EXPECT_EQ(provider->provide().path, copyOf(kPinned));
  // Exactly one more request: the package itself, with no document asked for first.
  EXPECT_EQ(server_.requests().size(), asked + 1);
  EXPECT_EQ(versionOf(copyOf(kPinned)), "deno 2.9.6 (stable, release, x86_64-unknown-linux-gnu)");
}

TEST(PinnedDenoTest, TheOfficialPackageForThisMachineAtTheRegistryNamed) {
  std::optional<DenoPackage> official = pinnedDenoPackage(kOfficialNpmRegistry);
#if defined(__linux__) && defined(__x86_64__)
  ASSERT_TRUE(official);
  EXPECT_EQ(official->url,
            "https://registry.npmjs.org/@deno/linux-x64-glibc/-/linux-x64-glibc-" +
                official->version + ".tgz");
  EXPECT_EQ(pinnedDenoPackage("https://registry.npmmirror.com")->url,
            "https://registry.npmmirror.com/@deno/linux-x64-glibc/-/linux-x64-glibc-" +
                official->version + ".tgz");
  // A current Deno that yt-dlp accepts, pinned by a whole SHA-512.
  EXPECT_TRUE(isSupportedJSRuntime("deno", official->version));
  EXPECT_TRUE(official->integrity.starts_with("sha512-"));
  // "sha512-" has 7 characters. The digest's 64 bytes take 22 base64 groups of 4 characters,
  // padding included, which makes 88.
  EXPECT_EQ(official->integrity.size(), 7u + 88u);
#else
  GTEST_SKIP() << "pinned for x86-64 here";
#endif
}

// The keeper with its yt-dlp side in memory and the real provider.
class ToolKeeperProvidingDenoTest : public DenoProviderTest {
 protected:
  // Only the Deno part is replaced, so yt-dlp releases come from fakes_.fetcher and the server_
  // host sees nothing but requests for Deno. That lets a test read an empty server_.requests() as
  // "no Deno was asked for".
  std::unique_ptr<ToolKeeper> makeKeeper(std::shared_ptr<DenoProvider> deno) {
    fakes_.files->put("/engine/yt-dlp", "version:2023.03.04");
    ToolKeeper::Parts parts = fakes_.parts();
    parts.deno = std::move(deno);
    return std::make_unique<ToolKeeper>(
        ToolKeeper::Settings{"/engine/yt-dlp", std::nullopt, testing::FakeRelease::kDocument, true},
        std::move(parts));
  }
  testing::FakeKeeperParts fakes_;
};

TEST_F(ToolKeeperProvidingDenoTest, WithoutARuntimeOnTheSystemJobsGetTheProvidedDeno) {
  testing::FakeRelease::publish(*fakes_.fetcher, "2099.01.01", "version:2099.01.01");
  auto keeper =
      makeKeeper(makeProvider(serve(kPath, testing::denoPackage(testing::standInDeno(kPinned)))));
  ASSERT_TRUE(keeper->checkNow());
  ToolsStatus status = keeper->status();
  EXPECT_EQ(status.state, KeeperState::idle) << status.message.value_or("");
  EXPECT_EQ(status.runtime.name, "deno");
  EXPECT_EQ(status.runtime.version, kPinned);
  EXPECT_EQ(status.runtime.source, ToolSource::managed);
  EXPECT_EQ(status.runtime.message, std::nullopt);
  // yt-dlp takes the runtime's name and its path joined by a colon, so the provided copy is used
  // without being on the search path.
  EXPECT_EQ(keeper->ytDlpForJob().options,
            (std::vector<std::string>{"--js-runtimes", "deno:" + copyOf(kPinned)}));
}

TEST_F(ToolKeeperProvidingDenoTest, ARuntimeOnTheSystemWinsAndNothingIsFetched) {
  testing::FakeRelease::publish(*fakes_.fetcher, "2099.01.01", "version:2099.01.01");
  // Node 22.11.0 is recent enough to qualify; one that is too old would be passed over and the
  // provided Deno fetched instead.
  fakes_.programs->install("node", "/opt/node/bin/node", "v22.11.0\n");
  auto keeper =
      makeKeeper(makeProvider(serve(kPath, testing::denoPackage(testing::standInDeno(kPinned)))));
  ASSERT_TRUE(keeper->checkNow());
  ToolsStatus status = keeper->status();
  EXPECT_EQ(status.runtime.name, "node");
  EXPECT_EQ(status.runtime.source, ToolSource::system);
  EXPECT_EQ(keeper->ytDlpForJob().options,
            (std::vector<std::string>{"--js-runtimes", "node:/opt/node/bin/node"}));
  // The package was served and could have been had, so the empty list shows a choice and not a
  // failed download.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(leftInFolder().empty());
}

TEST_F(ToolKeeperProvidingDenoTest, ADenoThatCannotBeHadIsSaidAndTheUpdateGoesOn) {
  testing::FakeRelease::publish(*fakes_.fetcher, "2099.01.01", "version:2099.01.01");
  const std::string good = testing::denoPackage(testing::standInDeno(kPinned));
  // The pin is taken from the package plus one byte, so the download arrives whole and is then
  // refused for its digest.
  auto keeper = makeKeeper(makeProvider(serve(kPath, good, good + "x")));
  ASSERT_TRUE(keeper->checkNow());
  ToolsStatus status = keeper->status();
  // The missing runtime does not make the check fail: the state is idle, yt-dlp is updated, and
  // the reason is carried by runtime.message alone.
  EXPECT_EQ(status.state, KeeperState::idle) << status.message.value_or("");
  EXPECT_EQ(status.ytDlp.source, ToolSource::managed);
  EXPECT_EQ(status.runtime.name, std::nullopt);
  EXPECT_EQ(status.runtime.source, ToolSource::none);
  EXPECT_EQ(status.runtime.message,
            "下载的 Deno 与视频引擎记录的 SHA-512 校验值不符，已放弃这次下载。");
  // With no runtime to name, the job gets no --js-runtimes option at all, not one with an empty
  // path.
  EXPECT_EQ(keeper->ytDlpForJob().options, std::vector<std::string>{});
  // ToolSource::none is written as null. yt-dlp's own source is managed here, so a fragment that
  // starts with a null source can only belong to the runtime. It spans neighbouring fields, so
  // their order in toJSON() matters too.
  EXPECT_NE(status.toJSON().find(
                R"("source":null,"latestVersion":null,"checkedAt":"2026-01-01T00:00:00Z","message":"下载的 Deno)"),
            std::string::npos)
      << status.toJSON();
}

}  // namespace
}  // namespace zarnel
