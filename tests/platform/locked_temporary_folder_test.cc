#include "core/platform/locked_temporary_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "core/platform/subprocess.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

namespace fs = std::filesystem;
using testing::folderEntries;
using testing::TemporaryFolder;

constexpr std::string_view kPrefix = "zarnel-video-";

TEST(LockedTemporaryFolderTest, PrivateUnpredictableAndRemovedWithItsFiles) {
  TemporaryFolder parent;
  std::string path;
  {
    LockedTemporaryFolder folder(parent.path(), kPrefix);
    LockedTemporaryFolder other(parent.path(), kPrefix);
    path = folder.path();
    EXPECT_TRUE(std::regex_match(path, std::regex(parent.path() + "/zarnel-video-[A-Za-z0-9]{6}")))
        << path;
    EXPECT_NE(path, other.path());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::create_directories(path + "/sub");
    std::ofstream(path + "/sub/file") << "x";
  }
  EXPECT_EQ(folderEntries(parent.path()), std::vector<std::string>{});
  EXPECT_THROW(LockedTemporaryFolder(parent.path() + "/missing", kPrefix), EngineError);
}

// A run that ended (here: a process that held a folder's lock and was
// killed) leaves its folder behind; a run that still holds its lock, in
// this process or another, keeps it. Other names, links and other users'
// entries are never touched.
TEST(LockedTemporaryFolderTest, RemovesOnlyWhatEndedRunsLeft) {
  TemporaryFolder parent, outside;
  const std::string p = parent.path() + "/";
  LockedTemporaryFolder ours(parent.path(), kPrefix);

  fs::create_directories(p + "zarnel-video-dead/sub");
  std::ofstream(p + "zarnel-video-dead/sub/partial") << "x";
  std::ofstream(p + "zarnel-video-1234-metadata.json") << "{}";
  fs::create_directories(p + "zarnel-video-held");
  auto holder = Subprocess::launch({"/usr/bin/flock",
                                    {"-o", p + "zarnel-video-held", "-c", "echo locked; exec sleep 60"},
                                    OutputTarget::pipe(),
                                    OutputTarget::null()});
  char line[7];
  ASSERT_EQ(holder->read(line, sizeof(line)), 7);
  std::ofstream(outside.path() + "/keep") << "x";
  fs::create_directory_symlink(outside.path(), p + "zarnel-video-link");
  fs::create_symlink(outside.path() + "/keep", p + "zarnel-video-file-link");
  fs::create_directories(p + "zarnel-test-other");
  std::ofstream(p + "zarnel-video") << "x";  // another name
  const bool otherUser = ::geteuid() == 0;
  if (otherUser) {
    fs::create_directories(p + "zarnel-video-nobody");
    ASSERT_EQ(::chown((p + "zarnel-video-nobody").c_str(), 65534, 65534), 0);
  }

  LockedTemporaryFolder::removeLeftovers(parent.path(), kPrefix);
  std::vector<std::string> expected = {"zarnel-test-other", "zarnel-video", "zarnel-video-file-link",
                                       "zarnel-video-held", "zarnel-video-link"};
  if (otherUser) expected.push_back("zarnel-video-nobody");
  expected.push_back(ours.path().substr(p.size()));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folderEntries(parent.path()), expected);
  EXPECT_TRUE(fs::exists(outside.path() + "/keep"));

  // The kernel drops the lock with its holder, however it ends.
  holder->kill();
  holder->wait();
  LockedTemporaryFolder::removeLeftovers(parent.path(), kPrefix);
  EXPECT_FALSE(fs::exists(p + "zarnel-video-held"));
  EXPECT_TRUE(fs::exists(ours.path()));
}

}  // namespace
}  // namespace zarnel
