/*
 * Checks how the environment and a few facts about the process become the engine's settings: tool
 * paths, proxies, folders and update options. facts() supplies a fixed process, so a test varies
 * the environment or single facts and compares the resolved fields. Most expectations are plain
 * path strings that need not exist on disk. The downloads folder is the exception: its test writes
 * real user-dirs.dirs files in temporary folders, because the resolver reads them.
 */
#include "app/runtime_config.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

// Each source of a path has its own recognisable prefix, so a result shows where it came from:
// /opt/zarnel/bin is the executable's folder, /srv/dir the current directory, /home/from-passwd
// the home used when HOME gives none.
ProcessFacts facts(std::map<std::string, std::string> environment) {
  ProcessFacts f;
  f.environment = std::move(environment);
  f.executablePath = "/opt/zarnel/bin/zarnel-video-engine";
  f.argv0 = "./zarnel-video-engine";
  f.currentDirectory = "/srv/dir";
  f.passwordHome = "/home/from-passwd";
  return f;
}

TEST(RuntimeConfigTest, ToolsComeFromTheEnvironmentElseBesideTheExecutable) {
  struct Case {
    std::map<std::string, std::string> environment;
    // Rows that leave toolBox out expect the default beside the executable. A relative setting is
    // joined to the current directory, not to the executable's folder: tools/ffmpeg becomes
    // /srv/dir/tools/ffmpeg. An empty one joins to nothing and leaves /srv/dir itself.
    std::string ytDlp, ffmpeg, toolBox = "/opt/zarnel/bin/zarnel-tool-box";
  } cases[] = {
      {{}, "/opt/zarnel/bin/yt-dlp", "/opt/zarnel/bin/ffmpeg"},
      {{{"ZARNEL_VIDEO_YTDLP", "/usr/bin/yt-dlp"}}, "/usr/bin/yt-dlp", "/opt/zarnel/bin/ffmpeg"},
      {{{"ZARNEL_VIDEO_FFMPEG", "tools/ffmpeg"}}, "/opt/zarnel/bin/yt-dlp", "/srv/dir/tools/ffmpeg"},
      {{{"ZARNEL_VIDEO_TOOL_BOX", "/nowhere"}}, "/opt/zarnel/bin/yt-dlp", "/opt/zarnel/bin/ffmpeg",
       "/nowhere"},
      // Presence decides: an empty value still replaces the default.
      {{{"ZARNEL_VIDEO_YTDLP", ""}, {"ZARNEL_VIDEO_FFMPEG", ""}}, "/srv/dir", "/srv/dir"},
  };
  for (const Case& c : cases) {
    RuntimeConfig config = resolveRuntimeConfig(facts(c.environment));
    EXPECT_EQ(config.ytDlp, c.ytDlp);
    EXPECT_EQ(config.ffmpeg, c.ffmpeg);
    EXPECT_EQ(config.toolBox, c.toolBox);
  }
}

