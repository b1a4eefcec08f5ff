// The keeper's folder on disk, with links planted where its folders go.
#include "core/tools/tool_store.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

namespace fs = std::filesystem;

class FolderToolStoreTest : public ::testing::Test {
 protected:
  FolderToolStoreTest() {
    // Someone else's folder, shaped like a versions' folder.
    fs::create_directories(other() + "/2099.01.01");
    std::ofstream(other() + "/2099.01.01/yt-dlp") << "not ours";
    std::ofstream(other() + "/keep.txt") << "not ours either";
  }
  std::string tools() const { return root_.path() + "/tools"; }
  std::string other() const { return root_.path() + "/other"; }
  // The versions' folder replaced by a link to the other folder.
  void plantLink() {
    fs::create_directories(tools());
    fs::create_directory_symlink(other(), tools() + "/yt-dlp");
  }
  void expectOtherUntouched() {
    EXPECT_TRUE(fs::is_regular_file(other() + "/2099.01.01/yt-dlp"));
    EXPECT_TRUE(fs::is_regular_file(other() + "/keep.txt"));
  }

  testing::TemporaryFolder root_;
  FolderToolStore store_{tools()};
};

TEST_F(FolderToolStoreTest, ALinkedVersionsFolderIsNeverReadNorEmptied) {
  plantLink();
  EXPECT_EQ(store_.installed("2099.01.01"), std::nullopt);
  EXPECT_EQ(store_.versions(), std::vector<std::string>{});
  store_.remove("2099.01.01");
  store_.remove("../other/2099.01.01");
  expectOtherUntouched();
  // The link itself is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tools() + "/yt-dlp")));
}

TEST_F(FolderToolStoreTest, InstallingOverALinkedFolderInstallsInARealOne) {
  plantLink();
  const std::string path = store_.install(store_.stage("#!/bin/sh\n"), "2099.01.01");
  EXPECT_EQ(path, tools() + "/yt-dlp/2099.01.01/yt-dlp");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tools() + "/yt-dlp")));
  EXPECT_EQ(store_.installed("2099.01.01"), path);
  EXPECT_EQ(store_.versions(), std::vector<std::string>{"2099.01.01"});
  expectOtherUntouched();
  store_.remove("2099.01.01");
  EXPECT_EQ(store_.versions(), std::vector<std::string>{});
}

TEST_F(FolderToolStoreTest, ALinkedVersionIsNoInstalledCopy) {
  fs::create_directories(tools() + "/yt-dlp");
  fs::create_directory_symlink(other() + "/2099.01.01", tools() + "/yt-dlp/2099.01.01");
  EXPECT_EQ(store_.installed("2099.01.01"), std::nullopt);
  store_.remove("2099.01.01");
  expectOtherUntouched();
  EXPECT_EQ(store_.versions(), std::vector<std::string>{});
}

// What an engine killed mid-update left goes at the next start: staged
// copies and a half-written record, but nothing a planted link names, and
// nothing else in the folder.
TEST_F(FolderToolStoreTest, LeftoversGoWithoutFollowingLinks) {
  const std::string installed = store_.install(store_.stage("#!/bin/sh\n"), "2099.01.02");
  store_.saveRecord("{}");
  fs::create_directories(tools() + "/.staging-Ab12Cd");
  std::ofstream(tools() + "/.staging-Ab12Cd/yt-dlp") << "half a copy";
  std::ofstream(tools() + "/.staging-Ef34Gh") << "a stray file";
  fs::create_directory_symlink(other(), tools() + "/.staging-Link01");
  std::ofstream(tools() + "/record.json.Ij56Kl") << "{";
  std::ofstream(tools() + "/record.json.keep") << "not a temporary of ours";
  store_.removeLeftovers();
  EXPECT_EQ(testing::folderEntries(tools()),
            (std::vector<std::string>{"record.json", "record.json.keep", "yt-dlp"}));
  EXPECT_EQ(store_.installed("2099.01.02"), installed);
  EXPECT_EQ(store_.loadRecord(), "{}");
  expectOtherUntouched();

  // A folder that is not there yet has nothing to sweep.
  FolderToolStore fresh(root_.path() + "/none");
  fresh.removeLeftovers();
  EXPECT_FALSE(fs::exists(root_.path() + "/none"));
}

}  // namespace
}  // namespace zarnel
