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

}  // namespace
}  // namespace zarnel