// The tools' forward proxy sends requests on to the person's proxy as the
// downloader would have found it.
TEST(RuntimeConfigTest, ProxiesAreReadAsTheDownloaderReadsThem) {
  struct Case {
    std::map<std::string, std::string> environment;
    // https falls back to the http proxy and then to all_proxy, but http never borrows from https:
    // HTTPS_PROXY alone leaves http empty. With all_proxy a:3 and http_proxy p:1, https is
    // therefore p:1 and not a:3. REQUEST_METHOD marks a CGI process, where HTTP_PROXY can stem
    // from a request's Proxy header, so the upper-case name is dropped there and the lower-case
    // one still counts.
    std::string http, https;
  } cases[] = {
      {{}, "", ""},
      {{{"http_proxy", "p:1"}}, "p:1", "p:1"},
      {{{"HTTP_PROXY", "p:1"}}, "p:1", "p:1"},
      {{{"Http_Proxy", "p:1"}}, "p:1", "p:1"},
      {{{"http_proxy", "p:1"}, {"https_proxy", "s:2"}}, "p:1", "s:2"},
      {{{"HTTPS_PROXY", "s:2"}}, "", "s:2"},
      {{{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:2"}}, "lower:2", "lower:2"},
      // An empty lower-case setting cancels the upper-case one.
      {{{"HTTP_PROXY", "upper:1"}, {"http_proxy", ""}}, "", ""},
      {{{"HTTP_PROXY", ""}}, "", ""},
      {{{"HTTP_PROXY", "upper:1"}, {"REQUEST_METHOD", "GET"}}, "", ""},
      {{{"http_proxy", "lower:1"}, {"REQUEST_METHOD", "GET"}}, "lower:1", "lower:1"},
      // all_proxy comes last, for both.
      {{{"ALL_PROXY", "a:3"}}, "a:3", "a:3"},
      {{{"all_proxy", "a:3"}, {"https_proxy", "s:2"}}, "a:3", "s:2"},
      {{{"all_proxy", "a:3"}, {"http_proxy", "p:1"}}, "p:1", "p:1"},
  };
  for (const Case& c : cases) {
    RuntimeConfig config = resolveRuntimeConfig(facts(c.environment));
    EXPECT_EQ(config.httpProxy, c.http) << ::testing::PrintToString(c.environment);
    EXPECT_EQ(config.httpsProxy, c.https) << ::testing::PrintToString(c.environment);
  }
}

TEST(RuntimeConfigTest, ResourceDirectoryFallsBackToArgv0ThenTheCurrentDirectory) {
  ProcessFacts f = facts({});
  // Without an executable path the folder part of argv0 is used. For ./zarnel-video-engine that
  // part is ".", and it is joined to the current directory without being normalised.
  f.executablePath.reset();
  EXPECT_EQ(resolveRuntimeConfig(f).resourceDirectory, "/srv/dir/.");
  f.argv0 = "build/bin/engine";
  EXPECT_EQ(resolveRuntimeConfig(f).ytDlp, "/srv/dir/build/bin/yt-dlp");
  // An absolute argv0 stands alone; the current directory plays no part.
  f.argv0 = "/abs/engine";
  EXPECT_EQ(resolveRuntimeConfig(f).resourceDirectory, "/abs");
  f.argv0.reset();
  EXPECT_EQ(resolveRuntimeConfig(f).resourceDirectory, "/srv/dir");
}

TEST(RuntimeConfigTest, DownloadsFolderFollowsTheDesktopsDownloadDirectory) {
  testing::TemporaryFolder home;
  ::mkdir((home.path() + "/.config").c_str(), 0755);
  auto downloads = [&](std::map<std::string, std::string> environment) {
    return resolveRuntimeConfig(facts(std::move(environment))).downloads;
  };
  // Opening the stream truncates the file, so each step below sees only the text it wrote itself.
  auto write = [&](const std::string& text) {
    std::ofstream(home.path() + "/.config/user-dirs.dirs") << text;
  };
  std::map<std::string, std::string> withHome = {{"HOME", home.path()}};

  // No user-dirs.dirs exists yet, so the folder is Downloads under the home. An empty HOME counts
  // as unset and gives way to the password entry's home.
  EXPECT_EQ(downloads(withHome), home.path() + "/Downloads/Zarnel 视频");
  EXPECT_EQ(downloads({}), "/home/from-passwd/Downloads/Zarnel 视频");
  EXPECT_EQ(downloads({{"HOME", ""}}), "/home/from-passwd/Downloads/Zarnel 视频");

  write("# comment\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(downloads(withHome), home.path() + "/下载/Zarnel 视频");
  // In the file the value reads "/data/my \"dl\"", with the inner quotes escaped; the resolver
  // must undo the escapes and not stop at the first inner quote.
  write("XDG_DOWNLOAD_DIR=\"/data/my \\\"dl\\\"\"\n");
  EXPECT_EQ(downloads(withHome), home.path().substr(0, 0) + "/data/my \"dl\"/Zarnel 视频");
  // A relative value is ignored as a whole, which brings back the default under the home.
  write("XDG_DOWNLOAD_DIR=\"relative/dl\"\n");
  EXPECT_EQ(downloads(withHome), home.path() + "/Downloads/Zarnel 视频");

  testing::TemporaryFolder config;
  std::ofstream(config.path() + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n";
  // The file in XDG_CONFIG_HOME is now read in place of the one in .config, which still holds the
  // relative value. $HOME inside it still means HOME, not the config folder.
  withHome["XDG_CONFIG_HOME"] = config.path();
  EXPECT_EQ(downloads(withHome), home.path() + "/Elsewhere/Zarnel 视频");
}

TEST(RuntimeConfigTest, HistoryLivesInTheStateFolder) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string historyFile;
  } cases[] = {
      {{{"HOME", "/home/me"}}, "/home/me/.local/state/zarnel-video-engine/jobs.json"},
      {{{"HOME", "/home/me"}, {"XDG_STATE_HOME", "/var/state"}},
       "/var/state/zarnel-video-engine/jobs.json"},
      // Only an absolute path counts.
      {{{"HOME", "/home/me"}, {"XDG_STATE_HOME", "state"}},
       "/home/me/.local/state/zarnel-video-engine/jobs.json"},
      {{{"HOME", "/home/me"}, {"XDG_STATE_HOME", ""}},
       "/home/me/.local/state/zarnel-video-engine/jobs.json"},
      {{}, "/home/from-passwd/.local/state/zarnel-video-engine/jobs.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveRuntimeConfig(facts(c.environment)).historyFile, c.historyFile);
  }
}

}  // namespace
}  // namespace zarnel

namespace zarnel {
namespace {

TEST(RuntimeConfigTest, ToolKeeperSettingsComeFromTheEnvironment) {
  RuntimeConfig plain = resolveRuntimeConfig(facts({{"HOME", "/home/me"}, {"PATH", "/bin"}}));
  EXPECT_EQ(plain.bundledYtDlp, "/opt/zarnel/bin/yt-dlp");
  // An optional keeps "no override" apart from an override, whose value could be any path.
  EXPECT_EQ(plain.ytDlpOverride, std::nullopt);
  EXPECT_EQ(plain.toolFolder, "/home/me/.local/share/zarnel-video-engine/tools");
  EXPECT_EQ(plain.ytDlpReleases, "https://api.github.com/repos/yt-dlp/yt-dlp/releases/latest");
  EXPECT_TRUE(plain.automaticUpdates);
  EXPECT_EQ(plain.searchPath, "/bin");
  EXPECT_EQ(plain.denoRegistry, "https://registry.npmjs.org");

  RuntimeConfig set = resolveRuntimeConfig(facts({{"HOME", "/home/me"},
                                                   {"XDG_DATA_HOME", "/data"},
                                                   {"ZARNEL_VIDEO_YTDLP", "bin/yt-dlp"},
                                                   {"ZARNEL_VIDEO_YTDLP_RELEASES", "https://m.test/r"},
                                                   {"ZARNEL_VIDEO_AUTO_UPDATE", "0"},
                                                   {"ZARNEL_VIDEO_DENO_MIRROR", "https://npm.m.test/"}}));
  // The override does not replace the bundled path: both are kept, and only the override is
  // resolved against /srv/dir.
  EXPECT_EQ(set.bundledYtDlp, "/opt/zarnel/bin/yt-dlp");
  EXPECT_EQ(set.ytDlpOverride, "/srv/dir/bin/yt-dlp");
  EXPECT_EQ(set.toolFolder, "/data/zarnel-video-engine/tools");
  EXPECT_EQ(set.ytDlpReleases, "https://m.test/r");
  EXPECT_FALSE(set.automaticUpdates);
  // This environment has no PATH, so a fixed search path is used instead.
  EXPECT_EQ(set.searchPath, "/usr/local/bin:/usr/bin:/bin");
  // The mirror's trailing slash is dropped, so the address has the same form as the default
  // registry's.
  EXPECT_EQ(set.denoRegistry, "https://npm.m.test");
  // An empty mirror setting is no mirror.
  EXPECT_EQ(resolveRuntimeConfig(facts({{"ZARNEL_VIDEO_DENO_MIRROR", ""}})).denoRegistry,
            "https://registry.npmjs.org");

  // A relative XDG_DATA_HOME is ignored; only the listed words turn checks off.
  for (const char* value : {"off", "no", "false"}) {
    EXPECT_FALSE(resolveRuntimeConfig(facts({{"ZARNEL_VIDEO_AUTO_UPDATE", value}})).automaticUpdates);
  }
  EXPECT_TRUE(resolveRuntimeConfig(facts({{"ZARNEL_VIDEO_AUTO_UPDATE", "1"}})).automaticUpdates);
  EXPECT_EQ(resolveRuntimeConfig(facts({{"HOME", "/h"}, {"XDG_DATA_HOME", "data"}})).toolFolder,
            "/h/.local/share/zarnel-video-engine/tools");
}

}  // namespace
}  // namespace zarnel
